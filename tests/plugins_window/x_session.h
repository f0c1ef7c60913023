// A test's own X display (Xvfb) and what a person does on it: find a
// program's window, click and type with xdotool, close the window as a
// window manager does, and look at its pixels.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace ruk::test {

// An Xvfb server on a free display number, up until the object goes.
class VirtualDisplay {
 public:
  VirtualDisplay(int width = 640, int height = 480);
  ~VirtualDisplay();
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;
  bool ok() const { return !name_.empty(); }
  const std::string& name() const { return name_; }

 private:
  pid_t pid_ = -1;
  std::string name_;
};

// Waits until `done` holds, looking again every few milliseconds; false
// when `limit` passed first.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(60));

// rukrun started in the background on the display, in `cwd`.
class RunningProgram {
 public:
  RunningProgram(const std::string& display, const std::string& cwd, const std::vector<std::string>& args,
                 bool stdinFromTerminal = false);
  ~RunningProgram();
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;
  // Waits for the end (up to `limit`); the exit status, -1 when it did not end.
  int Wait(std::chrono::milliseconds limit = std::chrono::seconds(60));
  bool Running();

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  bool ended_ = false;
};

struct Pixel {
  uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Pixel&) const = default;
};
// A desktop colour word 0x00BBGGRR as a pixel.
inline Pixel FromColour(uint32_t c) {
  return Pixel{static_cast<uint8_t>(c & 0xFF), static_cast<uint8_t>((c >> 8) & 0xFF),
               static_cast<uint8_t>((c >> 16) & 0xFF)};
}

// A connection to the display for looking at windows.
class Screen {
 public:
  explicit Screen(const std::string& display);
  ~Screen();
  bool ok() const { return display_ != nullptr; }
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;

  // The top-level window of class "ApplicationWindowClass" with that title
  // (0 when there is none yet), and the wait for it to be shown.
  unsigned long FindWindow(const std::string& title);
  unsigned long WaitForWindow(const std::string& title);
  unsigned long WaitForWindowOfClass(const std::string& windowClass, const std::string& title);
  unsigned long FindWindowOfClass(const std::string& windowClass, const std::string& title);
  // Whether a window with that title and class is still there.
  bool HasWindow(const std::string& title) { return FindWindow(title) != 0; }
  // Whether the window exists and is mapped.
  bool Shown(unsigned long window);

  // The window's client pixels (row by row), read from the server.
  std::vector<Pixel> Capture(unsigned long window, int* width, int* height);
  Pixel PixelAt(unsigned long window, int x, int y);
  // Waits until the pixel at (x, y) is `expected`.
  bool WaitForPixel(unsigned long window, int x, int y, Pixel expected);

  // The close box, as a window manager reports it (WM_DELETE_WINDOW).
  void Close(unsigned long window);
  // The window that has the input focus, and the top-most mapped window.
  unsigned long FocusWindow();
  unsigned long TopWindow();
  void Sync();

 private:
  void* display_ = nullptr;
};

// Runs xdotool with the arguments on the display; true when it succeeded.
bool Xdotool(const std::string& display, const std::string& arguments);

}  // namespace ruk::test
