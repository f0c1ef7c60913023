// The display library is loaded at run time, so System.rkp (and rukrun)
// work on machines without it and without a display.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <dlfcn.h>

#include <cstring>
#include <string>
#include <vector>

#include "foreground.h"

namespace ruk::system {
namespace {

// Finds a top-level X11 window by class and title and asks for it to be activated, calling Xlib
// only through this table of function pointers. BringWindowToForeground gets the table from
// LoadX11, opens a connection for the length of the call, and walks the list from TopLevelWindows
// until a window passes both tests. The flag TopLevelWindows sets on the way, whether a window
// manager keeps a client list, later decides how Activate works.
struct X11Library {
  void* handle = nullptr;
  decltype(&XOpenDisplay) OpenDisplay = nullptr;
  decltype(&XCloseDisplay) CloseDisplay = nullptr;
  decltype(&XDefaultRootWindow) RootWindowOf = nullptr;
  decltype(&XInternAtom) InternAtom = nullptr;
  decltype(&XGetWindowProperty) GetWindowProperty = nullptr;
  decltype(&XFree) Free = nullptr;
  decltype(&XGetClassHint) GetClassHint = nullptr;
  decltype(&XFetchName) FetchName = nullptr;
  decltype(&XQueryTree) QueryTree = nullptr;
  decltype(&XSendEvent) SendEvent = nullptr;
  decltype(&XRaiseWindow) RaiseWindow = nullptr;
  decltype(&XSetInputFocus) SetInputFocus = nullptr;
  decltype(&XSync) Sync = nullptr;
  decltype(&XSetErrorHandler) SetErrorHandler = nullptr;
};

// F is deduced from the field, so the symbol is cast to that field's declared signature. The
// compiler cannot check that the name string belongs to the same function.
template <typename F>
bool Resolve(void* handle, const char* name, F* out) {
  *out = reinterpret_cast<F>(dlsym(handle, name));
  return *out != nullptr;
}

// Loaded once, on first use; null when the library is not installed.
const X11Library* LoadX11() {
  static X11Library lib;
  static bool tried = false;
  if (tried) return lib.handle != nullptr ? &lib : nullptr;
  // Set before loading, so a failed attempt is remembered and not repeated on later calls.
  tried = true;
  void* h = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) return nullptr;
  // Filled as a local copy: lib.handle stays null unless every symbol was found, and later calls
  // judge success by that handle alone.
  X11Library l;
  l.handle = h;
  const bool ok = Resolve(h, "XOpenDisplay", &l.OpenDisplay) &&
                  Resolve(h, "XCloseDisplay", &l.CloseDisplay) &&
                  Resolve(h, "XDefaultRootWindow", &l.RootWindowOf) &&
                  Resolve(h, "XInternAtom", &l.InternAtom) &&
                  Resolve(h, "XGetWindowProperty", &l.GetWindowProperty) &&
                  Resolve(h, "XFree", &l.Free) && Resolve(h, "XGetClassHint", &l.GetClassHint) &&
                  Resolve(h, "XFetchName", &l.FetchName) &&
                  Resolve(h, "XQueryTree", &l.QueryTree) &&
                  Resolve(h, "XSendEvent", &l.SendEvent) &&
                  Resolve(h, "XRaiseWindow", &l.RaiseWindow) &&
                  Resolve(h, "XSetInputFocus", &l.SetInputFocus) && Resolve(h, "XSync", &l.Sync) &&
                  Resolve(h, "XSetErrorHandler", &l.SetErrorHandler);
  if (!ok) {
    dlclose(h);
    return nullptr;
  }
  // The library stays open from here on, which keeps the stored pointers valid.
  lib = l;
  return &lib;
}

// Windows may vanish while we look at them; the default handler would end
// the process on the resulting BadWindow errors.
int IgnoreXError(Display*, XErrorEvent*) { return 0; }

// Owns one display connection and installs IgnoreXError while it is open. Xlib has one error
// handler per process, so the previous one is put back at the end; when the display cannot be
// opened, the handler is left alone and get() returns null.
class DisplayConnection {
 public:
  explicit DisplayConnection(const X11Library& x) : x_(x), display_(x.OpenDisplay(nullptr)) {
    if (display_ != nullptr) previousHandler_ = x_.SetErrorHandler(IgnoreXError);
  }
  ~DisplayConnection() {
    if (display_ == nullptr) return;
    // Waits until the server has handled every request, so that late errors still reach
    // IgnoreXError. Restoring the handler first would pass them to the previous one.
    x_.Sync(display_, False);
    x_.SetErrorHandler(previousHandler_);
    x_.CloseDisplay(display_);
  }
  DisplayConnection(const DisplayConnection&) = delete;
  DisplayConnection& operator=(const DisplayConnection&) = delete;
  Display* get() const { return display_; }

 private:
  const X11Library& x_;
  Display* display_;
  XErrorHandler previousHandler_ = nullptr;
};

// A whole property of `window` of the given type and item format; empty
// when it is missing.
std::vector<unsigned char> ReadProperty(const X11Library& x, Display* d, Window window,
                                        Atom property, Atom type, int format, long* items) {
  Atom actualType = None;
  int actualFormat = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<unsigned char> out;
  *items = 0;
  // The length counts 32-bit units, so at most 4 MiB is read.
  if (x.GetWindowProperty(d, window, property, 0, 1 << 20, False, type, &actualType,
                          &actualFormat, &count, &after, &data) != Success) {
    return out;
  }
  // A property of another type still yields Success, but with no items, so type and format are
  // checked here.
  if (data != nullptr && actualType == type && actualFormat == format) {
    // Format 32 items are longs in the client's memory.
    const std::size_t itemSize = format == 32 ? sizeof(long) : static_cast<std::size_t>(format / 8);
    // With 8-byte longs, three window ids take 24 bytes here, not 12.
    out.assign(data, data + count * itemSize);
    *items = static_cast<long>(count);
  }
  if (data != nullptr) x.Free(data);
  return out;
}

// The top-level windows: the window manager's client list, or the root's
// children when no window manager keeps one.
std::vector<Window> TopLevelWindows(const X11Library& x, Display* d, Window root, bool* managed) {
  long items = 0;
  const Atom clientList = x.InternAtom(d, "_NET_CLIENT_LIST", False);
  std::vector<unsigned char> raw = ReadProperty(x, d, root, clientList, XA_WINDOW, 32, &items);
  std::vector<Window> windows;
  *managed = items > 0;
  // An empty client list is treated like a missing one and falls through to the root's children.
  if (items > 0) {
    const long* ids = reinterpret_cast<const long*>(raw.data());
    for (long i = 0; i < items; ++i) windows.push_back(static_cast<Window>(ids[i]));
    return windows;
  }
  Window rootReturn = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (x.QueryTree(d, root, &rootReturn, &parent, &children, &count) != 0 && children != nullptr) {
    windows.assign(children, children + count);
  }
  if (children != nullptr) x.Free(children);
  return windows;
}

// Either half of the class hint may match. A window without the hint is no candidate, and both
// strings belong to the caller, who must free them.
bool HasApplicationClass(const X11Library& x, Display* d, Window w) {
  XClassHint hint{};
  if (x.GetClassHint(d, w, &hint) == 0) return false;
  const bool match = (hint.res_class != nullptr &&
                      std::strcmp(hint.res_class, kApplicationWindowClass) == 0) ||
                     (hint.res_name != nullptr &&
                      std::strcmp(hint.res_name, kApplicationWindowClass) == 0);
  if (hint.res_name != nullptr) x.Free(hint.res_name);
  if (hint.res_class != nullptr) x.Free(hint.res_class);
  return match;
}

// The window's title: the window manager's name (_NET_WM_NAME) when set,
// else the classic WM_NAME.
std::string WindowTitle(const X11Library& x, Display* d, Window w) {
  long items = 0;
  const Atom netName = x.InternAtom(d, "_NET_WM_NAME", False);
  const Atom utf8 = x.InternAtom(d, "UTF8_STRING", False);
  std::vector<unsigned char> raw = ReadProperty(x, d, w, netName, utf8, 8, &items);
  // An empty _NET_WM_NAME also falls back to WM_NAME.
  if (items > 0) return std::string(raw.begin(), raw.end());
  char* name = nullptr;
  std::string title;
  if (x.FetchName(d, w, &name) != 0 && name != nullptr) title = name;
  if (name != nullptr) x.Free(name);
  return title;
}

// With a window manager this only sends a request, which the manager may decline; without one the
// window is raised and focused directly.
void Activate(const X11Library& x, Display* d, Window root, Window w, bool managed) {
  if (managed) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = w;
    event.xclient.message_type = x.InternAtom(d, "_NET_ACTIVE_WINDOW", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = 1;  // the request comes from an application
    event.xclient.data.l[1] = CurrentTime;
    // Sent to the root with these masks because that is where a window manager listens; the target
    // is named inside the event.
    x.SendEvent(d, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    return;
  }
  x.RaiseWindow(d, w);
  // Focusing a window that is not viewable causes an X error, which IgnoreXError swallows.
  x.SetInputFocus(d, w, RevertToParent, CurrentTime);
}

}  // namespace

// The title must match byte for byte, and the first match wins. True means that activation was
// requested, not that the window is known to be in front.
bool BringWindowToForeground(std::string_view title) {
  const X11Library* x = LoadX11();
  if (x == nullptr) return false;
  // Its destructor runs on every return, and the sync there also sends out what Activate queued.
  DisplayConnection connection(*x);
  Display* d = connection.get();
  if (d == nullptr) return false;
  const Window root = x->RootWindowOf(d);
  bool managed = false;
  for (Window w : TopLevelWindows(*x, d, root, &managed)) {
    if (!HasApplicationClass(*x, d, w)) continue;
    if (WindowTitle(*x, d, w) != title) continue;
    Activate(*x, d, root, w, managed);
    return true;
  }
  return false;
}

}  // namespace ruk::system
