// rukc: its outputs and exit codes, and the compiled file it writes running
// under rukrun exactly like the project run from source.
#include <gtest/gtest.h>

#include <string>

#include "tests/compiler_e2e/e2e_support.h"

namespace ruk::test {
namespace {

// Logs the greeting and then i * 7 for i = 0 and 1, so a run leaves four entries: greeting, 0,
// greeting, 7. Inside the raw string the \n stays a backslash and an n, so the script compiler has
// to turn it into the line end.
const ProjectFiles kProgram = {
    {"main.src", R"RUK(string greeting;
function string Greet(string name) {
    return "Hello, " name "!\n";
}
function int StartUp() {
    int i;
    greeting = Greet("RUK");
    for (i = 0; i < 2; i = i + 1) {
        DebugStr(greeting);
        Debug(i * 7);
    }
}
)RUK"}};

TEST(Rukc, WritesTheCompiledFileBesideTheProject) {
  TempDir dir;
  RunResult r = CompileProject(dir, kProgram);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.stdoutText, "");
  EXPECT_EQ(r.stderrText, "");
  EXPECT_TRUE(dir.Exists("main.RUK"));
  // The program would log through DebugStr if it ran, so the absence of a log shows that rukc only
  // compiles.
  EXPECT_FALSE(dir.Exists("Log.txt"));
  EXPECT_EQ(dir.Read("main.RUK").compare(0, 4, "RUKa"), 0);
}

TEST(Rukc, CompiledFileRunsLikeTheSource) {
  // Each run gets its own directory, because both leave a file named Log.txt.
  TempDir fromSource;
  RunResult source = RunProject(fromSource, kProgram);
  TempDir compiled;
  ASSERT_EQ(CompileProject(compiled, kProgram).exitCode, 0);
  RunResult run = RunTool("rukrun", {compiled.File("main.RUK")}, compiled.path());
  EXPECT_EQ(run.exitCode, source.exitCode);
  EXPECT_EQ(compiled.Read("Log.txt"), fromSource.Read("Log.txt"));
  // Comparing the two logs alone would also pass if both were empty or wrong in the same way; the
  // literal text rules that out.
  EXPECT_EQ(compiled.Read("Log.txt"), "Hello, RUK!\n" + DebugLine(0) + "Hello, RUK!\n" + DebugLine(7));
}

TEST(Rukc, OutputOptionNamesTheFile) {
  TempDir dir;
  RunResult r = CompileProject(dir, kProgram, {"-o", dir.File("out/prog.RUK")});
  // The directory must exist; rukc does not create it.
  EXPECT_EQ(r.exitCode, 1);
  // Writing a file below out/ brings the directory into being, so the same command now succeeds.
  dir.Write("out/.keep", "");
  r = CompileProject(dir, kProgram, {"-o", dir.File("out/prog.RUK")});
  EXPECT_EQ(r.exitCode, 0) << r.stderrText;
  EXPECT_TRUE(dir.Exists("out/prog.RUK"));
  // With -o the named file replaces the default output beside the project instead of adding to it.
  EXPECT_FALSE(dir.Exists("main.RUK"));
}

TEST(Rukc, ListingShowsTheNormalisedProgramAndItsErrors) {
  TempDir dir;
  // The undeclared b makes this project fail, yet the listing is still written. That one statement
  // gives four ERROR lines: b is unknown, a ';' is missed after it, and the leftover = and 1 are
  // each refused as statements.
  RunResult r = CompileProject(
      dir, {{"main.src", "const X=1;\nfunction int StartUp(){\n  int  a;\n  a=X+2;\n  Debug(a);\n  b = 1;\n}\n"}},
      {"--listing", dir.File("listing.txt")});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_FALSE(dir.Exists("main.RUK"));
  EXPECT_EQ(dir.Read("listing.txt"),
            "/* --------------------------------------------------------- */\n"
            "private const int X = 1 ;\n"
            "private function int StartUp( ) {\n"
            "    int a ;\n"
            "    a = X + 2 ;\n"
            "    Debug( a );\n"
            "    ERROR: 未知の単語 'b'\n"
            ";\n"
            "ERROR: ';' が見つからない\n"
            "ERROR: 未知の命令文(=)\n"
            "ERROR: 未知の命令文(1)\n"
            "}\n"
            "/* --------------------------------------------------------- */\n");
}

TEST(Rukc, CompileErrorsWriteNothingAndExitOne) {
  TempDir dir;
  RunResult r = CompileProject(dir, {{"main.src", "function int StartUp() {\n    Debug(x);\n}\n"}});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_FALSE(dir.Exists("main.RUK"));
  EXPECT_FALSE(dir.Exists("Log.txt"));
  // Column 11 counts from 1: four blanks and "Debug(" take ten characters, so x is the eleventh
  // and the caret line has ten blanks.
  EXPECT_NE(r.stderrText.find("main.src:2:11: error: 未知の単語 'x'\n    Debug(x);\n          ^\n"),
            std::string::npos)
      << r.stderrText;
  EXPECT_NE(r.stderrText.find("FOUND 1 ERROR(S) AT COMPILE PROCESS\n"), std::string::npos);
}

TEST(Rukc, MissingSourceIsReportedOnStderr) {
  TempDir dir;
  // Under rukrun a missing source is logged and the rest still runs; under rukc it makes the
  // compile fail.
  RunResult r = CompileProject(dir, {{"main.IN", "gone.src\n"}});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.stderrText.find("ERROR: cannot open '" + dir.path() + "/gone.src'."), std::string::npos)
      << r.stderrText;
}

TEST(Rukc, UnopenableProjectExitsTwo) {
  TempDir dir;
  // Exit code 2 keeps a project that cannot be opened apart from one that opens but fails to
  // compile, which gives 1.
  RunResult r = RunTool("rukc", {dir.File("none.IN")}, dir.path());
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_NE(r.stderrText.find("none.IN"), std::string::npos);
}

TEST(Rukc, BadCommandLineExitsTwo) {
  TempDir dir;
  // In order: no project, two projects, an unknown option, and -o without its file name.
  EXPECT_EQ(RunTool("rukc", {}, dir.path()).exitCode, 2);
  EXPECT_EQ(RunTool("rukc", {"a.IN", "b.IN"}, dir.path()).exitCode, 2);
  EXPECT_EQ(RunTool("rukc", {"a.IN", "--bogus"}, dir.path()).exitCode, 2);
  EXPECT_EQ(RunTool("rukc", {"a.IN", "-o"}, dir.path()).exitCode, 2);
}

// A project given by a relative path: sources are found beside it, and the
// diagnostics name them the way the user reaches them.
TEST(Rukc, RelativeProjectPath) {
  TempDir dir;
  dir.Write("sub/main.IN", "main.src\n");
  dir.Write("sub/main.src", "function int StartUp() {\n    Debug(y);\n}\n");
  RunResult r = RunTool("rukc", {"sub/main.IN"}, dir.path());
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.stderrText.find("sub/main.src:2:11: error:"), std::string::npos) << r.stderrText;
  // The source is corrected in place, so the second run shows that the output also lands beside
  // the project in sub/, not in the working directory.
  dir.Write("sub/main.src", "function int StartUp() {\n    Debug(3);\n}\n");
  r = RunTool("rukc", {"sub/main.IN"}, dir.path());
  EXPECT_EQ(r.exitCode, 0) << r.stderrText;
  EXPECT_TRUE(dir.Exists("sub/main.RUK"));
}

}  // namespace
}  // namespace ruk::test
