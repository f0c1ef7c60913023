// RUK programs that open windows, run by the real rukrun with the real
// Window plug-in on an Xvfb display the suite starts. xdotool plays the
// user (clicks, keys, typing), the test closes windows as a window manager
// does, and checks the events in Log.txt and the drawing by the window's
// pixels. Skipped when Xvfb is not installed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "bmp_file.h"
#include "tests/support/run_rukrun.h"
#include "x_session.h"

namespace ruk::test {
namespace {

// The plug-in is loaded under two names because ConvIntToHandle is needed with two signatures: w
// turns an int into a handle, wi a handle into an int. The scripts use wi to compare handles with
// the plain words that events carry.
const char kWindowDeclarations[] = R"RUK(module w = LoadModule("Window");
module wi = LoadModule("Window");
prototype handle w.Create(string, int, int, int, int);
prototype handle w.CreateChild(handle, string, int, int, int, int);
prototype handle w.CreateTextBox(handle, string, int, int, int, int, int, bool, bool, bool);
prototype handle w.CreateButton(handle, string, int, int, int, int, int);
prototype handle w.CreateBackScreen(int, int);
prototype int w.Delete(handle);
prototype int w.Show(handle);
prototype int w.Hide(handle);
prototype int w.Move(handle, int, int);
prototype int w.Resize(handle, int, int);
prototype int w.Focus(handle);
prototype int w.SetTitle(handle, string);
prototype string w.GetTitle(handle);
prototype int w.GetScreenWidth();
prototype int w.GetScreenHeight();
prototype int w.ExceptCode(int, int);
prototype int w.GetWParam(handle);
prototype int w.GetLParam(handle);
prototype handle w.ConvIntToHandle(int);
prototype int wi.ConvIntToHandle(handle);
prototype int w.Line(handle, int, int, int, int, int, int);
prototype int w.Fill(handle, int, int, int, int, int);
prototype int w.Text(handle, int, int, string, int);
prototype int w.Copy(handle, int, int, handle, int, int, int, int);
prototype bool w.LoadBmp(handle, string, int, int);
)RUK";

// Codes 100..104 for closed, left button, key down, key up, command; the
// program runs until its window is closed (which may come before it waits).
const char kEventLoop[] = R"RUK(
int running;
function int UseEventCodes(int handler) {
    int i;
    running = 1;
    for (i = 0; i < 5; i = i + 1) {
        w.ExceptCode(i, 100 + i);
    }
}
function int WaitForClose() {
    while (running) {
        WaitExcept();
    }
}
)RUK";

// The text the script's Debug writes for an int, so DebugLine(101) is "0x00000065 (101)" and a
// newline. The longest result, for -2147483648, is 25 characters and fits the buffer. Expected
// logs are built by joining these lines.
std::string DebugLine(int32_t v) {
  char line[40];
  std::snprintf(line, sizeof line, "0x%08X (%d)\n", static_cast<uint32_t>(v), v);
  return line;
}

// Each test gets its own directory and connection, while the display is shared by the suite. A
// test starts a script, waits for its window or for log text, acts as the user, and closes the
// window so that the program ends and the log can be compared whole.
class WindowScripts : public ::testing::Test {
 protected:
  // The size matters beyond the drawing: TitlesShowShiftJisAndReadBackAsSet expects the script to
  // read 640 and 480 as the screen size.
  static void SetUpTestSuite() { display = new VirtualDisplay(640, 480); }
  static void TearDownTestSuite() {
    delete display;
    display = nullptr;
  }
  void SetUp() override {
    if (!display->ok()) GTEST_SKIP() << "Xvfb is not available";
    screen = std::make_unique<Screen>(display->name());
    ASSERT_TRUE(screen->ok()) << "cannot connect to " << display->name();
  }

  // Writes the project and starts rukrun on it.
  std::unique_ptr<RunningProgram> Start(const std::string& source) {
    // The file names are fixed, so a second call in one test would overwrite the first project.
    // The test holds the returned program in a local, which is destroyed before the fixture's
    // directory.
    dir.Write("main.IN", "main.src\n");
    dir.Write("main.src", source);
    // The vector is spelled out because make_unique cannot deduce its type from a bare braced
    // list.
    return std::make_unique<RunningProgram>(display->name(), dir.path(), std::vector<std::string>{dir.File("main.IN")});
  }
  bool Do(const std::string& xdotoolArguments) { return Xdotool(display->name(), xdotoolArguments); }
  std::string Log() { return dir.Read("Log.txt"); }
  // Searches the whole log written so far, so text that an earlier step already logged satisfies
  // it at once. Wait for something that only the awaited step can write.
  bool WaitForLog(const std::string& text) {
    return WaitUntil([&] { return Log().find(text) != std::string::npos; });
  }
  static std::string Id(unsigned long window) { return std::to_string(window); }

  static VirtualDisplay* display;
  std::unique_ptr<Screen> screen;
  TempDir dir;
};

VirtualDisplay* WindowScripts::display = nullptr;

TEST_F(WindowScripts, ClicksKeysAndCloseArriveWithDesktopWords) {
  // The handler logs the code, then whether the argument is the window's word, then the window's
  // own words. On close it reads both words from the dead handle and clears the flag that ends the
  // loop. The calls after the loop use the closed window once more, which must do nothing and read
  // 0.
  auto program = Start(std::string(kWindowDeclarations) + kEventLoop + R"RUK(
handle win;
int winWord;
function int OnEvent(int code, int argument) {
    Debug(code);
    if (code == 100) {
        Debug(w.GetWParam(win));
        Debug(w.GetLParam(win));
        running = 0;
    } else {
        Debug(argument == winWord);
        Debug(w.GetWParam(win));
        if (code == 101) {
            Debug(w.GetLParam(win));
        }
    }
}
function int StartUp() {
    int i;
    UseEventCodes(0);
    for (i = 100; i < 105; i = i + 1) {
        RegistExcept(i, OnEvent);
    }
    win = w.Create("Events", 0, 0, 200, 150);
    winWord = wi.ConvIntToHandle(win);
    w.Show(win);
    DebugStr("shown\n");
    WaitForClose();
    DebugStr("closed\n");
    w.Show(win);
    Debug(w.GetWParam(win));
}
)RUK");
  const unsigned long win = screen->WaitForWindow("Events");
  ASSERT_NE(win, 0u) << Log();
  ASSERT_TRUE(WaitForLog("shown\n"));
  ASSERT_TRUE(Do("mousemove --window " + Id(win) + " 15 20 click 1"));
  // The first click has reached the handler before Ctrl goes down, which keeps the plain click
  // apart from the one with Ctrl.
  ASSERT_TRUE(WaitForLog(DebugLine(101)));
  // One xdotool run holds Ctrl across the click, so the script sees key down, click and key up in
  // that order.
  ASSERT_TRUE(Do("keydown ctrl mousemove --window " + Id(win) + " 40 7 click 1 keyup ctrl"));
  ASSERT_TRUE(Do("windowfocus --sync " + Id(win)));
  ASSERT_TRUE(Do("key --clearmodifiers a"));
  ASSERT_TRUE(Do("key --clearmodifiers Return Up F1 Escape space 7"));
  // The 7 is typed last and its key up ends the sequence, so finding these three lines together
  // means the earlier keys are logged too. Closing sooner could cut them off.
  ASSERT_TRUE(WaitForLog(DebugLine(103) + DebugLine(1) + DebugLine(0x37)));
  screen->Close(win);
  EXPECT_EQ(program->Wait(), 0);
  const std::string click = DebugLine(101) + DebugLine(1);
  std::string keys;
  // The virtual keys in the order typed: a, Return, Up, F1, Escape, space, 7. A letter arrives as
  // its upper-case code, 0x41 for a. Each key gives two events of three lines: the code, 1 for the
  // matching window, and the key.
  for (int key : {0x41, 0x0D, 0x26, 0x70, 0x1B, 0x20, 0x37})
    keys += DebugLine(102) + DebugLine(1) + DebugLine(key) + DebugLine(103) + DebugLine(1) + DebugLine(key);
  // The log is compared whole, so an extra or repeated event fails the test as well as a missing
  // one. The first click's position word is 15 + 20 * 65536 = 1310735; with Ctrl held the button
  // word is 1 | 8 = 9.
  EXPECT_EQ(Log(), "shown\n" + click + DebugLine(1) + DebugLine(15 | 20 << 16) +  // left button, x | y << 16
                       DebugLine(102) + DebugLine(1) + DebugLine(0x11) +          // Ctrl down
                       click + DebugLine(1 | 8) + DebugLine(40 | 7 << 16) +      // click with Ctrl
                       DebugLine(103) + DebugLine(1) + DebugLine(0x11) +          // Ctrl up
                       keys +                                                      // down and up, virtual keys
                       DebugLine(100) + DebugLine(0) + DebugLine(0) +             // closed: the handle is gone
                       "closed\n" + DebugLine(0));
  EXPECT_FALSE(screen->HasWindow("Events"));
}

TEST_F(WindowScripts, ControlsSendCommandsAndKeepTheirText) {
  // The three numbers 8, 9 and 7 given at creation come back in the command word and tell the
  // controls apart. Only the button's handler branch reads the texts, so the log shows them as
  // they stand at the click.
  auto program = Start(std::string(kWindowDeclarations) + kEventLoop + R"RUK(
handle win, edit, button, memo;
function int OnCommand(int code, int argument) {
    int word;
    word = w.GetWParam(win);
    Debug(word);
    if (word == 7) {
        Debug(w.GetLParam(win) == wi.ConvIntToHandle(button));
        DebugStr("[" w.GetTitle(edit) "]\n");
        DebugStr("[" w.GetTitle(memo) "]\n");
        DebugStr("[" w.GetTitle(button) "]\n");
    } else {
        Debug(w.GetLParam(win) == wi.ConvIntToHandle(edit));
    }
}
function int OnClose(int code, int argument) {
    running = 0;
}
function int StartUp() {
    UseEventCodes(0);
    RegistExcept(104, OnCommand);
    RegistExcept(100, OnClose);
    win = w.Create("Controls", 0, 0, 300, 200);
    edit = w.CreateTextBox(win, "x", 10, 10, 150, 30, 8, false, false, false);
    memo = w.CreateTextBox(win, "line 1\nline 2", 10, 50, 150, 80, 9, true, false, true);
    button = w.CreateButton(win, "Press", 180, 10, 80, 30, 7);
    w.Show(win);
    DebugStr("shown\n");
    WaitForClose();
}
)RUK");
  const unsigned long win = screen->WaitForWindow("Controls");
  ASSERT_NE(win, 0u) << Log();
  ASSERT_TRUE(WaitForLog("shown\n"));
  // The box spans x 10 to 160 and y 10 to 40. A click far right of its single letter puts the
  // caret at the end, so typing gives "xhi" and not "hix".
  ASSERT_TRUE(Do("mousemove --window " + Id(win) + " 150 25 click 1"));  // into the edit box, after its text
  ASSERT_TRUE(Do("type --delay 50 hi"));
  // Both changes must be logged before the button is pressed, or the text read there could lack a
  // letter. The word is 0x300 << 16 | 8 = 0x03000008.
  ASSERT_TRUE(WaitForLog(DebugLine(0x03000008) + DebugLine(1) + DebugLine(0x03000008) + DebugLine(1)));
  ASSERT_TRUE(Do("mousemove --window " + Id(win) + " 220 25 click 1"));  // the button
  // The button's text is the last thing the handler writes, so the log is complete before the
  // window is closed.
  ASSERT_TRUE(WaitForLog("[Press]\n"));
  screen->Close(win);
  EXPECT_EQ(program->Wait(), 0);
  // No command while the boxes were made and their first text set; one per
  // typed letter (edit change 0x300 in the high half); the click's id 7.
  EXPECT_EQ(Log(), "shown\n" + DebugLine(0x03000008) + DebugLine(1) + DebugLine(0x03000008) + DebugLine(1) +
                       DebugLine(7) + DebugLine(1) + "[xhi]\n[line 1\nline 2]\n[Press]\n");
}

TEST_F(WindowScripts, DrawingReachesTheWindowPixelForPixel) {
  const std::string bmp = std::string(RUK_SOURCE_DIR) + "/tests/plugins_window/testdata/g/rgb24.bmp";
  // The picture is copied next to the script, which names its files without a directory.
  dir.Write("picture.bmp", ReadFile(bmp));
  dir.Write("note.txt", "not a bitmap");
  // Script colours hold red in the low byte: 0x000000FF comes out red and 0x00FF0000 blue. All
  // drawing happens before Show, so the window has to keep it until it appears. The back screen is
  // magenta for x below 20 and yellow from there on.
  auto program = Start(std::string(kWindowDeclarations) + kEventLoop + R"RUK(
handle win, back;
function int OnClose(int code, int argument) {
    running = 0;
}
function int StartUp() {
    UseEventCodes(0);
    RegistExcept(100, OnClose);
    win = w.Create("Drawing", 0, 0, 320, 240);
    w.Fill(win, 0, 0, 320, 240, 0x00FFFFFF);
    w.Fill(win, 10, 10, 30, 20, 0x000000FF);
    w.Line(win, 0, 40, 100, 40, 0x00FF0000, 1);
    w.Line(win, 0, 50, 100, 50, 0x0000FF00, 5);
    w.Text(win, 10, 60, "Mm\nMm", 0x00000000);
    back = w.CreateBackScreen(40, 30);
    w.Fill(back, 0, 0, 40, 30, 0x00FF00FF);
    w.Fill(back, 20, 0, 40, 30, 0x0000FFFF);
    w.Copy(win, 150, 10, back, 10, 0, 20, 20);
    Debug(w.LoadBmp(win, "picture.bmp", 180, 100));
    Debug(w.LoadBmp(win, "note.txt", 0, 0));
    Debug(w.LoadBmp(win, "missing.bmp", 0, 0));
    w.Show(win);
    DebugStr("shown\n");
    WaitForClose();
}
)RUK");
  const unsigned long win = screen->WaitForWindow("Drawing");
  ASSERT_NE(win, 0u) << Log();
  ASSERT_TRUE(WaitForLog("shown\n"));
  const Pixel white{255, 255, 255}, red{255, 0, 0}, blue{0, 0, 255}, green{0, 255, 0}, black{0, 0, 0};
  // The log line says that the script has called Show, not that the server has painted. Waiting
  // for a drawn pixel keeps the capture from being taken too early.
  ASSERT_TRUE(screen->WaitForPixel(win, 10, 10, red));
  int width = 0, height = 0;
  const std::vector<Pixel> shot = screen->Capture(win, &width, &height);
  ASSERT_EQ(width, 320);
  ASSERT_EQ(height, 240);
  // Rows are stored one after the other from the top. There is no range check, so x must stay
  // below 320 and y below 240.
  auto at = [&](int x, int y) { return shot[static_cast<size_t>(y) * width + x]; };
  // Fill: right and bottom are left out.
  EXPECT_EQ(at(29, 19), red);
  // The fill ran from (10, 10) to (30, 20), so (29, 19) is its last pixel and column 30 and row 20
  // keep the white ground.
  EXPECT_EQ(at(30, 19), white);
  EXPECT_EQ(at(29, 20), white);
  EXPECT_EQ(at(9, 10), white);
  // Line: one pixel wide without its end point; the pen width counts.
  EXPECT_EQ(at(0, 40), blue);
  // The line was drawn from x = 0 to x = 100, so 99 is the last blue pixel.
  EXPECT_EQ(at(99, 40), blue);
  EXPECT_EQ(at(100, 40), white);
  EXPECT_EQ(at(0, 41), white);
  // A pen of 5 centred on y = 50 covers rows 48 to 52.
  for (int y = 48; y <= 52; ++y) EXPECT_EQ(at(50, y), green) << y;
  EXPECT_EQ(at(50, 46), white);
  // Text: black glyphs on two lines below (10, 60), nothing above or left.
  int topLine = 0, bottomLine = 0;
  // This area holds nothing but the text: the thick line ends at row 52, the copied block starts
  // at x = 150 and the picture at x = 180. Any pixel here that is not white belongs to a glyph.
  for (int y = 55; y < 120; ++y)
    for (int x = 0; x < 140; ++x) {
      if (at(x, y) == white) continue;
      EXPECT_GE(x, 10);
      EXPECT_GE(y, 60);
      // Shades at the edges of glyphs must lie inside the bounds too, but only pure black counts
      // as ink. Row 75 divides the first text line from the second.
      if (at(x, y) == black) (y < 75 ? topLine : bottomLine)++;
    }
  EXPECT_GT(topLine, 0);
  EXPECT_GT(bottomLine, 0);
  // Copy: the back screen's (10, 0, 20, 20) at (150, 10).
  EXPECT_EQ(at(150, 10), (Pixel{255, 0, 255}));
  // The copy started at x = 10 of the back screen, so ten magenta columns (150 to 159) come before
  // ten yellow ones (160 to 169). Its size of 20 by 20 makes (169, 29) the last pixel.
  EXPECT_EQ(at(159, 29), (Pixel{255, 0, 255}));
  EXPECT_EQ(at(160, 10), (Pixel{255, 255, 0}));
  EXPECT_EQ(at(169, 29), (Pixel{255, 255, 0}));
  EXPECT_EQ(at(170, 10), white);
  EXPECT_EQ(at(150, 30), white);
  // LoadBmp: the picture at (180, 100), row by row as decoded.
  ruk::window::BmpImage picture;
  ASSERT_TRUE(ruk::window::DecodeBmpFile(bmp, &picture));
  size_t wrong = 0;
  // The comparison stops at the window's edge, so at most 140 columns and 140 rows of the picture
  // are checked.
  for (int y = 0; y < picture.height && 100 + y < height; ++y)
    for (int x = 0; x < picture.width && 180 + x < width; ++x) {
      // Decoded pixels hold red in bits 16 to 23, the reverse of the script's colours. Mismatches
      // are counted so that a wrong picture gives one failure and not one per pixel.
      const uint32_t p = picture.pixels[static_cast<size_t>(y) * picture.width + x];
      if (!(at(180 + x, 100 + y) == Pixel{static_cast<uint8_t>(p >> 16), static_cast<uint8_t>(p >> 8),
                                          static_cast<uint8_t>(p)}))
        ++wrong;
    }
  EXPECT_EQ(wrong, 0u);
  screen->Close(win);
  EXPECT_EQ(program->Wait(), 0);
  // The loads of the text file and of the missing file return false and raise nothing; an
  // exception would have left its own line in the log.
  EXPECT_EQ(Log(), DebugLine(1) + DebugLine(0) + DebugLine(0) + "shown\n");
}

TEST_F(WindowScripts, AResizeLeavesABlankBackBuffer) {
  auto program = Start(std::string(kWindowDeclarations) + kEventLoop + R"RUK(
handle win;
function int OnClick(int code, int argument) {
    w.Resize(win, 220, 160);
}
function int OnClose(int code, int argument) {
    running = 0;
}
function int StartUp() {
    UseEventCodes(0);
    RegistExcept(101, OnClick);
    RegistExcept(100, OnClose);
    win = w.Create("Resize", 0, 0, 200, 150);
    w.Fill(win, 0, 0, 200, 150, 0x00FFFFFF);
    w.Show(win);
    WaitForClose();
}
)RUK");
  const unsigned long win = screen->WaitForWindow("Resize");
  ASSERT_NE(win, 0u) << Log();
  // The old area has to be seen white first; otherwise the black found there later would not prove
  // that the resize blanked it.
  ASSERT_TRUE(screen->WaitForPixel(win, 100, 100, Pixel{255, 255, 255}));
  ASSERT_TRUE(Do("mousemove --window " + Id(win) + " 5 5 click 1"));
  // The newly exposed corner can turn black (the server's background) before
  // the plug-in has shown its blank back buffer, so wait for the old area too.
  ASSERT_TRUE(screen->WaitForPixel(win, 210, 150, Pixel{0, 0, 0}));
  EXPECT_TRUE(screen->WaitForPixel(win, 100, 100, Pixel{0, 0, 0}));
  screen->Close(win);
  EXPECT_EQ(program->Wait(), 0);
}

TEST_F(WindowScripts, SetForegroundBringsTheNamedWindowToTheFront) {
  auto program = Start(std::string(kWindowDeclarations) + kEventLoop + R"RUK(
module s = LoadModule("System");
prototype bool s.SetForeground(string);
handle first, second;
function int OnClick(int code, int argument) {
    Debug(s.SetForeground("First"));
    Debug(s.SetForeground("Nobody"));
}
function int OnClose(int code, int argument) {
    running = 0;
}
function int StartUp() {
    UseEventCodes(0);
    RegistExcept(101, OnClick);
    RegistExcept(100, OnClose);
    first = w.Create("First", 0, 0, 200, 150);
    second = w.Create("Second", 50, 50, 200, 150);
    w.Show(first);
    w.Show(second);
    DebugStr("shown\n");
    WaitForClose();
}
)RUK");
  const unsigned long first = screen->WaitForWindow("First");
  const unsigned long second = screen->WaitForWindow("Second");
  ASSERT_NE(first, 0u);
  ASSERT_NE(second, 0u);
  ASSERT_TRUE(WaitForLog("shown\n"));
  // "Second" must be on top before the click. If "First" were already there, the check after
  // SetForeground would prove nothing.
  ASSERT_TRUE(WaitUntil([&] { return screen->TopWindow() == second; }));
  // The point is (230, 180) on the screen, beyond the 200 by 150 area of "First", so the click can
  // only land on "Second".
  ASSERT_TRUE(Do("mousemove --window " + Id(second) + " 180 130 click 1"));
  // 1 for the window that exists, 0 for a title that no window has.
  ASSERT_TRUE(WaitForLog(DebugLine(1) + DebugLine(0)));
  EXPECT_TRUE(WaitUntil([&] { return screen->TopWindow() == first; }));
  EXPECT_EQ(screen->FocusWindow(), first);
  // The close handler does not look at which window was closed, so closing either one ends the
  // program.
  screen->Close(second);
  EXPECT_EQ(program->Wait(), 0);
}

TEST_F(WindowScripts, TitlesShowShiftJisAndReadBackAsSet) {
  // "テスト" in Shift-JIS, as a program written on the handheld holds it.
  const std::string sjis = "\x83\x65\x83\x58\x83\x67";
  // The raw string is closed and reopened around the title because a raw string would keep the \x
  // escapes as plain text instead of bytes.
  auto program = Start(std::string(kWindowDeclarations) + kEventLoop + R"RUK(
handle win;
function int OnClose(int code, int argument) {
    running = 0;
}
function int StartUp() {
    UseEventCodes(0);
    RegistExcept(100, OnClose);
    win = w.Create("plain", 0, 0, 200, 150);
    DebugStr("[" w.GetTitle(win) "]\n");
    w.SetTitle(win, ")RUK" + sjis + R"RUK(");
    DebugStr("[" w.GetTitle(win) "]\n");
    Debug(w.GetScreenWidth());
    Debug(w.GetScreenHeight());
    w.Show(win);
    WaitForClose();
}
)RUK");
  // Found under the UTF-8 title, which shows that the bytes were converted for the display.
  // GetTitle still returns the Shift-JIS bytes, as the log below shows.
  const unsigned long win = screen->WaitForWindow("テスト");
  ASSERT_NE(win, 0u) << Log();
  screen->Close(win);
  EXPECT_EQ(program->Wait(), 0);
  EXPECT_EQ(Log(), "[plain]\n[" + sjis + "]\n" + DebugLine(640) + DebugLine(480));
}

TEST_F(WindowScripts, ForgedStaleAndForeignHandlesDoNothing) {
  // Three kinds of bad handle: back is stale once deleted, forged is back's word plus 4, and
  // foreign belongs to the Array plug-in. The forged word is worked out while back still exists.
  // The script has no event loop and ends by itself.
  auto program = Start(std::string(kWindowDeclarations) + R"RUK(
module a = LoadModule("Array");
prototype handle a.Create(int);
function int StartUp() {
    handle win, back, forged, foreign;
    win = w.Create("Handles", 0, 0, 100, 100);
    back = w.CreateBackScreen(10, 10);
    foreign = a.Create(4);
    forged = w.ConvIntToHandle(wi.ConvIntToHandle(back) + 4);
    w.Delete(back);
    w.Fill(back, 0, 0, 10, 10, 0);
    w.Copy(win, 0, 0, back, 0, 0, 10, 10);
    w.Fill(forged, 0, 0, 10, 10, 0);
    w.Fill(foreign, 0, 0, 10, 10, 0);
    w.Show(foreign);
    w.SetTitle(forged, "x");
    Debug(w.GetWParam(forged));
    Debug(w.GetLParam(foreign));
    DebugStr("[" w.GetTitle(back) "]\n");
    Debug(wi.ConvIntToHandle(w.CreateButton(foreign, "b", 0, 0, 10, 10, 1)));
    Debug(wi.ConvIntToHandle(w.CreateTextBox(back, "t", 0, 0, 10, 10, 1, false, false, false)));
    Debug(wi.ConvIntToHandle(w.CreateChild(forged, "c", 0, 0, 10, 10)));
    Debug(w.LoadBmp(forged, "x.bmp", 0, 0));
    w.Delete(win);
    w.Delete(win);
    DebugStr("[" w.GetTitle(win) "]\n");
}
)RUK");
  // Exit code 0 shows that no call raised an exception. The failed calls show only in their
  // results: 0 for words, handles and LoadBmp, an empty string for titles, also after win was
  // deleted twice.
  EXPECT_EQ(program->Wait(), 0);
  EXPECT_EQ(Log(), DebugLine(0) + DebugLine(0) + "[]\n" + DebugLine(0) + DebugLine(0) + DebugLine(0) +
                       DebugLine(0) + "[]\n");
}

// The window examples of docs/plugins.md (```ruk window blocks) run and log
// what the document shows under them.
TEST_F(WindowScripts, DocumentExamplesRunAsShown) {
  const std::string document = ReadFile(std::string(RUK_SOURCE_DIR) + "/docs/plugins.md");
  const std::string open = "```ruk window\n", logOpen = "```log\n", close = "\n```\n";
  size_t at = 0;
  int examples = 0;
  while ((at = document.find(open, at)) != std::string::npos) {
    const size_t body = at + open.size();
    const size_t end = document.find(close, body);
    ASSERT_NE(end, std::string::npos);
    // The closing fence is searched with its leading newline; the + 1 keeps that newline as the
    // end of the last source line.
    const std::string source = document.substr(body, end + 1 - body);
    std::string log;
    const size_t logAt = end + close.size();
    // A log block belongs to an example only when exactly one blank line separates the two.
    // Without one the expected log stays empty, so the example must log nothing.
    if (document.compare(logAt, logOpen.size() + 1, "\n" + logOpen) == 0) {
      const size_t logBody = logAt + 1 + logOpen.size();
      log = document.substr(logBody, document.find(close, logBody) + 1 - logBody);
    }
    // A directory for each example, so that no run can read the Log.txt of the one before.
    TempDir example;
    example.Write("main.IN", "main.src\n");
    example.Write("main.src", source);
    RunningProgram program(display->name(), example.path(), {example.File("main.IN")});
    // Nothing here closes a window, so an example has to end by itself.
    EXPECT_EQ(program.Wait(), 0) << source;
    EXPECT_EQ(example.Read("Log.txt"), log) << source;
    ++examples;
    at = end;
  }
  // If the fence text in the document changed, the loop would find no example and pass; this check
  // catches that.
  EXPECT_GT(examples, 0);
}

// The bundled game runs, draws its court and paddle, and ends on Escape.
TEST_F(WindowScripts, PaddleExamplePlaysAndEndsOnEscape) {
  RunningProgram program(display->name(), dir.path(),
                         {std::string(RUK_SOURCE_DIR) + "/examples/paddle/paddle.IN"});
  const unsigned long win = screen->WaitForWindow("RUK Paddle");
  ASSERT_NE(win, 0u);
  const Pixel court{0x10, 0x20, 0x40}, paddle{0x80, 0xFF, 0x80};
  ASSERT_TRUE(screen->WaitForPixel(win, 5, 100, court));
  ASSERT_TRUE(screen->WaitForPixel(win, 160, 228, paddle));
  ASSERT_TRUE(Do("windowfocus --sync " + Id(win)));
  // The key stays down until the paddle has been seen to move.
  ASSERT_TRUE(Do("keydown Left"));
  // The paddle moves left: its right end leaves x = 185.
  EXPECT_TRUE(WaitUntil([&] { return screen->PixelAt(win, 185, 228) == court; }));
  // Left is released before Escape so that it does not stay pressed on the display, which later
  // tests share.
  ASSERT_TRUE(Do("keyup Left key Escape"));
  EXPECT_EQ(program.Wait(), 0);
  EXPECT_FALSE(screen->HasWindow("RUK Paddle"));
}

TEST_F(WindowScripts, CreateChildWithoutOwnerRaisesMissingArgument) {
  // The zero handle raises an exception here, unlike the forged owner in
  // ForgedStaleAndForeignHandlesDoNothing, where CreateChild quietly returns 0. Uncaught, it ends
  // the program with 1.
  auto program = Start(std::string(kWindowDeclarations) + R"RUK(
function int StartUp() {
    w.CreateChild(w.ConvIntToHandle(0), "child", 0, 0, 10, 10);
}
)RUK");
  EXPECT_EQ(program->Wait(), 1);
  EXPECT_EQ(Log(), "EXCEPTION(3,0)\n");
}

// Without a display the load fails: (4, 0), after one line on stderr.
TEST(WindowWithoutDisplay, LoadingRaisesNotFoundAndSaysWhy) {
  TempDir dir;
  dir.Write("main.IN", "main.src\n");
  dir.Write("main.src", R"RUK(module w = LoadModule("Window");
function int StartUp() {
    DebugStr("not reached\n");
}
)RUK");
  const char* old = std::getenv("DISPLAY");
  // Copied before unsetenv, since the pointer from getenv may not stay valid once the environment
  // changes.
  const std::string saved = old != nullptr ? old : "";
  unsetenv("DISPLAY");
  const RunResult result = RunTool("rukrun", {dir.File("main.IN")}, dir.path());
  if (old != nullptr) setenv("DISPLAY", saved.c_str(), 1);
  EXPECT_EQ(result.exitCode, 1);
  // The module is loaded before StartUp runs, so the script's own line is missing from the log.
  EXPECT_EQ(dir.Read("Log.txt"), "EXCEPTION(4,0)\n");
  const std::string why = "Window: cannot open the X display (DISPLAY is not set)";
  const size_t at = result.stderrText.find(why);
  EXPECT_NE(at, std::string::npos) << result.stderrText;
  // The search goes on just past the first message, so a second line from the plug-in fails the
  // test. If the message was not found, npos + 1 wraps to 0 and the whole text is searched.
  EXPECT_EQ(result.stderrText.find("Window:", at + 1), std::string::npos) << result.stderrText;
}

}  // namespace
}  // namespace ruk::test
