// SetForeground of the System plug-in against a real X server (Xvfb, started
// by the test on a free display). The test plays the Window plug-in, and for
// the window-manager case the window manager too. Skipped when Xvfb is not
// installed.
// GoogleTest comes before the X headers, whose macros (None, Bool) would
// clash with its names.
#include <gtest/gtest.h>
// clang-format off
#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
// clang-format on
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "io_host.h"

namespace ruk::test {
namespace {

// An Xvfb server of the test's own; its display number comes back through a
// pipe once it accepts connections.
class VirtualDisplay {
 public:
  VirtualDisplay() {
    if (access("/usr/bin/Xvfb", X_OK) != 0) return;
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      const std::string fd = std::to_string(fds[1]);
      execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0",
            "320x240x24", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    // A generous guard against a server that never comes up.
    while (poll(&p, 1, 60000) > 0) {
      char c;
      if (read(fds[0], &c, 1) != 1 || c == '\n') break;
      number += c;
    }
    close(fds[0]);
    if (!number.empty()) name_ = ":" + number;
  }
  ~VirtualDisplay() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool ok() const { return !name_.empty(); }
  const std::string& name() const { return name_; }

 private:
  pid_t pid_ = -1;
  std::string name_;
};

class Foreground : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server = new VirtualDisplay(); }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }

  void SetUp() override {
    if (!server->ok()) GTEST_SKIP() << "Xvfb is not available";
    const char* old = std::getenv("DISPLAY");
    if (old != nullptr) oldDisplay = old;
    hadDisplay = old != nullptr;
    setenv("DISPLAY", server->name().c_str(), 1);
    display = XOpenDisplay(server->name().c_str());
    ASSERT_NE(display, nullptr);
    root = DefaultRootWindow(display);
    ASSERT_TRUE(system.Loaded());
  }
  void TearDown() override {
    if (display != nullptr) XCloseDisplay(display);
    if (hadDisplay) {
      setenv("DISPLAY", oldDisplay.c_str(), 1);
    } else {
      unsetenv("DISPLAY");
    }
  }

  // A mapped top-level window with the given class and titles.
  Window MakeWindow(const char* windowClass, const char* title, const char* netTitle = nullptr) {
    Window w = XCreateSimpleWindow(display, root, 0, 0, 50, 50, 0, 0, 0);
    XClassHint hint;
    hint.res_name = const_cast<char*>("ruk");
    hint.res_class = const_cast<char*>(windowClass);
    XSetClassHint(display, w, &hint);
    XStoreName(display, w, title);
    if (netTitle != nullptr) {
      XChangeProperty(display, w, XInternAtom(display, "_NET_WM_NAME", False),
                      XInternAtom(display, "UTF8_STRING", False), 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(netTitle),
                      static_cast<int>(std::strlen(netTitle)));
    }
    XSelectInput(display, w, StructureNotifyMask);
    XMapWindow(display, w);
    XEvent e;
    do {
      XWindowEvent(display, w, StructureNotifyMask, &e);  // wait until it is viewable
    } while (e.type != MapNotify);
    return w;
  }

  RukWord SetForeground(const std::string& title) {
    return system.Call("SetForeground", {host.NewString(title)});
  }

  Window Focus() {
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(display, &focus, &revert);
    return focus;
  }

  static VirtualDisplay* server;
  IoHostScope scope;
  IoHost& host = IoHost::Get();
  LoadedPlugin system{"System"};
  Display* display = nullptr;
  Window root = 0;
  std::string oldDisplay;
  bool hadDisplay = false;
};

VirtualDisplay* Foreground::server = nullptr;

TEST_F(Foreground, FindsTheApplicationWindowByTitleAndFocusesIt) {
  const Window other = MakeWindow("SomethingElse", "Game");
  const Window game = MakeWindow("ApplicationWindowClass", "Game");
  const Window netNamed = MakeWindow("ApplicationWindowClass", "legacy", "Spiel \xC3\x9C");
  XSync(display, False);

  EXPECT_EQ(SetForeground("Game"), 1u);
  EXPECT_EQ(Focus(), game);
  EXPECT_EQ(SetForeground("Spiel \xC3\x9C"), 1u);  // the window manager's name counts
  EXPECT_EQ(Focus(), netNamed);
  EXPECT_EQ(SetForeground("legacy"), 0u);
  EXPECT_EQ(SetForeground("game"), 0u);  // titles match exactly
  EXPECT_EQ(SetForeground("Gam"), 0u);
  EXPECT_EQ(SetForeground(""), 0u);

  XDestroyWindow(display, other);
  XDestroyWindow(display, game);
  XDestroyWindow(display, netNamed);
  XSync(display, False);
  EXPECT_EQ(SetForeground("Game"), 0u);
  EXPECT_TRUE(host.Events().empty());
}

TEST_F(Foreground, AsksTheWindowManagerToActivateItsClient) {
  const Window unlisted = MakeWindow("ApplicationWindowClass", "Managed");
  const Window game = MakeWindow("ApplicationWindowClass", "Managed");
  // Play the window manager: keep a client list that holds only `game`,
  // and take the requests sent to the root window.
  const long clients[1] = {static_cast<long>(game)};
  XChangeProperty(display, root, XInternAtom(display, "_NET_CLIENT_LIST", False), XA_WINDOW, 32,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(clients), 1);
  XSelectInput(display, root, SubstructureRedirectMask);
  XSync(display, False);

  EXPECT_EQ(SetForeground("Managed"), 1u);
  XEvent e;
  do {
    XNextEvent(display, &e);
  } while (e.type != ClientMessage);
  EXPECT_EQ(e.xclient.window, game);
  EXPECT_EQ(e.xclient.message_type, XInternAtom(display, "_NET_ACTIVE_WINDOW", False));
  EXPECT_EQ(e.xclient.data.l[0], 1);

  XSelectInput(display, root, NoEventMask);
  XDeleteProperty(display, root, XInternAtom(display, "_NET_CLIENT_LIST", False));
  XDestroyWindow(display, unlisted);
  XDestroyWindow(display, game);
  XSync(display, False);
}

}  // namespace
}  // namespace ruk::test
