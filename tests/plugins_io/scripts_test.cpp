// RUK projects that use the File, Timer and System plug-ins, compiled and
// run by the real rukrun with the real plug-in files: the projects kept in
// cases/, and the runs whose result depends on the moment or on a second
// holder of a mutex.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "io_host.h"
#include "tests/support/run_rukrun.h"
#include "tests/support/script_cases.h"

namespace ruk::test {
namespace {

const char kTimerDeclarations[] = R"RUK(module t = LoadModule("Timer");
prototype int t.Set(int);
prototype int t.ExceptCode(int, int);
prototype int t.Wait(int);
prototype string t.GetClock();
)RUK";

const char kSystemDeclarations[] = R"RUK(module s = LoadModule("System");
prototype handle s.Mutex(string);
prototype int s.DeleteMutex(handle);
prototype bool s.IsNullHandle(handle);
prototype bool s.SetForeground(string);
)RUK";

std::string DebugLine(int32_t v) {
  char line[40];
  std::snprintf(line, sizeof line, "0x%08X (%d)\n", static_cast<uint32_t>(v), v);
  return line;
}

// Writes main.IN and main.src into `dir` and runs rukrun on the project.
RunResult RunScript(const TempDir& dir, const std::string& source) {
  dir.Write("main.IN", "main.src\n");
  dir.Write("main.src", source);
  return RunTool("rukrun", {dir.File("main.IN")}, dir.path());
}

// Scripts get a private lock directory and no display.
class ScriptEnvironment {
 public:
  ScriptEnvironment() {
    chmod(runtime_.path().c_str(), 0700);
    setenv("XDG_RUNTIME_DIR", runtime_.path().c_str(), 1);
    unsetenv("DISPLAY");
  }
  const TempDir& runtime() const { return runtime_; }

 private:
  TempDir runtime_;
};

// The projects kept in cases/ (grouped by plug-in), each with the Log.txt
// it must leave (expected.log), its exit code when not 0 (expected.exit), the
// files it reads and, in leaves/, the files it must leave behind.
class Scripts : public ::testing::TestWithParam<ScriptCase> {};

TEST_P(Scripts, LeaveTheirLogAndExitCode) {
  ScriptEnvironment env;
  RunScriptCase(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Cases, Scripts,
                         ::testing::ValuesIn(FindScriptCases(RUK_SOURCE_DIR "/tests/plugins_io/cases")),
                         ScriptCaseName);

TEST(ScriptsClock, GetClockWritesTheLocalTime) {
  TempDir dir;
  const RunResult r = RunScript(dir, std::string(kTimerDeclarations) + R"RUK(
function int StartUp() {
    DebugStr(t.GetClock());
}
)RUK");
  EXPECT_EQ(r.exitCode, 0) << r.stderrText;
  const std::string log = dir.Read("Log.txt");
  EXPECT_TRUE(std::regex_match(
      log, std::regex(R"(\d{4}/\d{2}/\d{2}\((SUN|MON|TUE|WED|THU|FRY|SAT)\) \d{2}:\d{2}:\d{2})")))
      << log;
}

// A second program gets no mutex while this process holds the name, and
// gets it once the name is free again.
TEST(ScriptsMutex, ASecondProgramGetsZeroWhileTheNameIsHeld) {
  ScriptEnvironment env;
  IoHostScope scope;
  IoHost& host = IoHost::Get();
  const std::string source = std::string(kSystemDeclarations) + R"RUK(
function int StartUp() {
    Debug(s.IsNullHandle(s.Mutex("ruk-e2e-instance")));
}
)RUK";
  RukWord held = 0;
  LoadedPlugin system("System");
  ASSERT_TRUE(system.Loaded());
  held = system.Call("Mutex", {host.NewString("ruk-e2e-instance")});
  ASSERT_NE(held, 0u);
  {
    TempDir dir;
    const RunResult r = RunScript(dir, source);
    EXPECT_EQ(r.exitCode, 0) << r.stderrText;
    EXPECT_EQ(dir.Read("Log.txt"), DebugLine(1));
  }
  system.Call("DeleteMutex", {held});
  {
    TempDir dir;
    const RunResult r = RunScript(dir, source);
    EXPECT_EQ(r.exitCode, 0) << r.stderrText;
    EXPECT_EQ(dir.Read("Log.txt"), DebugLine(0));
  }
}

}  // namespace
}  // namespace ruk::test
