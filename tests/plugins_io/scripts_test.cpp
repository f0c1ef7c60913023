// RUK projects that use the File, Timer and System plug-ins, compiled and
// run by the real rukrun with the real plug-in files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "io_host.h"
#include "tests/support/run_rukrun.h"

namespace ruk::test {
namespace {

const char kFileDeclarations[] = R"RUK(module f = LoadModule("File");
prototype handle f.Open(string);
prototype handle f.Create(string);
prototype handle f.AppendOpen(string);
prototype int f.Close(handle);
prototype int f.Puts(handle, string);
prototype string f.Gets(handle);
prototype bool f.IsEnd(handle);
prototype string f.GetCurrentDir();
prototype int f.SetCurrentDir(string);
)RUK";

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

struct ScriptCase {
  const char* name;
  std::string source;
  std::vector<std::pair<std::string, std::string>> files;  // written before the run
  std::string log;
  int exitCode = 0;
};

std::vector<ScriptCase> FileCases() {
  return {
      {"WriteThenReadLines",
       std::string(kFileDeclarations) + R"RUK(
function int StartUp() {
    handle h;
    h = f.Create("out.txt");
    f.Puts(h, "first\n");
    f.Puts(h, "");
    f.Puts(h, "second\n");
    f.Close(h);
    h = f.Open("out.txt");
    while (!f.IsEnd(h)) {
        DebugStr("[" f.Gets(h) "]");
    }
    f.Close(h);
}
)RUK",
       {},
       "[first\n][second\n][]"},

      {"CrLfReadsAsLineFeed",
       std::string(kFileDeclarations) + R"RUK(
function int StartUp() {
    handle h;
    h = f.Open("dos.txt");
    DebugStr(f.Gets(h));
    DebugStr(f.Gets(h));
    Debug(f.IsEnd(h));
    DebugStr(f.Gets(h));
    Debug(f.IsEnd(h));
}
)RUK",
       {{"dos.txt", "one\r\ntwo\r\n"}},
       "one\ntwo\n" + DebugLine(0) + DebugLine(1)},

      {"MissingFileWithoutHandlerGivesNullHandle",
       std::string(kFileDeclarations) + R"RUK(
function int StartUp() {
    handle h;
    h = f.Open("missing.txt");
    DebugStr("[" f.Gets(h) "]");
    Debug(f.IsEnd(h));
}
)RUK",
       {},
       "[]" + DebugLine(1)},

      {"MissingFileRaisesTheNegativeEvent",
       std::string(kFileDeclarations) + R"RUK(
function int OnCannotOpen(int code, int argument) {
    Debug(code);
    Debug(argument);
}
function int StartUp() {
    handle h;
    RegistExcept(0x80000000, OnCannotOpen);
    h = f.Open("missing.txt");
    DebugStr("after");
}
)RUK",
       {},
       DebugLine(INT32_MIN) + DebugLine(0) + "after"},

      {"ClosedAndForeignHandlesDoNothing",
       std::string(kFileDeclarations) + kSystemDeclarations + R"RUK(
function int StartUp() {
    handle h, m;
    h = f.Create("out.txt");
    f.Puts(h, "kept\n");
    f.Close(h);
    f.Puts(h, "lost\n");
    DebugStr("[" f.Gets(h) "]");
    Debug(f.IsEnd(h));
    f.Close(h);
    m = s.Mutex("ruk-e2e-foreign");
    f.Puts(m, "lost\n");
    f.Close(m);
    Debug(s.IsNullHandle(m));
    s.DeleteMutex(h);
    s.DeleteMutex(m);
    h = f.Open("out.txt");
    DebugStr(f.Gets(h));
}
)RUK",
       {},
       "[]" + DebugLine(1) + DebugLine(0) + "kept\n"},

      {"RelativeNamesFollowSetCurrentDir",
       std::string(kFileDeclarations) + R"RUK(
function int StartUp() {
    handle h;
    f.SetCurrentDir("sub");
    h = f.Create("inside.txt");
    f.Puts(h, "in sub\n");
    f.Close(h);
    f.SetCurrentDir("..");
    h = f.Open("sub/inside.txt");
    DebugStr(f.Gets(h));
}
)RUK",
       {{"sub/.keep", ""}},
       "in sub\n"},

      {"StreamsLeftOpenAreWrittenAtTheEnd",
       std::string(kFileDeclarations) + R"RUK(
function int StartUp() {
    handle h;
    h = f.Create("left-open.txt");
    f.Puts(h, "not lost\n");
}
)RUK",
       {},
       ""},

      {"StreamsLeftOpenAreWrittenWhenAnEventEndsTheRun",
       std::string(kFileDeclarations) + R"RUK(
function int StartUp() {
    handle h;
    int zero;
    h = f.Create("left-open.txt");
    f.Puts(h, "not lost\n");
    Debug(1 / zero);
}
)RUK",
       {},
       "EXCEPTION(0,0)\n",
       1},
  };
}

std::vector<ScriptCase> TimerCases() {
  return {
      {"TwoTimersFireOnceEach",
       std::string(kTimerDeclarations) + R"RUK(
int fired, seen;
function int OnTimer(int code, int id) {
    fired = fired + 1;
    seen = seen | (1 << id);
}
function int StartUp() {
    t.ExceptCode(0, 100);
    t.ExceptCode(1, 200);
    RegistExcept(100, OnTimer);
    Debug(t.Set(30));
    Debug(t.Set(10));
    while (fired < 2) {
        WaitExcept();
    }
    Debug(t.Set(40));
    while (fired < 3) {
        WaitExcept();
    }
    Debug(fired);
    Debug(seen);
}
)RUK",
       {},
       DebugLine(1) + DebugLine(3) + DebugLine(5) + DebugLine(3) + DebugLine(2 + 8 + 32)},

      {"TimerFiresWhileTheProgramComputes",
       std::string(kTimerDeclarations) + R"RUK(
int fired;
function int OnTimer(int code, int id) {
    fired = id;
}
function int StartUp() {
    int spins;
    t.ExceptCode(0, 7);
    RegistExcept(7, OnTimer);
    t.Set(5);
    while (fired == 0) {
        spins = spins + 1;
    }
    Debug(fired);
}
)RUK",
       {},
       DebugLine(1)},

      {"UnhandledTimerEventOnlyWakesTheProgram",
       std::string(kTimerDeclarations) + R"RUK(
function int StartUp() {
    Debug(t.Set(0));
    t.Set(5);
    WaitExcept();
    DebugStr("woke");
}
)RUK",
       {},
       DebugLine(0) + "woke"},

      {"PendingTimersAtTheEndAreHarmless",
       std::string(kTimerDeclarations) + R"RUK(
function int StartUp() {
    t.Set(60000);
    t.Set(1);
    UnloadModule(t);
    DebugStr("end");
}
)RUK",
       {},
       "end"},

      {"TimerStillLoadedAtTheEndWithAPendingTimer",
       std::string(kTimerDeclarations) + R"RUK(
function int StartUp() {
    t = LoadModule("Timer");
    Debug(t.Set(60000));
    DebugStr("end");
}
)RUK",
       {},
       DebugLine(1) + "end"},

      {"WaitReturnsZero",
       std::string(kTimerDeclarations) + R"RUK(
function int StartUp() {
    Debug(t.Wait(1));
}
)RUK",
       {},
       DebugLine(0)},
  };
}

std::vector<ScriptCase> SystemCases() {
  return {
      {"MutexTwiceInOneProgram",
       std::string(kSystemDeclarations) + R"RUK(
function int StartUp() {
    handle a, b;
    a = s.Mutex("ruk-e2e-twice");
    b = s.Mutex("ruk-e2e-twice");
    Debug(s.IsNullHandle(a));
    Debug(s.IsNullHandle(b));
    Debug(s.IsNullHandle(hNull));
    Debug(s.IsNullHandle(s.Mutex("")));
    Debug(s.DeleteMutex(a));
    Debug(s.DeleteMutex(b));
    Debug(s.DeleteMutex(b));
    Debug(s.DeleteMutex(hNull));
}
)RUK",
       {},
       DebugLine(0) + DebugLine(0) + DebugLine(1) + DebugLine(1) + DebugLine(0) + DebugLine(0) +
           DebugLine(0) + DebugLine(0)},

      {"SetForegroundWithoutDisplay",
       std::string(kSystemDeclarations) + R"RUK(
function int StartUp() {
    Debug(s.SetForeground("No Such Window"));
}
)RUK",
       {},
       DebugLine(0)},
  };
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

class Scripts : public ::testing::TestWithParam<ScriptCase> {};

TEST_P(Scripts, LeaveTheirLogAndExitCode) {
  ScriptEnvironment env;
  const ScriptCase& c = GetParam();
  TempDir dir;
  for (const auto& [name, bytes] : c.files) {
    const size_t slash = name.rfind('/');
    if (slash != std::string::npos) mkdir(dir.File(name.substr(0, slash)).c_str(), 0700);
    dir.Write(name, bytes);
  }
  const RunResult r = RunScript(dir, c.source);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.exitCode, c.exitCode) << r.stderrText;
  EXPECT_EQ(dir.Read("Log.txt"), c.log) << r.stderrText;
  if (std::string(c.name).rfind("StreamsLeftOpen", 0) == 0) {
    EXPECT_EQ(dir.Read("left-open.txt"), "not lost\n");
  }
}

std::string CaseName(const ::testing::TestParamInfo<ScriptCase>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(File, Scripts, ::testing::ValuesIn(FileCases()), CaseName);
INSTANTIATE_TEST_SUITE_P(Timer, Scripts, ::testing::ValuesIn(TimerCases()), CaseName);
INSTANTIATE_TEST_SUITE_P(System, Scripts, ::testing::ValuesIn(SystemCases()), CaseName);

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
