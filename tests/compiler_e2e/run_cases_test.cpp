// Projects compiled and run by the real rukrun: each case is a small
// project with the Log.txt and exit code it must leave.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "tests/compiler_e2e/e2e_support.h"

namespace ruk::test {
namespace {

std::string N(int32_t v) { return DebugLine(v); }

struct RunCase {
  const char* name;
  ProjectFiles files;
  std::string log;
  int exitCode = 0;
};

const RunCase kRunCases[] = {
    {"DebugOutput",
     {{"main.src", R"RUK(
function int StartUp() {
    Debug(255);
    Debug(-1);
    DebugStr("AB\n");
    Debug(0);
}
)RUK"}},
     N(255) + N(-1) + "AB\n" + N(0)},

    {"Precedence",
     {{"main.src", R"RUK(
function int StartUp() {
    Debug(1 - 2 - 3);
    Debug(2 + 3 * 4);
    Debug(2 == 2 <= 1);     # <= shares the level of ==: (2 == 2) <= 1
    Debug(3 == 3 < 2);      # < binds tighter: 3 == (3 < 2)
    Debug(-7 / 2);
    Debug(-7 % 2);
    Debug(1 << 4);
    Debug(-8 >> 1);
    Debug(!0 && 5);
    Debug(0 || 0);
    Debug(~0);
    Debug(6 & 3 | 8 ^ 1);
    Debug(-(2 + 3) * 2);
    Debug(--5);
    Debug(2 < 3);           # comparisons at run time give 1
    Debug(__LINE__);
}
)RUK"}},
     N(-4) + N(14) + N(1) + N(0) + N(-3) + N(-1) + N(16) + N(-4) + N(1) + N(0) + N(-1) + N(11) +
         N(-10) + N(5) + N(1) + N(17)},

    {"Constants",
     {{"main.src", R"RUK(
const X = 5;
const uint Y = 0xFFFFFFFF;
const C = 2 < 3;
const L = 2 < 3 && 1;
const M = X * 2;
const bool B = 5;
const string S = "abc";
const Q = 7 / 2 + 0b101 + 0o17 + 012;
function int StartUp() {
    Debug(X);
    Debug(Y);
    Debug(C);
    Debug(L);
    Debug(M);
    Debug(B);
    DebugStr(S);
    Debug(Q);
}
)RUK"}},
     N(5) + N(-1) + N(-1) + N(1) + N(10) + N(5) + "abc" + N(3 + 5 + 15 + 12)},

    {"GlobalsAndInitialValues",
     {{"main.src", R"RUK(
int a, b = 3, c;
uint u = 0xFFFFFFFE;
bool flag = 5;
bool other;
int zero = 0;
function int StartUp() {
    Debug(a);
    Debug(b);
    Debug(c);
    Debug(u);
    Debug(flag);
    other = 7;
    Debug(other);
    Debug(zero);
}
)RUK"}},
     N(0) + N(3) + N(0) + N(-2) + N(5) + N(1) + N(0)},

    {"Loops",
     {{"main.src", R"RUK(
function int StartUp() {
    int i;
    int sum;
    i = 0;
    sum = 0;
    while (i < 5) {
        sum = sum + i;
        i = i + 1;
    }
    Debug(sum);
    do {
        i = i - 1;
    } while (i > 2);
    Debug(i);
    for (i = 0; i < 3; i = i + 1) {
        Debug(i);
    }
    for (;;) {
        i = i + 1;
        if (i == 7) {
            break;
        }
    }
    Debug(i);
    sum = 0;
    for (i = 0; i < 3; i = i + 1) {
        while (1) {
            sum = sum + 1;
            break;
        }
    }
    Debug(sum);
    do {
        break;
    } while (1);
    Debug(99);
    return 0;
}
)RUK"}},
     N(10) + N(2) + N(0) + N(1) + N(2) + N(7) + N(3) + N(99)},

    {"IfElseChains",
     {{"main.src", R"RUK(
function int Classify(int x) {
    if (x < 0) {
        return -1;
    } else if (x == 0) {
        return 0;
    } else {
        return 1;
    }
}
function int StartUp() {
    Debug(Classify(-5));
    Debug(Classify(0));
    Debug(Classify(9));
    if (1) {
        Debug(100);
    }
    if (0) {
        Debug(200);
    }
    if (0) {
        Debug(300);
    } else {
        Debug(400);
    }
}
)RUK"}},
     N(-1) + N(0) + N(1) + N(100) + N(400)},

    {"FunctionsAndFrames",
     {{"main.src", R"RUK(
prototype int IsOdd(int);
function int IsEven(int n) {
    if (n == 0) {
        return 1;
    }
    return IsOdd(n - 1);
}
function int IsOdd(int n) {
    if (n == 0) {
        return 0;
    }
    return IsEven(n - 1);
}
function int Fib(int n) {
    if (n < 2) {
        return n;
    }
    return Fib(n - 1) + Fib(n - 2);
}
function int Mix(int a, int b, int c) {
    return a * 100 + b * 10 + c;
}
function int Zeros() {
    int a;
    int b;
    return a + b + 1;
}
function int Truth() {
    bool b;
    b = 5;
    return b;
}
function int Locals(int p) {
    int a, b;
    a = p + 1;
    b = a * 2;
    return a + b + p;
}
function void Say(string s) {
    DebugStr(s);
    return;
}
function int StartUp() {
    Debug(IsEven(10));
    Debug(Fib(15));
    Debug(Mix(1, 2, 3));
    Debug(Mix(4));
    Debug(Zeros());
    Debug(Truth());
    Debug(Locals(3));
    Say("said");
    Say();
}
)RUK"}},
     N(1) + N(610) + N(123) + N(400) + N(1) + N(1) + N(3 + 4 + 8) + "said"},

    {"Strings",
     {{"main.src", R"RUK(
string g;
function string Wrap(string s) {
    return "[" s "]";
}
function string Nothing() {
    int x;
    x = 1;
}
function int StartUp() {
    string a;
    string b;
    a = "x";
    b = a "y" a;
    DebugStr(b);
    g = Wrap(b) Wrap('z');
    DebugStr(g);
    DebugStr(Nothing());
    DebugStr("\t|\x41\101|\n");
    a = a a;
    DebugStr(a);
    Wrap("dropped");
}
)RUK"}},
     "xyx[xyx][z]\t|AA|\nxx"},

    {"DivisionByZeroHandler",
     {{"main.src", R"RUK(
int seen;
function int OnDivide(int code, int argument) {
    Debug(code);
    Debug(argument);
    seen = seen + 1;
}
function int StartUp() {
    int x;
    RegistExcept(0, OnDivide);
    x = 10 / 0;
    Debug(x);
    Debug(seen);
    x = 10 % 0;
    Debug(x);
    Debug(seen);
}
)RUK"}},
     N(0) + N(0) + N(0x7FFFFFFF) + N(1) + N(0) + N(0) + N(0) + N(2)},

    {"UnhandledDivisionEndsTheRun",
     {{"main.src", R"RUK(
function int StartUp() {
    int x;
    x = 1 / 0;
    Debug(1);
}
)RUK"}},
     "EXCEPTION(0,0)\n",
     1},

    {"UnregisteredHandlerNoLongerRuns",
     {{"main.src", R"RUK(
function int H(int code, int argument) {
    Debug(5);
}
function int StartUp() {
    int x;
    RegistExcept(0, H);
    UnregistExcept(0);
    x = 1 / 0;
    Debug(1);
}
)RUK"}},
     "EXCEPTION(0,0)\n",
     1},

    {"DisabledEventsWaitForEnable",
     {{"main.src", R"RUK(
function int H(int code, int argument) {
    DebugStr("handler\n");
}
function int StartUp() {
    int x;
    RegistExcept(0, H);
    DisableExcept();
    x = 1 / 0;
    DebugStr("held\n");
    EnableExcept();
    DebugStr("after\n");
}
)RUK"}},
     "held\nhandler\nafter\n"},

    {"Includes",
     {{"main.src", R"RUK(
include("lib/util.src");
include("lib\\util2.src");
include('lib/nested.src');
function int StartUp() {
    Debug(Twice(2));
    Debug(Thrice(2));
    Debug(Nested());
}
)RUK"},
      {"lib/util.src", "function int Twice(int x) { return x * 2; }\n"},
      {"lib/util2.src", "function int Thrice(int x) { return x * 3; }\n"},
      {"lib/nested.src", "include(\"lib/inner.src\");\nfunction int Nested() { return Inner() + 1; }\n"},
      {"lib/inner.src", "function int Inner() { return 40; }\n"}},
     N(4) + N(6) + N(41)},

    {"PublicAndPrivateAcrossFiles",
     {{"main.IN", "first.src\nsecond.src\n"},
      {"first.src", R"RUK(
public int x = 1;
int y = 2;
function int ShowX() {
    return x;
}
)RUK"},
      {"second.src", R"RUK(
int x = 5;
function int StartUp() {
    Debug(x);
    Debug(ShowX());
    Debug(y);
}
)RUK"}},
     N(5) + N(1) + N(2)},

    {"DebugModeTracesLines",
     {{"main.IN", "-D\nmain.src\n"},
      {"main.src", "function int StartUp() {\n    Debug(7);\n}\n"}},
     "-- line(3) --\n" + N(7)},

    {"DebugLineAfterTheSourceCountsNot",
     {{"main.IN", "main.src\n-D\n"},
      {"main.src", "function int StartUp() {\n    Debug(7);\n}\n"}},
     N(7)},

    {"ProjectLinesEndingInCrLf",
     {{"main.IN", "-x ignored\r\n\r\nmain.src\r\n"},
      {"main.src", "function int StartUp() {\n    Debug(1);\n}\n"}},
     N(1)},

    {"EmptyProject", {{"main.IN", ""}}, Summary(1), 3},

    {"TwoErrorsAreCounted",
     {{"main.src", "function int StartUp() {\n    Debug(a);\n    Debug(b);\n}\n"}},
     Summary(2), 3},

    {"PluginCalls",
     {{"main.src", R"RUK(
module m = LoadModule("E2eProbe");
prototype int m.Add(int, int);
prototype string m.Echo(string text);
prototype handle m.MakeHandle();
prototype int m.HandleValue(handle);
function int StartUp() {
    handle h;
    string s;
    Debug(m.Add(2, 3));
    s = m.Echo("hi");
    DebugStr(s);
    DebugStr(m.Echo("a") m.Echo("b"));
    h = m.MakeHandle();
    Debug(m.HandleValue(h));
    h = hNull;
    Debug(m.HandleValue(h));
    m.Echo("dropped");
    UnloadModule(m);
    Debug(m.Add(1, 1));
}
)RUK"}},
     N(5) + "<hi><a><b>" + N(2) + N(0) + N(0)},

    {"ModuleAssignedAtRunTime",
     {{"main.src", R"RUK(
module m;
prototype int m.Add(int, int);
function int StartUp() {
    m = LoadModule("E2e" "Probe");
    Debug(m.Add(20, 22));
}
)RUK"}},
     N(42)},

    {"MissingPluginRaisesEventFour",
     {{"main.src", R"RUK(
module m = LoadModule("NoSuchPlugIn");
function int StartUp() {
    Debug(1);
}
)RUK"}},
     "EXCEPTION(4,0)\n",
     1},

    {"WaitExceptSleepsUntilAnEvent",
     {{"main.src", R"RUK(
module m = LoadModule("E2eProbe");
prototype int m.RaiseWhenWaiting(int, int);
function int OnEvent(int code, int argument) {
    Debug(code);
    Debug(argument);
}
function int StartUp() {
    RegistExcept(77, OnEvent);
    m.RaiseWhenWaiting(77, 9);
    WaitExcept();
    DebugStr("woke");
}
)RUK"}},
     N(77) + N(9) + "woke"},

    {"PluginEventWithHandler",
     {{"main.src", R"RUK(
module m = LoadModule("E2eProbe");
prototype int m.Raise(int, int);
function int OnEvent(int code, int argument) {
    Debug(argument);
}
function int StartUp() {
    RegistExcept(-3, OnEvent);
    m.Raise(-3, 12);
    m.Raise(-4, 13);
    DebugStr("end");
}
)RUK"}},
     N(12) + "end"},
};

class RunCaseTest : public ::testing::TestWithParam<RunCase> {};

TEST_P(RunCaseTest, LeavesItsLogAndExitCode) {
  const RunCase& c = GetParam();
  TempDir dir;
  RunResult r = RunProject(dir, c.files);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.exitCode, c.exitCode) << r.stderrText;
  EXPECT_EQ(dir.Read("Log.txt"), c.log) << r.stderrText;
}

INSTANTIATE_TEST_SUITE_P(Projects, RunCaseTest, ::testing::ValuesIn(kRunCases),
                         [](const auto& info) { return std::string(info.param.name); });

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
