// What rukrun loads when it starts: only the libraries it was built with,
// from where they were installed (never from the working directory), and a
// plug-in only when the program loads it; rukrun and its plug-ins share one
// platform layer; plug-ins built outside the project, with the system's C++
// runtime, work beside rukrun's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/run_rukrun.h"
#include "tests/support/script_cases.h"

namespace ruk::test {
namespace {

const std::string kCases = RUK_SOURCE_DIR "/tests/start_up/cases";

class Scripts : public ::testing::TestWithParam<ScriptCase> {};

TEST_P(Scripts, LeaveTheirLogAndExitCode) { RunScriptCase(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Cases, Scripts, ::testing::ValuesIn(FindScriptCases(kCases)), ScriptCaseName);

ScriptCase OutsidePlugInCase() {
  for (const ScriptCase& c : FindScriptCases(kCases))
    if (c.name == "OutsidePlugInWorksBesideTheStandardOnes") return c;
  ADD_FAILURE() << "case missing";
  return {};
}

// Files named like every library rukrun and the plug-ins use, none of them
// a library: loading any of them would end the run before main.
TEST(StartUp, LibrariesInTheWorkingDirectoryAreNeverLoaded) {
  const ScriptCase c = OutsidePlugInCase();
  TempDir dir;
  const std::string project = CopyScriptCase(c, dir);
  for (const char* name : {"libc.so.6", "libm.so.6", "libstdc++.so.6", "libgcc_s.so.1", "libjemalloc.so.2",
                           "libruk_platform.so", "libruk_download.so"})
    dir.Write(name, "not a library\n");
  const RunResult r = RunTool(kTestRukrun, {dir.File(project)}, dir.path(), "", 120);
  ExpectScriptCaseResult(c, dir, r);
  EXPECT_EQ(r.stderrText.find("not a library"), std::string::npos) << r.stderrText;
}

// The loader's own account of the files it maps (LD_DEBUG=files).
std::string LoadedFiles(const std::string& source, int* exitCode) {
  TempDir dir;
  dir.Write("main.IN", "main.src\n");
  dir.Write("main.src", source);
  const RunResult r = RunToolWithEnvironment(kTestRukrun, {dir.File("main.IN")}, dir.path(),
                                             {"LD_DEBUG=files"}, "", 120);
  *exitCode = r.exitCode;
  return r.stderrText;
}

TEST(StartUp, PlugInsLoadOnlyWhenAProgramLoadsThem) {
  int exitCode = -1;
  const std::string empty = LoadedFiles("function int StartUp() {\n}\n", &exitCode);
  EXPECT_EQ(exitCode, 0);
  EXPECT_NE(empty.find("file="), std::string::npos) << "the loader printed nothing: " << empty;
  EXPECT_EQ(empty.find(".rkp"), std::string::npos) << empty;

  const std::string withString = LoadedFiles(
      "module text = LoadModule(\"String\");\nfunction int StartUp() {\n}\n", &exitCode);
  EXPECT_EQ(exitCode, 0);
  EXPECT_NE(withString.find("PlugIn/String.rkp"), std::string::npos) << withString;
  EXPECT_EQ(withString.find("PlugIn/Array.rkp"), std::string::npos) << withString;
}

// rukrun and its plug-ins must share one platform layer (one set of queues,
// timers and event sources): every platform function anyone calls binds to
// the same file, whichever file that is in this build.
TEST(StartUp, RukrunAndItsPlugInsShareOnePlatformLayer) {
  TempDir dir;
  dir.Write("main.IN", "main.src\n");
  dir.Write("main.src",
            "module t = LoadModule(\"Timer\");\nmodule f = LoadModule(\"File\");\n"
            "function int StartUp() {\n}\n");
  const RunResult r =
      RunToolWithEnvironment(kTestRukrun, {dir.File("main.IN")}, dir.path(), {"LD_DEBUG=bindings"}, "", 120);
  EXPECT_EQ(r.exitCode, 0);
  std::set<std::string> providers;
  std::set<std::string> users;
  std::istringstream lines(r.stderrText);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("`_ZN3ruk8platform") == std::string::npos) continue;
    const size_t from = line.find("binding file ");
    const size_t to = line.find(" to ");
    if (from == std::string::npos || to == std::string::npos) continue;
    users.insert(line.substr(from + 13, line.find(' ', from + 13) - from - 13));
    providers.insert(line.substr(to + 4, line.find(' ', to + 4) - to - 4));
  }
  EXPECT_NE(users.size(), 0u) << r.stderrText.substr(0, 2000);
  ASSERT_EQ(providers.size(), 1u) << ::testing::PrintToString(providers);
  // rukrun either binds to that same file or is that file (when it carries
  // the layer itself and binds nothing of it).
  auto isRukrun = [](const std::string& path) { return path.size() >= 7 && path.ends_with("/rukrun"); };
  const bool rukrunBinds = std::any_of(users.begin(), users.end(), isRukrun);
  EXPECT_TRUE(rukrunBinds || isRukrun(*providers.begin()))
      << "the plug-ins use " << *providers.begin() << ", rukrun its own copy";
}

// A plug-in leaves the platform layer's names to the program that loads
// it: none records libruk_platform.so as needed, so rukrun, which carries
// the layer itself, never maps a second copy on its first LoadModule.
TEST(StartUp, NoPlugInMapsAPlatformLibraryOfItsOwn) {
  int exitCode = -1;
  const std::string files = LoadedFiles(
      "module h = LoadModule(\"Assoc\");\nmodule s = LoadModule(\"String\");\n"
      "module t = LoadModule(\"Timer\");\nfunction int StartUp() {\n}\n",
      &exitCode);
  EXPECT_EQ(exitCode, 0);
  EXPECT_NE(files.find("PlugIn/Assoc.rkp"), std::string::npos) << files;
  std::istringstream lines(files);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("file=libruk_platform.so") != std::string::npos) {
      EXPECT_EQ(line.find(".rkp"), std::string::npos) << line;
    }
  }
}

// A program that lacks the platform layer cannot open a plug-in, and the
// loader says which name is missing instead of failing later in a call.
TEST(StartUp, AHostWithoutThePlatformLayerIsToldWhatIsMissing) {
  TempDir dir;
  for (const char* plugIn : {"Assoc", "String", "Timer"}) {
    const std::string path = TestHostDir() + "/PlugIn/" + plugIn + ".rkp";
    const RunResult r = RunTool("tests/ruk_bare_host", {path}, dir.path(), "", 120);
    EXPECT_EQ(r.exitCode, 1) << plugIn;
    EXPECT_NE(r.stderrText.find(std::string(plugIn) + ".rkp: undefined symbol: _ZN3ruk8platform"),
              std::string::npos)
        << r.stderrText;
  }
}

}  // namespace
}  // namespace ruk::test
