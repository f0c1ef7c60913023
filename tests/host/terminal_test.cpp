// What rukrun shows a person on the terminal: the explanations on stderr
// (English by default, Japanese under a Japanese locale), the exit codes,
// the copy of the log on stdout, and files that start with a byte-order
// mark. Each case is a small project run by the real rukrun.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/support/run_rukrun.h"

namespace ruk::test {
namespace {

using Files = std::vector<std::pair<std::string, std::string>>;

// One project and what its run must show. An empty english or japanese list checks nothing on
// stderr.
struct TerminalCase {
  const char* name;
  Files files;              // main.IN lists main.src unless given
  int exitCode;
  std::string logPrefix;    // Log.txt begins with this
  std::vector<std::string> english;   // each appears on stderr
  std::vector<std::string> japanese;  // each appears on stderr under LANG=ja_JP.UTF-8
};

// Writes the files and, if none of them is main.IN, adds one that names main.src, so most cases
// need to give only their source.
void WriteFiles(const TempDir& dir, const Files& files) {
  bool hasProject = false;
  for (const auto& [name, content] : files) {
    dir.Write(name, content);
    hasProject = hasProject || name == "main.IN";
  }
  if (!hasProject) dir.Write("main.IN", "main.src\n");
}

std::string PlugInDirectory() { return BuildDir() + "/PlugIn/"; }

std::vector<TerminalCase> Cases() {
  return {
      {"GlobalModuleNotFound",
       {{"main.src", "module g = LoadModule(\"Strings\");\nfunction int StartUp() {\n    Debug(1);\n}\n"}},
       1, "EXCEPTION(4,0)\n",
       {"LoadModule found no plug-in \"Strings\" in the plug-in directory " + PlugInDirectory(),
        "main.src:1\n"},
       {"プラグイン \"Strings\"", PlugInDirectory(), "main.src:1\n"}},
      {"FunctionNotInPlugIn",
       {{"main.src",
         "module s = LoadModule(\"String\");\nprototype int s.NoSuchThing(int);\n"
         "function int StartUp() {\n    Debug(1);\n    Debug(s.NoSuchThing(1));\n}\n"}},
       1, "0x00000001 (1)\nEXCEPTION(4,0)\n",
       {"the plug-in \"String\" has no function \"NoSuchThing\"", "main.src:5\n"},
       {"プラグイン \"String\" に関数 \"NoSuchThing\" がありません", "main.src:5\n"}},
      {"PlugInPathTooLong",
       {{"main.src", "function int StartUp() {\n    module m;\n    m = LoadModule(\"" + std::string(150, 'x') +
                         "\" \"" + std::string(150, 'x') + "\");\n    Debug(1);\n}\n"}},
       1, "EXCEPTION(3,0)\n",
       {"event (3,0): a required argument is missing, or a plug-in path is too long", "main.src:3\n"},
       {"イベント (3,0)", "main.src:3\n"}},
      {"DivisionByZero",
       {{"main.src", "function int StartUp() {\n    int z;\n    Debug(1 / z);\n}\n"}},
       1, "EXCEPTION(0,0)\n",
       {"event (0,0): division by zero"},
       {"0 による除算"}},
      {"StackOverflow",
       {{"main.src", "function int F(int n) {\n    return F(n + 1);\n}\n"
                     "function int StartUp() {\n    Debug(F(1));\n}\n"}},
       4, "ERROR: stack pointer above 65535 at PC ",
       {"rukrun: stack overflow: recursion too deep", "main.src:2\n"},
       {"スタックオーバーフロー: 再帰が深すぎます", "main.src:2\n"}},
      {"CompileErrors",
       {{"main.src", "function int StartUp() {\n    Debug(a);\n}\n"}},
       3, "FOUND 1 ERROR(S) AT COMPILE PROCESS\n",
       {"1 compile error(s) in '"},
       {"コンパイルエラーが 1 個"}},
      {"ByteOrderMarks",
       {{"main.IN", "\xEF\xBB\xBFmain.src\n"},
        {"main.src", "\xEF\xBB\xBF" "function int StartUp() {\n    Debug(7);\n}\n"}},
       0, "0x00000007 (7)\n", {}, {}},
  };
}

class TerminalTest : public ::testing::TestWithParam<TerminalCase> {};

// Runs the same project once per language, each time in a fresh directory so that no Log.txt is
// left from the run before. Only the stderr texts differ; the exit code and the log must be the
// same in both.
TEST_P(TerminalTest, ExplainsInEachLanguage) {
  const TerminalCase& c = GetParam();
  for (bool japanese : {false, true}) {
    SCOPED_TRACE(japanese ? "ja_JP.UTF-8" : "default locale");
    TempDir dir;
    WriteFiles(dir, c.files);
    std::vector<std::string> settings;
    if (japanese) settings.push_back("LANG=ja_JP.UTF-8");
    RunResult r = RunToolWithEnvironment("rukrun", {dir.File("main.IN")}, dir.path(), settings);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.stderrText;
    // With a start position of 0, rfind can match only at the very beginning, so this tests for a
    // prefix.
    EXPECT_EQ(dir.Read("Log.txt").rfind(c.logPrefix, 0), 0u) << dir.Read("Log.txt");
    for (const std::string& text : japanese ? c.japanese : c.english)
      EXPECT_NE(r.stderrText.find(text), std::string::npos) << text << "\n" << r.stderrText;
    // Without the option or the variable, the log is not copied to stdout, even when the run
    // fails.
    EXPECT_TRUE(r.stdoutText.empty());
  }
}

// GoogleTest builds the test names from these, so each case name must be unique and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Runs, TerminalTest, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LogCopy, OptionAndEnvironmentCopyTheLogToStdout) {
  const std::string source = "function int StartUp() {\n    Debug(5);\n    DebugStr(\"text\\n\");\n}\n";
  const std::string expected = "0x00000005 (5)\ntext\n";
  // One way to start rukrun and the stdout it must give; the program is the same for all of them.
  struct Way {
    std::vector<std::string> args;
    std::vector<std::string> settings;
    std::string stdoutText;
  };
  // The option and the variable each suffice alone. RUK_SHOW_LOG=0 behaves like an unset variable,
  // so its value counts and not just its presence.
  const Way ways[] = {
      {{"--show-log", "main.IN"}, {}, expected},
      {{"main.IN"}, {"RUK_SHOW_LOG=1"}, expected},
      {{"main.IN"}, {"RUK_SHOW_LOG=0"}, ""},
      {{"main.IN"}, {}, ""},
  };
  for (const Way& way : ways) {
    TempDir dir;
    WriteFiles(dir, {{"main.src", source}});
    RunResult r = RunToolWithEnvironment("rukrun", way.args, dir.path(), way.settings);
    EXPECT_EQ(r.exitCode, 0) << r.stderrText;
    EXPECT_EQ(r.stdoutText, way.stdoutText);
    EXPECT_EQ(dir.Read("Log.txt"), expected);  // the file is the same either way
  }
}

TEST(LogCopy, ProgramReadsStdinAndWritesStdoutThroughFile) {
  TempDir dir;
  // The script opens the process's own streams by their /dev paths, reads one line and writes it
  // back with a prefix; the two adjacent string expressions in the Puts call are joined into one
  // text.
  WriteFiles(dir, {{"main.src", R"RUK(module f = LoadModule("File");
prototype handle f.Open(string);
prototype handle f.AppendOpen(string);
prototype int f.Close(handle);
prototype int f.Puts(handle, string);
prototype string f.Gets(handle);
function int StartUp() {
    handle in;
    handle out;
    in = f.Open("/dev/stdin");
    out = f.AppendOpen("/dev/stdout");
    f.Puts(out, "read: " f.Gets(in));
    f.Close(out);
    f.Close(in);
}
)RUK"}});
  // The last argument is what the program finds on stdin. The exact comparison below also shows
  // that the line's newline comes through once and that rukrun adds nothing of its own to stdout.
  RunResult r = RunTool("rukrun", {"main.IN"}, dir.path(), "a line\n");
  EXPECT_EQ(r.exitCode, 0) << r.stderrText;
  EXPECT_EQ(r.stdoutText, "read: a line\n");
}

TEST(ShortNames, ProjectOfOneLetterIsCompiled) {
  // The files are written directly, because WriteFiles would add a main.IN beside p.IN.
  TempDir dir;
  dir.Write("p.IN", "p.src\n");
  dir.Write("p.src", "function int StartUp() {\n    Debug(3);\n}\n");
  RunResult r = RunTool("rukrun", {"p.IN"}, dir.path());
  EXPECT_EQ(r.exitCode, 0) << r.stderrText;
  EXPECT_EQ(dir.Read("Log.txt"), "0x00000003 (3)\n");
}

TEST(Help, NamesEveryExitCode) {
  TempDir dir;
  RunResult r = RunTool("rukrun", {"--help"}, dir.path());
  // The spaces are part of each search text: they keep 25 from being found inside 252, 253 or 254,
  // and a single digit from matching within a longer number.
  for (const char* code : {"    0  ", "    1  ", "    2  ", "    3  ", "    4  ", "  253  ", "  252  ", "  254  ",
                           "   25  "})
    EXPECT_NE(r.stdoutText.find(code), std::string::npos) << code;
}

}  // namespace
}  // namespace ruk::test
