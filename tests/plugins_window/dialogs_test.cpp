// File dialogs: rukrun started without a file (the outside library first,
// then the toolkit's dialog, then the terminal), and the Filepick plug-in's
// open and save dialogs, answered with xdotool on an Xvfb display.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "file_chooser.h"
#include "tests/support/run_rukrun.h"
#include "x_session.h"

namespace ruk::test {
namespace {

// A Log.txt holding exactly this one line means the project ran once; no Log.txt means it was not
// started.
const char kRanProject[] = "function int StartUp() {\n    DebugStr(\"ran\\n\");\n}\n";

class Dialogs : public ::testing::Test {
 protected:
  // One display serves the whole suite. A failed start is not reported here; SetUp finds it
  // through ok() and skips each test.
  static void SetUpTestSuite() { display = new VirtualDisplay(800, 600); }
  static void TearDownTestSuite() {
    delete display;
    display = nullptr;
  }
  void SetUp() override {
    if (!display->ok()) GTEST_SKIP() << "Xvfb is not available";
    screen = std::make_unique<Screen>(display->name());
    ASSERT_TRUE(screen->ok()) << "cannot connect to " << display->name();
    dir.Write("game.IN", "game.src\n");
    dir.Write("game.src", kRanProject);
  }
  // The chooser's top-level window (the toolkit names its class after the program).
  unsigned long WaitForDialog(const std::string& title) {
    return screen->WaitForWindowOfClass("Rukrun", title);
  }
  bool Do(const std::string& arguments) { return Xdotool(display->name(), arguments); }
  // Types a path into the chooser's location entry and confirms it. The
  // chooser ignores Return while it still completes the typed name, so
  // Return is pressed again until the dialog is gone.
  bool Answer(unsigned long dialog, const std::string& path) {
    // The path goes between single quotes, so it must not contain one. The focus comes first
    // because the keys go to the focused window, and ctrl+l opens the entry the path is typed
    // into.
    if (!Do("windowfocus --sync " + std::to_string(dialog)) || !Do("key ctrl+l") ||
        !Do("type --delay 30 '" + path + "'"))
      return false;
    // Each round looks for the dialog before pressing Return, so no key is sent once it is seen to
    // be gone, then gives it up to 500 ms to close.
    return WaitUntil([&] {
      if (!DialogShown(dialog)) return true;
      Do("key Return");
      return WaitUntil([&] { return !DialogShown(dialog); }, std::chrono::milliseconds(500));
    });
  }
  bool DialogShown(unsigned long dialog) { return screen->Shown(dialog); }

  static VirtualDisplay* display;
  std::unique_ptr<Screen> screen;
  TempDir dir;
};

VirtualDisplay* Dialogs::display = nullptr;

TEST_F(Dialogs, RukrunWithoutAFileRunsTheChosenProject) {
  RunningProgram program(display->name(), dir.path(), {});
  const unsigned long dialog = WaitForDialog("Open");
  ASSERT_NE(dialog, 0u);
  ASSERT_TRUE(Answer(dialog, dir.File("game.IN")));
  EXPECT_EQ(program.Wait(), 0);
  EXPECT_EQ(dir.Read("Log.txt"), "ran\n");
}

TEST_F(Dialogs, RukrunWithoutAFileEndsWithOneWhenCancelled) {
  RunningProgram program(display->name(), dir.path(), {});
  const unsigned long dialog = WaitForDialog("Open");
  ASSERT_NE(dialog, 0u);
  ASSERT_TRUE(Do("windowfocus --sync " + std::to_string(dialog)) && Do("key Escape"));
  EXPECT_EQ(program.Wait(), 1);
  EXPECT_FALSE(dir.Exists("Log.txt"));
}

TEST_F(Dialogs, FilepickReturnsTheChosenPathOrEmpty) {
  dir.Write("notes.TXT", "some notes");
  dir.Write("main.IN", "main.src\n");
  dir.Write("main.src", R"RUK(module f = LoadModule("Filepick");
prototype string f.GetLoadName(string, string);
module f0 = LoadModule("Filepick");
prototype string f0.GetSaveName(int, int);
function int StartUp() {
    DebugStr("[" f.GetLoadName("*.txt", "Text") "]\n");
    DebugStr("[" f.GetLoadName("*.txt", "Text") "]\n");
    DebugStr("[" f0.GetSaveName(0, 0) "]\n");
}
)RUK");
  RunningProgram program(display->name(), dir.path(), {dir.File("main.IN")});
  unsigned long dialog = WaitForDialog("Open");
  ASSERT_NE(dialog, 0u);
  ASSERT_TRUE(Answer(dialog, dir.File("notes.TXT")));
  // Both load dialogs are titled "Open". The first log line shows that the first call has
  // returned; without this wait WaitForDialog could find the first dialog again.
  ASSERT_TRUE(WaitUntil([&] { return dir.Read("Log.txt").find("]\n") != std::string::npos; }));
  dialog = WaitForDialog("Open");
  ASSERT_NE(dialog, 0u);
  ASSERT_TRUE(Do("windowfocus --sync " + std::to_string(dialog)) && Do("key Escape"));
  dialog = WaitForDialog("Save As");
  ASSERT_NE(dialog, 0u);
  // Saving may name a file that does not exist yet.
  ASSERT_TRUE(Answer(dialog, dir.File("new.dat")));
  EXPECT_EQ(program.Wait(), 0);
  // The cancelled second dialog gives an empty string, hence the bare [] between the two paths.
  EXPECT_EQ(dir.Read("Log.txt"), "[" + dir.File("notes.TXT") + "]\n[]\n[" + dir.File("new.dat") + "]\n");
}

// The outside library is asked first and handed the record.
TEST(OpenDialogLibrary, IsAskedFirstWithTheFilterAndFlags) {
  TempDir dir;
  dir.Write("game.IN", "game.src\n");
  dir.Write("game.src", kRanProject);
  // The child inherits these variables, and its loader reads the library path at start, so they
  // must be set before RunTool.
  setenv("LD_LIBRARY_PATH", (BuildDir() + "/tests/plugins_window").c_str(), 1);
  setenv("RUK_TEST_RECORD", dir.File("record.txt").c_str(), 1);
  setenv("RUK_TEST_CHOSEN", dir.File("game.IN").c_str(), 1);
  RunResult chosen = RunTool("rukrun", {}, dir.path());
  unsetenv("RUK_TEST_CHOSEN");
  RunResult cancelled = RunTool("rukrun", {}, dir.path());
  unsetenv("RUK_TEST_RECORD");
  unsetenv("LD_LIBRARY_PATH");
  EXPECT_EQ(chosen.exitCode, 0);
  EXPECT_EQ(cancelled.exitCode, 1);
  EXPECT_EQ(dir.Read("Log.txt"), "ran\n");
  // The fake library opens the record with "w", so this is what the second run handed over. "empty
  // 1" is a file buffer starting with a NUL, "owner 1" a null owner; each bracket holds one
  // NUL-ended string of the filter.
  EXPECT_EQ(dir.Read("record.txt"), "size 56 flags 0x81804 max 260 index 0 empty 1 owner 1\n[RUK Executable][*.RUK;*.IN]");
}

TEST(OpenDialogLibrary, WithoutDisplayOrTerminalIsCancelled) {
  TempDir dir;
  const char* old = std::getenv("DISPLAY");
  // Copied because the pointer from getenv may not outlive the change to the environment.
  const std::string saved = old != nullptr ? old : "";
  unsetenv("DISPLAY");
  RunResult result = RunTool("rukrun", {}, dir.path());
  if (old != nullptr) setenv("DISPLAY", saved.c_str(), 1);
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_FALSE(dir.Exists("Log.txt"));
  EXPECT_NE(result.stderrText.find("no dialog can be shown"), std::string::npos) << result.stderrText;
}

TEST(FileFilters, ListsAndPatterns) {
  using ruk::filepick::CaseInsensitiveGlob;
  using ruk::filepick::ParseFilterList;
  // The length is given because a view built from the pointer alone would stop at the first NUL: 4
  // + 1 + 11 + 1 = 17 covers both strings and their NULs.
  const auto one = ParseFilterList(std::string_view("Text\0*.txt;*.log\0", 17));
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].description, "Text");
  EXPECT_EQ(one[0].patterns, "*.txt;*.log");
  // The 14 counts the literal's own terminator after the 13 written characters; the extra NULs
  // must not yield a third entry.
  const auto two = ParseFilterList(std::string_view("A\0*.a\0B\0*.b\0\0", 14));
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[1].patterns, "*.b");
  EXPECT_TRUE(ParseFilterList("").empty());
  EXPECT_EQ(ParseFilterList(std::string_view("NoPattern", 9)).at(0).patterns, "");
  // Letters become a pair of both cases and other characters stay, so "a1?.b" gives "[aA]1?.[bB]".
  // "*.*" becomes "*", which also takes in names without a dot.
  struct Case {
    const char* pattern;
    const char* glob;
  } cases[] = {{"*.RUK", "*.[rR][uU][kK]"}, {"*.*", "*"}, {"*", "*"}, {"a1?.b", "[aA]1?.[bB]"}, {"", ""}};
  for (const Case& c : cases) EXPECT_EQ(CaseInsensitiveGlob(c.pattern), c.glob) << c.pattern;
}

}  // namespace
}  // namespace ruk::test
