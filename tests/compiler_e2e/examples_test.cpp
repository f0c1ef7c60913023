// The bundled examples: each example directory with an expected.log runs
// from its project file leaving that Log.txt, and compiles with rukc into a
// file that runs the same way. (The MIDI and window examples need a sound
// or display check of their own: see tests/midi and tests/plugins_window.)
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/compiler_e2e/e2e_support.h"
#include "tests/support/script_cases.h"

namespace ruk::test {
namespace {

std::vector<ScriptCase> Examples() { return FindScriptCases(RUK_SOURCE_DIR "/examples"); }

class ExampleTest : public ::testing::TestWithParam<ScriptCase> {};

TEST_P(ExampleTest, RunsFromItsProjectFile) {
  const ScriptCase& e = GetParam();
  TempDir dir;
  const std::string project = CopyScriptCase(e, dir);
  RunResult r = RunTool(kTestRukrun, {dir.File(project)}, dir.path());
  ExpectScriptCaseResult(e, dir, r);
  EXPECT_EQ(r.stderrText, "");
}

TEST_P(ExampleTest, CompiledFileRunsTheSame) {
  const ScriptCase& e = GetParam();
  TempDir dir;
  const std::string project = CopyScriptCase(e, dir);
  const std::string compiled = project.substr(0, project.size() - 3) + ".RUK";
  std::filesystem::remove(dir.File(compiled));
  RunResult c = RunTool("rukc", {dir.File(project)}, dir.path());
  ASSERT_EQ(c.exitCode, 0) << c.stderrText;
  RunResult r = RunTool(kTestRukrun, {dir.File(compiled)}, dir.path());
  ExpectScriptCaseResult(e, dir, r);
}

INSTANTIATE_TEST_SUITE_P(Examples, ExampleTest, ::testing::ValuesIn(Examples()), ScriptCaseName);

// The compiled hello example in the tree is what rukc makes of its project.
TEST(Examples, HelloCompiledFileMatchesItsSource) {
  TempDir dir;
  std::filesystem::copy(std::string(RUK_SOURCE_DIR) + "/examples/hello", dir.path(),
                        std::filesystem::copy_options::recursive);
  std::filesystem::remove(dir.File("hello.RUK"));
  ASSERT_EQ(RunTool("rukc", {dir.File("hello.IN")}, dir.path()).exitCode, 0);
  EXPECT_EQ(dir.Read("hello.RUK"), ReadFile(std::string(RUK_SOURCE_DIR) + "/examples/hello/hello.RUK"));
}

}  // namespace
}  // namespace ruk::test
