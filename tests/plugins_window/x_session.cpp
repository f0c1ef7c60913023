/*
 * Drives a graphical program from a test on a private X server. A test first brings up the server
 * and takes its display name, then hands that name to the program under test, to an Xlib
 * connection for looking at windows, and to xdotool for input. Server and program are child
 * processes that their objects kill and reap on destruction. Because windows appear and change
 * asynchronously, the waits here poll through one shared loop instead of relying on X events.
 */
#include "x_session.h"

// clang-format off
#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
// clang-format on
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <thread>

#include "tests/support/run_rukrun.h"

namespace ruk::test {

// The server picks a free display number itself and writes it, ended by a newline, into the pipe;
// "99" becomes ":99". When Xvfb is missing, fails to start or reports nothing, name_ stays empty
// and ok() is false.
VirtualDisplay::VirtualDisplay(int width, int height) {
  if (access("/usr/bin/Xvfb", X_OK) != 0) return;
  int fds[2];
  if (pipe(fds) != 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    close(fds[0]);
    const std::string fd = std::to_string(fds[1]);
    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    const int devnull = open("/dev/null", O_WRONLY);
    if (devnull >= 0) dup2(devnull, 2);
    // -noreset: the server stays as it is when its last client leaves, so
    // the next test connects at once.
    execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-noreset", "-nolisten", "tcp", "-screen", "0", screen.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  // The parent must drop its copy of the write end, or a server that dies early would never
  // produce the end of file that stops the loop below.
  close(fds[1]);
  std::string number;
  pollfd p{fds[0], POLLIN, 0};
  while (poll(&p, 1, 60000) > 0) {  // a generous guard against a server that never comes up
    char c;
    if (read(fds[0], &c, 1) != 1 || c == '\n') break;
    number += c;
  }
  close(fds[0]);
  if (!number.empty()) name_ = ":" + number;
}

VirtualDisplay::~VirtualDisplay() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

// The condition is tested before the clock, so it runs at least once even with a limit of zero. A
// slow condition is not interrupted and can overrun the limit.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

RunningProgram::RunningProgram(const std::string& display, const std::string& cwd,
                               const std::vector<std::string>& args, bool stdinFromTerminal) {
  const std::string exe = BuildDir() + "/rukrun";
  pid_ = fork();
  if (pid_ == 0) {
    if (chdir(cwd.c_str()) != 0) _exit(126);
    // Sanitizer builds: the toolkit's own lifetime caches are no leaks of ours.
    const std::string suppressions = std::string(RUK_SOURCE_DIR) + "/tests/plugins_window/toolkit.supp";
    setenv("LSAN_OPTIONS", ("suppressions=" + suppressions + ":print_suppressions=0").c_str(), 1);
    if (display.empty()) {
      unsetenv("DISPLAY");
    } else {
      setenv("DISPLAY", display.c_str(), 1);
    }
    // With /dev/null as standard input the program reads end of file at once instead of taking
    // input from whatever started the test.
    if (!stdinFromTerminal) {
      const int devnull = open("/dev/null", O_RDONLY);
      if (devnull >= 0) dup2(devnull, 0);
    }
    // The pointers refer to exe and args, which stay alive until execv replaces the process; execv
    // needs the closing null pointer.
    std::vector<char*> argv{const_cast<char*>(exe.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(exe.c_str(), argv.data());
    _exit(127);
  }
}

// A successful waitpid reaps the child, and its status can be fetched only once, so the result is
// kept in ended_ and status_ for later calls. Death by a signal is recorded as -1.
bool RunningProgram::Running() {
  if (ended_ || pid_ <= 0) return false;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    ended_ = true;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return false;
  }
  return true;
}

// A result of -1 means either that the limit passed or that a signal ended the program. After a
// timeout the program keeps running until the destructor kills it.
int RunningProgram::Wait(std::chrono::milliseconds limit) {
  WaitUntil([&] { return !Running(); }, limit);
  return ended_ ? status_ : -1;
}

RunningProgram::~RunningProgram() {
  if (Running()) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

namespace {

Display* D(void* d) { return static_cast<Display*>(d); }

// Xlib's default handler ends the whole process on a protocol error. A window can vanish between
// being listed and being queried, so errors are swallowed and callers check the return values
// instead.
int IgnoreErrors(Display*, XErrorEvent*) { return 0; }

// Prefers the UTF-8 title and falls back to the older WM_NAME when that property is absent. The
// length 1024 counts 32-bit units, so up to 4096 bytes are read.
std::string WindowTitle(Display* d, Window w) {
  Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  Atom netName = XInternAtom(d, "_NET_WM_NAME", False);
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  std::string title;
  if (XGetWindowProperty(d, w, netName, 0, 1024, False, utf8, &type, &format, &count, &after, &data) == Success &&
      data != nullptr) {
    title.assign(reinterpret_cast<char*>(data), count);
    XFree(data);
    return title;
  }
  char* name = nullptr;
  if (XFetchName(d, w, &name) && name != nullptr) {
    title = name;
    XFree(name);
  }
  return title;
}

bool Viewable(Display* d, Window w) {
  XWindowAttributes a;
  return XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable;
}

}  // namespace

Screen::Screen(const std::string& display) {
  display_ = XOpenDisplay(display.c_str());
  XSetErrorHandler(IgnoreErrors);
}

Screen::~Screen() {
  if (display_ != nullptr) XCloseDisplay(D(display_));
}

void Screen::Sync() { XSync(D(display_), False); }

// Looks only at direct children of the root, where top-level windows sit unless a window manager
// reparents them. Of several matches, the lowest in the stacking order wins.
unsigned long Screen::FindWindowOfClass(const std::string& windowClass, const std::string& title) {
  Display* d = D(display_);
  Window root = DefaultRootWindow(d), parent, *children = nullptr;
  unsigned int count = 0;
  unsigned long found = 0;
  if (!XQueryTree(d, root, &root, &parent, &children, &count)) return 0;
  for (unsigned int i = 0; i < count && found == 0; ++i) {
    XClassHint hint{};
    if (!XGetClassHint(d, children[i], &hint)) continue;
    const bool classMatches = hint.res_class != nullptr && windowClass == hint.res_class;
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
    if (classMatches && WindowTitle(d, children[i]) == title) found = children[i];
  }
  if (children) XFree(children);
  return found;
}

unsigned long Screen::FindWindow(const std::string& title) {
  return FindWindowOfClass("ApplicationWindowClass", title);
}

unsigned long Screen::WaitForWindow(const std::string& title) {
  return WaitForWindowOfClass("ApplicationWindowClass", title);
}

// Tests for viewability as well as existence, since a window can be found before it is mapped.
unsigned long Screen::WaitForWindowOfClass(const std::string& windowClass, const std::string& title) {
  unsigned long w = 0;
  WaitUntil([&] {
    w = FindWindowOfClass(windowClass, title);
    return w != 0 && Viewable(D(display_), w);
  });
  return w;
}

bool Screen::Shown(unsigned long window) { return Viewable(D(display_), window); }

std::vector<Pixel> Screen::Capture(unsigned long window, int* width, int* height) {
  Display* d = D(display_);
  XWindowAttributes a;
  std::vector<Pixel> pixels;
  *width = *height = 0;
  if (!XGetWindowAttributes(d, window, &a)) return pixels;
  XImage* image = XGetImage(d, window, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
  if (image == nullptr) return pixels;
  *width = a.width;
  *height = a.height;
  pixels.reserve(static_cast<size_t>(a.width) * a.height);
  for (int y = 0; y < a.height; ++y)
    for (int x = 0; x < a.width; ++x) {
      // The shifts take the pixel as 0xRRGGBB, the usual layout at the depth of 24 that
      // VirtualDisplay asks for: 0xFF8000 gives 255, 128, 0.
      const unsigned long p = XGetPixel(image, x, y);
      pixels.push_back(Pixel{static_cast<uint8_t>((p >> 16) & 0xFF), static_cast<uint8_t>((p >> 8) & 0xFF),
                             static_cast<uint8_t>(p & 0xFF)});
    }
  XDestroyImage(image);
  return pixels;
}

Pixel Screen::PixelAt(unsigned long window, int x, int y) {
  XImage* image = XGetImage(D(display_), window, x, y, 1, 1, AllPlanes, ZPixmap);
  // An unreadable pixel yields this fixed colour, so WaitForPixel simply keeps polling unless the
  // caller expects exactly 1, 2, 3.
  if (image == nullptr) return Pixel{1, 2, 3};
  const unsigned long p = XGetPixel(image, 0, 0);
  XDestroyImage(image);
  return Pixel{static_cast<uint8_t>((p >> 16) & 0xFF), static_cast<uint8_t>((p >> 8) & 0xFF),
               static_cast<uint8_t>(p & 0xFF)};
}

bool Screen::WaitForPixel(unsigned long window, int x, int y, Pixel expected) {
  return WaitUntil([&] { return PixelAt(window, x, y) == expected; });
}

void Screen::Close(unsigned long window) {
  Display* d = D(display_);
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = window;
  e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  // With an empty event mask the server delivers the event to the client that created the window.
  // That program decides whether to close, so the window may still exist on return.
  XSendEvent(d, window, False, NoEventMask, &e);
  XSync(d, False);
}

unsigned long Screen::FocusWindow() {
  Window focus = 0;
  int revert;
  XGetInputFocus(D(display_), &focus, &revert);
  return focus;
}

unsigned long Screen::TopWindow() {
  Display* d = D(display_);
  Window root = DefaultRootWindow(d), parent, *children = nullptr;
  unsigned int count = 0;
  unsigned long top = 0;
  if (!XQueryTree(d, root, &root, &parent, &children, &count)) return 0;
  // The last viewable child wins: with A and B mapped and C unmapped above them, the result is B.
  for (unsigned int i = 0; i < count; ++i)  // bottom to top
    if (Viewable(d, children[i])) top = children[i];
  if (children) XFree(children);
  return top;
}

// The string passes through a shell, so the caller must quote arguments containing spaces or
// special characters. A missing xdotool also gives false.
bool Xdotool(const std::string& display, const std::string& arguments) {
  const std::string command = "DISPLAY=" + display + " xdotool " + arguments + " >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

}  // namespace ruk::test
