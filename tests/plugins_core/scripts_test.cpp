// RUK projects that use the String, Math, Array and Assoc plug-ins,
// compiled and run by the real rukrun with the real plug-in files; Log.txt
// is compared whole.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/run_rukrun.h"

namespace ruk::test {
namespace {

const char kString[] = R"RUK(module s = LoadModule("String");
prototype string s.Middle(string, int, int);
prototype int s.GetLength(string);
prototype string s.ToUpper(string);
prototype string s.ToLower(string);
prototype int s.Ascii(string, int);
prototype string s.Char(int);
prototype int s.StrToNum(string);
prototype string s.NumToStr(int);
prototype string s.NumToHexStr(int);
prototype bool s.Comp(string, string);
prototype int s.Find(string, string, bool, int);
)RUK";

const char kMath[] = R"RUK(module m = LoadModule("Math");
prototype int m.SetShift(int);
prototype int m.GetShift();
prototype int m.Sin(int);
prototype int m.Cos(int);
prototype int m.Tan(int);
prototype int m.Atan(int);
prototype int m.Atan2(uint, uint);
prototype int m.RandSeed(int);
prototype int m.Rand(uint);
)RUK";

const char kArray[] = R"RUK(module a = LoadModule("Array");
prototype handle a.Create();
prototype int a.Delete(handle);
prototype int a.Set(handle, int, int);
prototype int a.SetString(handle, int, string);
prototype int a.SetHandle(handle, int, handle);
prototype int a.SetModule(handle, int, module);
prototype int a.Get(handle, int);
prototype string a.GetString(handle, int);
prototype handle a.GetHandle(handle, int);
prototype int a.GetModule(handle, int);
prototype int a.DeleteValue(handle, int);
prototype bool a.IsFound(handle, int);
prototype int a.GetType(handle, int);
)RUK";

const char kAssoc[] = R"RUK(module h = LoadModule("Assoc");
prototype handle h.Create();
prototype int h.Delete(handle);
prototype int h.Set(handle, string, int);
prototype int h.SetString(handle, string, string);
prototype int h.SetHandle(handle, string, handle);
prototype int h.Get(handle, string);
prototype string h.GetString(handle, string);
prototype handle h.GetHandle(handle, string);
prototype int h.DeleteValue(handle, string);
prototype bool h.IsFound(handle, string);
prototype int h.GetType(handle, string);
)RUK";

// A second view of Array whose table argument is a plain number, to hand
// the plug-in words that never were tables.
const char kForgedArray[] = R"RUK(module fa = LoadModule("Array");
prototype int fa.Set(int, int, int);
prototype int fa.Get(int, int);
prototype int fa.GetType(int, int);
prototype int fa.Delete(int);
prototype string fa.GetString(int, int);
)RUK";

std::string D(int32_t v) {
  char line[40];
  std::snprintf(line, sizeof line, "0x%08X (%d)\n", static_cast<uint32_t>(v), v);
  return line;
}

struct ScriptCase {
  const char* name;
  std::string source;
  std::string log;
  int exitCode = 0;
};

void PrintTo(const ScriptCase& c, std::ostream* os) { *os << c.name; }

class PluginScripts : public ::testing::TestWithParam<ScriptCase> {};

TEST_P(PluginScripts, LogMatches) {
  const ScriptCase& c = GetParam();
  TempDir dir;
  dir.Write("main.IN", "main.src\n");
  dir.Write("main.src", c.source);
  const RunResult run = RunTool("rukrun", {dir.File("main.IN")}, dir.path());
  EXPECT_EQ(run.exitCode, c.exitCode) << run.stderrText;
  EXPECT_EQ(dir.Read("Log.txt"), c.log);
}

std::vector<ScriptCase> StringCases() {
  return {
      {"StringMiddleAndLength", std::string(kString) + R"RUK(
function int StartUp() {
    string t;
    t = "hello";
    DebugStr("[" s.Middle(t, 2, 0) "][" s.Middle(t, 2, 100) "][" s.Middle(t, 5, 1) "]");
    DebugStr("[" s.Middle(t, 6, 1) "][" s.Middle(t, -1, 1) "][" s.Middle(t, 2, -1) "]\n");
    Debug(s.GetLength(t));
    Debug(s.GetLength(""));
    Debug(s.Ascii(t, 0));
    Debug(s.Ascii(t, 5));
    Debug(s.Ascii("\xff", 0));
    Debug(s.GetLength(s.Char(0)));
}
)RUK",
       "[llo][llo][][][][llo]\n" + D(5) + D(0) + D(104) + D(0) + D(255) + D(1)},

      {"StringCaseAndNumbers", std::string(kString) + R"RUK(
function int StartUp() {
    DebugStr(s.ToUpper("abc-XYZ") " " s.ToLower("abc-XYZ") " " s.Char(65) "\n");
    DebugStr(s.NumToStr(-5) " " s.NumToHexStr(255) " " s.NumToHexStr(-1) " " s.NumToHexStr(0) "\n");
    Debug(s.StrToNum("0x1F"));
    Debug(s.StrToNum("010"));
    Debug(s.StrToNum("-12abc"));
    Debug(s.StrToNum("abc"));
    Debug(s.StrToNum(""));
}
)RUK",
       "ABC-XYZ abc-xyz A\n-5 FF FFFFFFFF 0\n" + D(31) + D(8) + D(-12) + D(0) + D(0)},

      {"StringCompareAndFind", std::string(kString) + R"RUK(
function int StartUp() {
    string t;
    t = "xabcx";
    Debug(s.Comp("", ""));
    Debug(s.Comp("ab", "ab"));
    Debug(s.Comp("ab", "aB"));
    Debug(s.Find(t, "ABC", true, 0));
    DebugStr(t "\n");
    Debug(s.Find(t, "ABC", false, 0));
    Debug(s.Find(t, "", false, 99));
    Debug(s.Find(t, "x", false, 99));
    Debug(s.Find(t, "x", false, 1));
    Debug(s.Find(t, "cxx", false, 0));
}
)RUK",
       D(1) + D(1) + D(0) + D(1) + "xabcx\n" + D(-1) + D(5) + D(-1) + D(4) + D(-1)},
  };
}

std::vector<ScriptCase> MathCases() {
  return {
      {"MathFixedPoint", std::string(kMath) + R"RUK(
function int StartUp() {
    Debug(m.Cos(0));
    Debug(m.Cos(3));
    Debug(m.Atan(1));
    m.SetShift(40);
    Debug(m.GetShift());
    m.SetShift(16);
    Debug(m.Cos(0));
    Debug(m.Sin(102944));
    Debug(m.Atan2(65536, 65536));
    Debug(m.Atan2(1, 0));
}
)RUK",
       D(1) + D(0) + D(0) + D(31) + D(65536) + D(65535) + D(51471) + D(0)},

      {"MathRandom", std::string(kMath) + R"RUK(
function int StartUp() {
    Debug(m.Rand(100));
    m.RandSeed(1);
    Debug(m.Rand(0));
    Debug(m.Rand(100));
}
)RUK",
       D(57) + D(0) + D(57)},
  };
}

std::vector<ScriptCase> TableCases() {
  return {
      {"ArrayValuesAndTypes", std::string(kArray) + R"RUK(
function int StartUp() {
    handle t, u;
    string v;
    t = a.Create();
    u = a.Create();
    a.Set(t, 0, 10);
    a.Set(t, 16, 11);
    a.Set(t, -16, 12);
    Debug(a.Get(t, 0) + a.Get(t, 16) + a.Get(t, -16));
    v = "text";
    a.SetString(t, 16, v);
    v = "changed";
    DebugStr(a.GetString(t, 16) "\n");
    Debug(a.GetType(t, 16));
    Debug(a.Get(t, 16));
    a.SetHandle(t, 1, u);
    a.Set(u, 5, 99);
    Debug(a.Get(a.GetHandle(t, 1), 5));
    a.SetModule(t, 2, a);
    Debug(a.GetType(t, 2));
    Debug(a.GetModule(t, 2) != 0);
    a.DeleteValue(t, 0);
    Debug(a.IsFound(t, 0));
    Debug(a.GetType(t, 0));
    a.Delete(t);
    a.Delete(u);
}
)RUK",
       D(33) + "text\n" + D(1) + D(0) + D(99) + D(3) + D(1) + D(0) + D(-1)},

      {"AssocKeys", std::string(kAssoc) + R"RUK(
function int StartUp() {
    handle t;
    t = h.Create();
    h.Set(t, "ab", 1);
    h.Set(t, "ba", 2);
    h.Set(t, "Key", 3);
    h.Set(t, "key", 4);
    h.Set(t, "12345678x", 5);
    h.Set(t, "12345678y", 6);
    Debug(h.Get(t, "ab") * 100000 + h.Get(t, "ba") * 10000 + h.Get(t, "Key") * 1000 + h.Get(t, "key") * 100 + h.Get(t, "12345678x") * 10 + h.Get(t, "12345678y"));
    h.SetString(t, "ab", "now a string");
    Debug(h.GetType(t, "ab"));
    Debug(h.Get(t, "ab"));
    DebugStr(h.GetString(t, "ab") "|" h.GetString(t, "ba") "|\n");
    Debug(h.GetType(t, "missing"));
    h.Delete(t);
}
)RUK",
       D(123456) + D(1) + D(0) + "now a string||\n" + D(-1)},

      {"InvalidTablesDoNothing", std::string(kArray) + kAssoc + kForgedArray + R"RUK(
function int StartUp() {
    handle t, x, dead;
    t = a.Create();
    x = h.Create();
    a.Set(t, 1, 7);
    dead = a.Create();
    a.Delete(dead);
    # a stale handle, a foreign handle, hNull, and plain numbers
    a.Set(dead, 1, 5);
    Debug(a.Get(dead, 1));
    Debug(a.GetType(dead, 1));
    Debug(a.GetType(x, 1));
    Debug(h.GetType(t, "1"));
    h.Set(t, "1", 5);
    Debug(a.Get(hNull, 1));
    Debug(fa.Get(12345678, 1));
    Debug(fa.Get(1, 1));
    Debug(fa.GetType(-2, 1));
    fa.Set(305419896, 1, 5);
    fa.Delete(305419896);
    DebugStr("[" fa.GetString(4096, 1) "]\n");
    Debug(a.Get(t, 1));
    Debug(h.GetType(x, "1"));
    a.Delete(t);
    h.Delete(x);
    a.Delete(t);
}
)RUK",
       D(0) + D(0) + D(0) + D(0) + D(0) + D(0) + D(0) + D(0) + "[]\n" + D(7) + D(-1)},

      {"ManyKeys", std::string(kArray) + kAssoc + kString + R"RUK(
function int StartUp() {
    handle t, w;
    int i, sum;
    t = a.Create();
    for (i = 0; i < 100000; i = i + 1) {
        a.Set(t, i * 4096, i);
    }
    sum = 0;
    for (i = 0; i < 100000; i = i + 2) {
        a.DeleteValue(t, i * 4096);
    }
    for (i = 0; i < 100000; i = i + 1) {
        sum = sum + a.Get(t, i * 4096);
    }
    Debug(sum);
    w = h.Create();
    for (i = 0; i < 20000; i = i + 1) {
        h.Set(w, "w" s.NumToStr(i % 5000), h.Get(w, "w" s.NumToStr(i % 5000)) + 1);
    }
    Debug(h.Get(w, "w4999"));
    a.Delete(t);
    h.Delete(w);
}
)RUK",
       D(static_cast<int32_t>(2500000000u)) + D(4)},

      {"MissingFunctionRaisesNotFound", std::string(kString) + R"RUK(
prototype int s.NoSuchFunction(int);
function int OnEvent(int code, int argument) {
    Debug(code);
}
function int StartUp() {
    int r;
    RegistExcept(4, OnEvent);
    r = s.NoSuchFunction(1);
    Debug(r);
    DebugStr("after\n");
}
)RUK",
       D(4) + D(0) + "after\n"},
  };
}

INSTANTIATE_TEST_SUITE_P(String, PluginScripts, ::testing::ValuesIn(StringCases()),
                         [](const auto& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(Math, PluginScripts, ::testing::ValuesIn(MathCases()),
                         [](const auto& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(Tables, PluginScripts, ::testing::ValuesIn(TableCases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ruk::test
