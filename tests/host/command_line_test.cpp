// rukrun's command line: --help, --version, no argument.
#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/support/run_rukrun.h"

namespace ruk::test {
namespace {

// Runs rukrun in a temporary directory for each case and judges it by exit code, output text and
// whether Log.txt appears there.
TEST(CommandLine, HelpAndVersion) {
  TempDir dir;
  RunResult help = RunTool("rukrun", {"--help"}, dir.path());
  EXPECT_EQ(help.exitCode, 0);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(help.stdoutText.rfind("usage: rukrun [--show-log] FILE\n", 0), 0u) << help.stdoutText;
  RunResult version = RunTool("rukrun", {"--version"}, dir.path());
  EXPECT_EQ(version.exitCode, 0);
  EXPECT_EQ(version.stdoutText.rfind("rukrun ", 0), 0u);
  EXPECT_FALSE(dir.Exists("Log.txt"));
}

// Without a display and a terminal no dialog can be shown.
TEST(CommandLine, NoArgumentIsACancelledChoice) {
  TempDir dir;
  const char* display = std::getenv("DISPLAY");
  // Copied before unsetenv, which may invalidate the pointer from getenv.
  const std::string saved = display != nullptr ? display : "";
  unsetenv("DISPLAY");
  RunResult r = RunTool("rukrun", {}, dir.path());
  if (display != nullptr) setenv("DISPLAY", saved.c_str(), 1);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.stderrText.find("usage"), std::string::npos);
  // Empty text would make both sides npos, so the usage check above rules that out.
  EXPECT_EQ(r.stderrText.find('\n'), r.stderrText.size() - 1);  // one line
  EXPECT_TRUE(r.stdoutText.empty());
  EXPECT_FALSE(dir.Exists("Log.txt"));
}

TEST(CommandLine, HelpWithMoreWordsIsAFileName) {
  TempDir dir;
  RunResult r = RunTool("rukrun", {"--help", "x"}, dir.path());
  // An exit status keeps eight bits, so -3 arrives as 256 - 3.
  EXPECT_EQ(r.exitCode, 253);  // -3: "--help x" not found
  EXPECT_EQ(dir.Read("Log.txt"), "ERROR: file '" + dir.path() + "/--help x' not found.\n");
}

}  // namespace
}  // namespace ruk::test
