// Projects compiled and run by the real rukrun: the small projects kept in
// cases/ with their expected Log.txt and exit code, and the runs whose
// expectations depend on where the project lies.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "tests/compiler_e2e/e2e_support.h"
#include "tests/support/script_cases.h"

namespace ruk::test {
namespace {

std::string N(int32_t v) { return DebugLine(v); }

// The projects under cases/: each directory holds a project, the Log.txt
// it must leave (expected.log) and, when not 0, its exit code
// (expected.exit). The compiler's messages come in their own (Japanese) text
// with none held back, as in every end-to-end test of the compiler.
class RunCaseTest : public ::testing::TestWithParam<ScriptCase> {};

TEST_P(RunCaseTest, LeavesItsLogAndExitCode) {
  RunScriptCase(GetParam(), kEveryReportedMessage);
}

INSTANTIATE_TEST_SUITE_P(Projects, RunCaseTest,
                         ::testing::ValuesIn(FindScriptCases(RUK_SOURCE_DIR "/tests/compiler_e2e/cases")),
                         ScriptCaseName);

// A source line naming a missing file is reported in Log.txt and compiles
// as an empty file; the rest of the project still runs.
TEST(ProjectFile, MissingSourceIsLoggedAndSkipped) {
  TempDir dir;
  RunResult r = RunProject(dir, {{"main.IN", "missing.src\nmain.src\n"},
                                 {"main.src", "function int StartUp() {\n    Debug(1);\n}\n"}});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(dir.Read("Log.txt"), "ERROR: cannot open '" + dir.path() + "/missing.src'.\n" + N(1));
}

// Nothing is trimmed but the line end: a trailing blank is part of the name.
TEST(ProjectFile, TrailingBlankIsPartOfTheName) {
  TempDir dir;
  RunResult r = RunProject(dir, {{"main.IN", "main.src \n"},
                                 {"main.src", "function int StartUp() {\n    Debug(1);\n}\n"}});
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_EQ(dir.Read("Log.txt"),
            "ERROR: cannot open '" + dir.path() + "/main.src '.\n" + Summary(1));
}

TEST(ProjectFile, UnopenableProjectGivesExitCodeTwo) {
  TempDir dir;
  RunResult r = RunTool("rukrun", {dir.File("none.IN")}, dir.path());
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_FALSE(dir.Exists("Log.txt"));
}

// An include name is looked for in the project's directory, then in the
// plug-in directory.
TEST(Includes, FallBackToThePlugInDirectory) {
  TempDir dir;
  const std::string name = "e2e-include-" + std::to_string(::getpid()) + ".src";
  const std::string inPlugIns = TestHostDir() + "/PlugIn/" + name;
  std::FILE* f = std::fopen(inPlugIns.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs("function int FromPlugIns() { return 8; }\n", f);
  std::fclose(f);
  RunResult r = RunProject(
      dir, {{"main.src", "include(\"" + name + "\");\nfunction int StartUp() {\n    Debug(FromPlugIns());\n}\n"}});
  std::remove(inPlugIns.c_str());
  EXPECT_EQ(r.exitCode, 0) << r.stderrText;
  EXPECT_EQ(dir.Read("Log.txt"), N(8));
}

// A runtime failure of a program compiled in the same run names the source
// line it was executing.
TEST(RuntimePositions, UnhandledEventNamesTheSourceLine) {
  TempDir dir;
  RunResult r = RunProject(dir, {{"main.src", "function int StartUp() {\n    int x;\n    x = 1 / 0;\n}\n"}});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.stderrText.find("main.src:3"), std::string::npos) << r.stderrText;
}

}  // namespace
}  // namespace ruk::test
