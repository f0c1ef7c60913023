// Drawing speed of the Window plug-in on an Xvfb display this program
// starts: 100,000 Fill calls of 16x16 rectangles and 100,000 Line calls
// into a shown window, timed from the start of rukrun until the window
// shows the last drawing, less the same program with the calls left out.
// Goal: each under 0.5 s.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// RunOnce puts the statement under test in place of @CALL@. The moduli keep a 16x16 rectangle
// inside the 400x300 window: x is at most 383, so x + 16 is at most 399. The green Fill after the
// loop is the mark WaitForGreenCorner looks for, and OnClose clears running to end the final loop.
const char kProgram[] = R"RUK(module w = LoadModule("Window");
prototype handle w.Create(string, int, int, int, int);
prototype int w.Show(handle);
prototype int w.Fill(handle, int, int, int, int, int);
prototype int w.Line(handle, int, int, int, int, int, int);
prototype int w.ExceptCode(int, int);
int running;
function int OnClose(int code, int argument) {
    running = 0;
}
function int StartUp() {
    handle win;
    int i, x, y;
    running = 1;
    w.ExceptCode(0, 100);
    RegistExcept(100, OnClose);
    win = w.Create("Bench", 0, 0, 400, 300);
    w.Show(win);
    for (i = 0; i < 100000; i = i + 1) {
        x = (i * 7) % 384;
        y = (i * 13) % 284;
        @CALL@
    }
    w.Fill(win, 390, 290, 400, 300, 0x0000FF00);
    while (running) {
        WaitExcept();
    }
}
)RUK";

struct Xvfb {
  // Stays -1 if pipe or fork fails; the destructor must not pass that to kill, where -1 means
  // every process it may signal.
  pid_t pid = -1;
  std::string name;
  Xvfb() {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid = fork();
    if (pid == 0) {
      close(fds[0]);
      const std::string fd = std::to_string(fds[1]);
      const int devnull = open("/dev/null", O_WRONLY);
      if (devnull >= 0) dup2(devnull, 2);
      // With -displayfd the server picks a free display number and writes it, with a newline, to
      // the inherited pipe end. Depth 24 lets the pixel test compare plain RGB values.
      execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-noreset", "-nolisten", "tcp", "-screen", "0",
            "640x480x24", static_cast<char*>(nullptr));
      _exit(127);
    }
    // The parent must drop its own write end: otherwise a server that fails to start would give no
    // end of file, and the loop below would sit out its timeout.
    close(fds[1]);
    pollfd p{fds[0], POLLIN, 0};
    // The 60 s limit applies to each byte. Reading "99\n" gives the name ":99"; end of file before
    // any digit leaves the name empty, which main reports as unavailable.
    while (poll(&p, 1, 60000) > 0) {
      char c;
      if (read(fds[0], &c, 1) != 1 || c == '\n') break;
      name += c;
    }
    close(fds[0]);
    if (!name.empty()) name = ":" + name;
  }
  ~Xvfb() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
};

// Xlib's default handler ends the process on an error. A window may vanish or not yet be viewable
// while it is polled; with this handler XGetImage returns null and polling goes on.
int IgnoreErrors(Display*, XErrorEvent*) { return 0; }

// The window titled "Bench" once its last pixel is green; 0 when none came in 60 s.
Window WaitForGreenCorner(Display* d) {
  const auto end = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < end) {
    Window root = DefaultRootWindow(d), parent, *children = nullptr;
    unsigned int n = 0;
    // Looking at the root's direct children is enough because no window manager runs here to
    // reparent the window.
    if (XQueryTree(d, root, &root, &parent, &children, &n)) {
      for (unsigned int i = 0; i < n; ++i) {
        char* name = nullptr;
        if (!XFetchName(d, children[i], &name) || name == nullptr) continue;
        const bool bench = std::string(name) == "Bench";
        XFree(name);
        if (!bench) continue;
        // Pixel (395, 295) lies inside the final Fill, which spans 390 to 400 by 290 to 300.
        XImage* image = XGetImage(d, children[i], 395, 295, 1, 1, AllPlanes, ZPixmap);
        if (image == nullptr) continue;
        const unsigned long pixel = XGetPixel(image, 0, 0);
        XDestroyImage(image);
        // The loop's drawing can cover this pixel too, but no i below 100,000 gives i * 4097 the
        // low 24 bits 0x00FF00, so green means the last Fill.
        if (pixel == 0x00FF00) {
          const Window w = children[i];
          XFree(children);
          return w;
        }
      }
      if (children) XFree(children);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return 0;
}

// Stands in for a window manager's close button by sending the WM_DELETE_WINDOW message itself.
void Close(Display* d, Window w) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = w;
  e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  XSendEvent(d, w, False, NoEventMask, &e);
  // Flushes the request; left in Xlib's buffer, it would never reach the window while RunOnce
  // blocks in waitpid.
  XSync(d, False);
}

// Seconds from the start of rukrun until the window shows its last drawing.
double RunOnce(Display* d, const std::string& display, const std::string& dir, const std::string& call) {
  std::string source = kProgram;
  source.replace(source.find("@CALL@"), 6, call);
  std::ofstream(dir + "/bench.src") << source;
  std::ofstream(dir + "/bench.IN") << "bench.src\n";
  // The clock starts before the fork, so process start and script loading are included; main
  // cancels them by subtracting the baseline.
  const auto start = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    setenv("DISPLAY", display.c_str(), 1);
    if (chdir(dir.c_str()) != 0) _exit(126);
    execl(RUK_RUKRUN, "rukrun", "bench.IN", static_cast<char*>(nullptr));
    _exit(127);
  }
  const Window w = WaitForGreenCorner(d);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (w != 0) Close(d, w);
  int status = 0;
  waitpid(pid, &status, 0);
  return w != 0 ? seconds : -1;
}

}  // namespace

int main() {
  Xvfb server;
  if (server.name.empty()) {
    std::fprintf(stderr, "drawing bench: Xvfb is not available\n");
    return 1;
  }
  Display* d = XOpenDisplay(server.name.c_str());
  if (d == nullptr) return 1;
  XSetErrorHandler(IgnoreErrors);
  char dirTemplate[] = "/tmp/ruk-bench-XXXXXX";
  const std::string dir = mkdtemp(dirTemplate);
  struct Case {
    const char* name;
    const char* call;
  } cases[] = {{"baseline (loop only)", "x = x + 0;"},
               {"100,000 Fill 16x16", "w.Fill(win, x, y, x + 16, y + 16, i * 4097);"},
               {"100,000 Line", "w.Line(win, x, y, 399 - x, 299 - y, i * 4097, 1);"}};
  double best[3] = {1e9, 1e9, 1e9};
  // Each round runs all three cases, so a passing load on the machine is less likely to hit just
  // one of them.
  for (int round = 0; round < 3; ++round)
    for (int i = 0; i < 3; ++i) {
      const double t = RunOnce(d, server.name, dir, cases[i].call);
      if (t < 0) {
        std::fprintf(stderr, "drawing bench: %s did not finish\n", cases[i].name);
        return 1;
      }
      best[i] = std::min(best[i], t);
    }
  std::printf("Window drawing (best of 3, until the window shows the last drawing)\n");
  std::printf("  %-24s %.3f s\n", cases[0].name, best[0]);
  bool ok = true;
  for (int i = 1; i < 3; ++i) {
    // For example, 0.90 s against a baseline of 0.60 s costs 0.30 s and meets the goal. A missed
    // goal exits with 2, a failed run with 1.
    const double cost = best[i] - best[0];
    ok = ok && cost < 0.5;
    std::printf("  %-24s %.3f s (goal < 0.5 s) %s\n", cases[i].name, cost, cost < 0.5 ? "ok" : "SLOW");
  }
  XCloseDisplay(d);
  std::system(("rm -rf '" + dir + "'").c_str());
  return ok ? 0 : 2;
}
