/*
 * Finds test cases stored as directories, copies one into a temporary directory, runs it there and
 * compares what is left with the stored expectations. RunScriptCase chains the steps: the copy
 * yields the project name, the run uses it, and the check reads the same directory before TempDir
 * removes it.
 */
#include "tests/support/script_cases.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>

namespace ruk::test {
namespace fs = std::filesystem;

namespace {

constexpr const char kExpectedLog[] = "expected.log";
constexpr const char kExpectedExit[] = "expected.exit";
constexpr const char kLeaves[] = "leaves";

bool IsExpectation(const fs::path& name) {
  return name == kExpectedLog || name == kExpectedExit || name == kLeaves;
}

}  // namespace

std::vector<ScriptCase> FindScriptCases(const std::string& root) {
  std::vector<ScriptCase> cases;
  std::error_code error;
  // An unreadable or missing root sets `error` and gives an empty list instead of throwing.
  for (auto it = fs::recursive_directory_iterator(root, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error)) {
    if (!it->is_directory() || !fs::exists(it->path() / kExpectedLog)) continue;
    std::string name = fs::relative(it->path(), root).generic_string();
    // A case at "math/add" becomes "math_add", since test names cannot hold a slash.
    std::replace(name.begin(), name.end(), '/', '_');
    cases.push_back({name, it->path().string()});
    it.disable_recursion_pending();  // a case's own subdirectories are part of its project
  }
  // Directory order is unspecified; sorting keeps the test order stable.
  std::sort(cases.begin(), cases.end(), [](const ScriptCase& a, const ScriptCase& b) { return a.name < b.name; });
  return cases;
}

std::string ScriptCaseName(const ::testing::TestParamInfo<ScriptCase>& info) { return info.param.name; }

void PrintTo(const ScriptCase& c, std::ostream* os) { *os << c.name; }

std::string CopyScriptCase(const ScriptCase& c, const TempDir& dir) {
  std::string project;
  for (const auto& entry : fs::directory_iterator(c.dir)) {
    const fs::path name = entry.path().filename();
    if (IsExpectation(name)) continue;
    // Without `recursive`, directories nested inside a subdirectory would not be copied.
    fs::copy(entry.path(), fs::path(dir.path()) / name, fs::copy_options::recursive);
    if (name.extension() == ".IN") project = name.string();
  }
  return project;
}

std::string ExpectedLog(const ScriptCase& c) { return ReadFile(c.dir + "/" + kExpectedLog); }

int ExpectedExitCode(const ScriptCase& c) {
  const std::string text = ReadFile(c.dir + "/" + kExpectedExit);
  // A missing file reads as "" and means 0; atoi stops at a line end, so "3\n" gives 3.
  return text.empty() ? 0 : std::atoi(text.c_str());
}

void ExpectScriptCaseResult(const ScriptCase& c, const TempDir& dir, const RunResult& r) {
  ASSERT_FALSE(r.timedOut) << c.name << ": the run did not end";
  EXPECT_EQ(r.signal, 0) << r.stderrText;
  EXPECT_EQ(r.exitCode, ExpectedExitCode(c)) << r.stderrText;
  // A missing Log.txt also reads as "", so it matches an empty expected.log.
  EXPECT_EQ(dir.Read("Log.txt"), ExpectedLog(c)) << r.stderrText;
  const fs::path leaves = fs::path(c.dir) / kLeaves;
  std::error_code error;
  // Without a leaves directory, `error` is set and nothing is compared.
  for (auto it = fs::recursive_directory_iterator(leaves, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error)) {
    if (!it->is_regular_file()) continue;
    const std::string name = fs::relative(it->path(), leaves).generic_string();
    // Checked separately because a missing file would otherwise equal an empty expected one.
    EXPECT_TRUE(dir.Exists(name)) << name << " was not left";
    EXPECT_EQ(dir.Read(name), ReadFile(it->path().string())) << name;
  }
}

void RunScriptCase(const ScriptCase& c, const std::vector<std::string>& settings, int timeoutSeconds) {
  TempDir dir;
  const std::string project = CopyScriptCase(c, dir);
  ASSERT_FALSE(project.empty()) << c.dir << " holds no project file";
  const RunResult r = RunToolWithEnvironment(kTestRukrun, {dir.File(project)}, dir.path(), settings, "", timeoutSeconds);
  ExpectScriptCaseResult(c, dir, r);
}

}  // namespace ruk::test
