// The bundled examples: each runs from its project file with the Log.txt
// shown here, and compiles with rukc into a file that runs the same way.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/compiler_e2e/e2e_support.h"

namespace ruk::test {
namespace {

std::string N(int32_t v) { return DebugLine(v); }

struct Example {
  const char* name;  // examples/<name>/<name>.IN
  std::string log;
};

const Example kExamples[] = {
    {"hello", "Hello from RUK!\n" + N(42)},
    {"functions", "10! = " + N(3628800) + "is 7 odd? " + N(1) + "is 7 even? " + N(0) + "box: " +
                      N(24) + "square: " + N(25)},
    {"strings", "Hello, RUK!\n'ruk1', 'ruk2', 'ruk3'\ntab:\t| backslash:\\ | hex:A | octal:B\n" + N(22)},
    {"loops", N(2) + N(3) + N(5) + N(7) + N(11) + N(13) + N(17) + N(19) + N(23) + N(29) +
                  "primes below 30: " + N(10) +
                  ". . Fizz . Buzz Fizz . . Fizz Buzz . Fizz . . FizzBuzz \n" + N(1024)},
    {"events", "10 / 2 = " + N(5) + "division by zero caught\n1 / 0 gives " + N(0x7FFFFFFF) +
                   "events held\ndivision by zero caught\ndivisions by zero: " + N(2)},
};

// A scratch copy of the example, so runs leave nothing in the source tree.
void CopyExample(const std::string& name, const TempDir& dir) {
  std::filesystem::copy(std::string(RUK_SOURCE_DIR) + "/examples/" + name, dir.path(),
                        std::filesystem::copy_options::recursive);
}

class ExampleTest : public ::testing::TestWithParam<Example> {};

TEST_P(ExampleTest, RunsFromItsProjectFile) {
  const Example& e = GetParam();
  TempDir dir;
  CopyExample(e.name, dir);
  RunResult r = RunTool("rukrun", {dir.File(std::string(e.name) + ".IN")}, dir.path());
  EXPECT_EQ(r.exitCode, 0) << r.stderrText;
  EXPECT_EQ(r.stderrText, "");
  EXPECT_EQ(dir.Read("Log.txt"), e.log);
}

TEST_P(ExampleTest, CompiledFileRunsTheSame) {
  const Example& e = GetParam();
  TempDir dir;
  CopyExample(e.name, dir);
  std::filesystem::remove(dir.File(std::string(e.name) + ".RUK"));
  RunResult c = RunTool("rukc", {dir.File(std::string(e.name) + ".IN")}, dir.path());
  ASSERT_EQ(c.exitCode, 0) << c.stderrText;
  RunResult r = RunTool("rukrun", {dir.File(std::string(e.name) + ".RUK")}, dir.path());
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(dir.Read("Log.txt"), e.log);
}

INSTANTIATE_TEST_SUITE_P(Examples, ExampleTest, ::testing::ValuesIn(kExamples),
                         [](const auto& info) { return std::string(info.param.name); });

// The compiled hello example in the tree is what rukc makes of its project.
TEST(Examples, HelloCompiledFileMatchesItsSource) {
  TempDir dir;
  CopyExample("hello", dir);
  std::filesystem::remove(dir.File("hello.RUK"));
  ASSERT_EQ(RunTool("rukc", {dir.File("hello.IN")}, dir.path()).exitCode, 0);
  EXPECT_EQ(dir.Read("hello.RUK"), ReadFile(std::string(RUK_SOURCE_DIR) + "/examples/hello/hello.RUK"));
}

}  // namespace
}  // namespace ruk::test
