// Small projects run by the real rukrun, one per expression form: what the
// compiled expressions compute (Log.txt through Debug and DebugStr), and the
// messages each faulty expression is reported with.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/compiler_e2e/e2e_support.h"

namespace ruk::test {
namespace {

std::string N(int32_t v) { return DebugLine(v); }

// One source file: `top` followed by a StartUp whose body is `body`.
ProjectFiles Program(const std::string& top, const std::string& body) {
  return {{"main.src", top + "function int StartUp() {\n" + body + "}\n"}};
}

constexpr char kStringModule[] = R"RUK(
module s = LoadModule("String");
prototype int s.GetLength(string);
prototype string s.NumToStr(int);
prototype string s.ToUpper(string);
)RUK";

constexpr char kHelpers[] = R"RUK(
function int add(int a, int b) { return a + b; }
function int sub(int a, int b) { return a - b; }
function int side(int v) { Debug(v); return v; }
function string twice(string a) { return a a; }
function string tag(int n, string a, int k, string b) { return "<" a "|" b ">"; }
function int count(int a, int b, int c) { return a * 100 + b * 10 + c; }
function void nothing() { }
)RUK";

struct RunCase {
  const char* name;
  ProjectFiles files;
  std::string log;
};

const RunCase kRunCases[] = {
    {"LadderAndAssociativity",
     Program("", R"RUK(
    Debug(100 - 10 - 1);
    Debug(2 + 3 * 4 - 6 / 2);
    Debug(7 % 4 * 3);
    Debug(1 << 2 + 1);
    Debug(1 | 6 & 3);
    Debug(5 ^ 1 | 8);
    Debug(1 == 2 <= 0);
    Debug(3 == 2 < 3);
    Debug(4 >= 5 != 1);
    Debug(1 || 0 && 0);
)RUK"),
     N(89) + N(11) + N(9) + N(8) + N(3) + N(12) + N(1) + N(0) + N(1) + N(1)},

    {"UnaryOperators",
     Program("int x = 5;\n", R"RUK(
    Debug(-x * 2);
    Debug(--x);
    Debug(-!x);
    Debug(!!x);
    Debug(~-1);
    Debug(-~0);
    Debug(+x);
    Debug(!x && 1);
)RUK"),
     N(-10) + N(5) + N(0) + N(1) + N(0) + N(1) + N(5) + N(0)},

    {"ParenthesesNest",
     Program("", "    Debug(" + std::string(100, '(') + "6" + std::string(100, ')') + " * (1 + 1));\n"
                 "    Debug(((1 | 2) ^ (4 & 5)) << (1));\n"),
     N(12) + N(14)},

    {"ComparisonsAtRunTimeGiveOne",
     Program("", "    Debug(2 < 3);\n    Debug(3 <= 3);\n    Debug(2 == 2);\n    Debug(2 != 2);\n"),
     N(1) + N(1) + N(1) + N(0)},

    {"LogicalOperatorsEvaluateBothSides",
     Program(kHelpers, "    Debug(0 && side(99));\n    Debug(1 || side(98));\n"),
     N(99) + N(0) + N(98) + N(1)},

    {"UnsignedValuesUseSignedInstructions",
     Program("uint u = 0xFFFFFFFF;\n", "    Debug(u / 2);\n    Debug(u > 1);\n    Debug(u >> 4);\n    Debug(u * u);\n"),
     N(0) + N(0) + N(-1) + N(1)},

    {"VariablesOfEveryScope",
     Program(kHelpers + std::string(R"RUK(
int g = 7;
bool gb = 5;
function int frame(int p, bool q, int r) {
    int l;
    bool lb;
    l = p * 10 + r;
    lb = 9;
    return l + q + lb + g + gb;
}
)RUK"),
             "    Debug(frame(1, 1, 2));\n    Debug(gb);\n    Debug(sub(10, 3));\n"),
     N(12 + 1 + 1 + 7 + 5) + N(5) + N(7)},

    {"ConstantsAreImmediates",
     Program(R"RUK(
const A = 2 < 3;
const B = A * 5;
const C = !0 + (1 == 1);
const D = 1 << 32;
const E = -1 >> 40;
const F = 0x7FFFFFFF + 1;
const bool T = 5;
const L = __LINE__;
)RUK",
             "    Debug(A);\n    Debug(B);\n    Debug(C);\n    Debug(D);\n    Debug(E);\n    Debug(F);\n"
             "    Debug(T);\n    Debug(L);\n"),
     N(-1) + N(-5) + N(0) + N(0) + N(-1) + N(INT32_MIN) + N(5) + N(8)},

    {"LineCountsListingLines",
     Program("", "    Debug(__LINE__);\n    Debug(__LINE__ + 0);\n\n\n    Debug(__LINE__);\n"),
     N(2) + N(3) + N(4)},

    {"CallsAndOmittedArguments",
     Program(kHelpers, R"RUK(
    Debug(add(add(1, 2), sub(10, 4)));
    Debug(count(1, 2, 3));
    Debug(count(1, 2));
    Debug(count(1));
    DebugStr(tag(1, "a", 2, "b") "\n");
    DebugStr(tag(1, "a") "\n");
    DebugStr(tag(1) "\n");
)RUK"),
     N(9) + N(123) + N(120) + N(100) + "<a|b>\n<a|>\n<|>\n"},

    {"StringTerms",
     Program(kHelpers + std::string("const string S = \"lit\";\nstring g;\n"), R"RUK(
    string l;
    g = "G";
    l = "a" S g;
    DebugStr(l "\n");
    DebugStr(twice(l) "-" twice("") twice("x") "\n");
    DebugStr(S S "\n");
    l = l l;
    DebugStr(l "\n");
    DebugStr('single' "\n");
)RUK"),
     "alitG\nalitGalitG-xx\nlitlit\nalitGalitG\nsingle\n"},

    {"PlugInCallsInEveryExpression",
     Program(kStringModule, R"RUK(
    string t;
    Debug(s.GetLength("hello") * 2);
    t = s.ToUpper("ab") s.NumToStr(42);
    DebugStr(t "\n");
    DebugStr(s.NumToStr(s.GetLength(t "xyz")) "\n");
    DebugStr("GetLength\n");
)RUK"),
     N(10) + "AB42\n7\nGetLength\n"},

    {"ModuleParameterUsesItsOwnLoad",
     {{"main.src", std::string(kStringModule) + R"RUK(
module pm;
prototype int pm.GetLength(string);
function int len(int pad, module pm, string text) {
    return pm.GetLength(text) + pad;
}
function int StartUp() {
    Debug(len(100, s, "four"));
}
)RUK"}},
     N(104)},

    {"ModuleExpressions",
     {{"main.src", R"RUK(
module a;
module b;
prototype string b.NumToStr(int);
prototype int a.GetLength(string);
function int StartUp() {
    string part;
    part = "ing";
    a = LoadModule("Str" part);
    b = a;
    Debug(a.GetLength("12345"));
    DebugStr(b.NumToStr(77) "\n");
    UnloadModule(a);
}
)RUK"}},
     N(5) + "77\n"},

    {"HandleExpressions",
     {{"main.src", R"RUK(
module a = LoadModule("Array");
prototype handle a.Create();
prototype int a.Delete(handle);
prototype int a.Set(handle, int, int);
prototype int a.Get(handle, int);
prototype handle a.GetHandle(handle, int);
prototype int a.SetHandle(handle, int, handle);
handle g;
function handle make() { return a.Create(); }
function int read(handle t, int i) { return a.Get(t, i); }
function int StartUp() {
    handle t;
    handle u;
    t = make();
    g = t;
    a.Set(g, 3, 33);
    Debug(read(t, 3));
    u = hNull;
    Debug(read(u, 3));
    a.SetHandle(t, 1, t);
    u = a.GetHandle(t, 1);
    Debug(a.Get(u, 3));
    Debug(read(hNull, 3));
    a.Delete(t);
}
)RUK"}},
     N(33) + N(0) + N(33) + N(0)},
};

class ExpressionRunTest : public ::testing::TestWithParam<RunCase> {};

TEST_P(ExpressionRunTest, LeavesItsLog) {
  const RunCase& c = GetParam();
  TempDir dir;
  const RunResult r = RunProject(dir, c.files);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.exitCode, 0) << r.stderrText;
  EXPECT_EQ(ErrorMessages(r.stderrText), std::vector<std::string>{});
  EXPECT_EQ(dir.Read("Log.txt"), c.log) << r.stderrText;
}

INSTANTIATE_TEST_SUITE_P(Projects, ExpressionRunTest, ::testing::ValuesIn(kRunCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Faulty expressions ------------------------------------------------------------

// The messages an expression reports come first, in this order; what the
// statement or declaration around it reports afterwards is its own affair
// (its recovery is tested with the statements). The summary counts all.
struct ErrorCase {
  const char* name;
  ProjectFiles files;
  std::vector<std::string> messages;
};

constexpr char kDecls[] = R"RUK(
int x;
string str;
handle h;
module m = LoadModule("String");
prototype int m.GetLength(string);
function int add(int a, int b) { return a + b; }
function string text() { return "t"; }
function void nothing() { }
)RUK";

ProjectFiles Faulty(const std::string& body) { return Program(kDecls, body); }
ProjectFiles FaultyTop(const std::string& top) {
  return {{"main.src", std::string(kDecls) + top + "function int StartUp() {\n}\n"}};
}

const std::string kNoParen = "')' が見つからない";

const ErrorCase kErrorCases[] = {
    // Numeric expressions.
    {"UnknownWord", Faulty("    Debug(zz + 1);\n"), {"未知の単語 'zz'"}},
    {"TypeNameAsValue", Faulty("    Debug(int);\n"), {"未知の単語 'int'"}},
    {"ModuleInNumber", Faulty("    Debug(m + 1);\n"), {"計算対象に出来ない変数 'm' が式中に存在"}},
    {"HandleInNumber", Faulty("    x = h;\n"), {"計算対象に出来ない変数 'h' が式中に存在"}},
    {"DotAfterNumber", Faulty("    Debug(x.f);\n"),
     {"モジュール変数でない変数に . 指定がある", kNoParen, "';' が見つからない"}},
    {"UnknownMemberInNumber", Faulty("    Debug(m.Nope(1) + 2);\n"), {"不明な関数名"}},
    {"StringResultInNumber", Faulty("    Debug(text());\n"), {"数式内に文字列を返す関数呼び出しがある"}},
    {"VoidResultInNumber", Faulty("    Debug(nothing());\n"), {"返値を持たない関数呼び出しが式中に存在"}},
    {"MissingLeftOperand", Faulty("    Debug(* 3);\n"), {"２項演算子の前に数値が無い"}},
    {"EmptyParentheses", Faulty("    Debug(());\n"), {"式に数値が無い"}},
    {"LogicalOperatorInParentheses", Faulty("    x = (1 && 0);\n"), {kNoParen, "';' が見つからない"}},
    {"MissingArgument", Faulty("    Debug(add());\n"), {"式に数値が無い"}},
    {"TooManyArguments", Faulty("    Debug(add(1, 2, 3));\n"), {kNoParen}},
    {"CallWithoutParenthesis", Faulty("    x = add;\n"), {"'(' が見つからない", "式に数値が無い", kNoParen}},
    {"NestedTooDeeply", Faulty("    Debug(" + std::string(300, '(') + "1" + std::string(300, ')') + ");\n"),
     {"式の入れ子が深すぎる"}},
    // String expressions.
    {"UnknownWordInString", Faulty("    DebugStr(zz);\n"), {"未知の単語 'zz'", kNoParen}},
    {"TypeNameInString", Faulty("    DebugStr(int);\n"), {"文字列式に不正な単語がある 'int'", kNoParen}},
    {"NumberFunctionInString", Faulty("    str = add(1, 2);\n"),
     {"文字列式に返値が文字列でない関数がある 'add'", "文字列式に不正な単語がある"}},
    {"NumberVariableInString", Faulty("    DebugStr(\"a\" x);\n"), {"文字列式に文字列変数でない変数がある 'x'"}},
    {"DotAfterStringTerm", Faulty("    DebugStr(x.f);\n"),
     {"モジュール変数でない変数に . 指定がある", kNoParen, "';' が見つからない"}},
    {"UnknownMemberInString", Faulty("    DebugStr(m.Nope());\n"), {"不明な関数名", kNoParen}},
    {"NumberMemberInString", Faulty("    DebugStr(m.GetLength(\"a\"));\n"), {"文字列式に文字列を返さない関数がある"}},
    // Handle expressions.
    {"UnknownWordInHandle", Faulty("    h = zz;\n"), {"未知の単語 'zz'"}},
    {"NumberFunctionInHandle", Faulty("    h = add(1, 2);\n"),
     {"ハンドル式に返値がハンドルでない関数がある 'add'", "ハンドル代入式に不正な単語がある"}},
    {"NumberVariableInHandle", Faulty("    h = x;\n"), {"ハンドル式に返値がハンドルでない関数がある 'x'"}},
    {"TypeNameInHandle", Faulty("    h = int;\n"), {"不正な単語"}},
    {"NumberInHandle", Faulty("    h = 5;\n"), {"不正な単語"}},
    {"NumberMemberInHandle", Faulty("    h = m.GetLength(\"a\");\n"), {"ハンドル式に返値がハンドルでない関数がある"}},
    {"UnknownMemberInHandle", Faulty("    h = m.Nope();\n"),
     {"未定義のメンバを指定している", "ハンドル代入式に不正な単語がある"}},
    // Module expressions.
    {"UnknownWordAsModule", Faulty("    m = zz;\n"), {"不正な単語", "モジュール代入式に不正な単語がある"}},
    {"NumberVariableAsModule", Faulty("    m = x;\n"), {"モジュール式にモジュール変数でない単語がある 'x'"}},
    {"FunctionAsModule", Faulty("    m = add;\n"), {"モジュール式にモジュール変数でない単語がある 'add'"}},
    {"InitializerNotLoadModule", FaultyTop("module m2 = m;\n"),
     {"モジュール変数の初期値が LoadModule( プラグイン名 ) でない"}},
    {"InitializerWithoutLiteral", FaultyTop("module m2 = LoadModule(str);\n"),
     {"プラグイン名が見つからない", kNoParen}},
    // Constant expressions.
    {"ConstantComparisonOfVariable", FaultyTop("const C = x < 1;\n"), {"コンパイル時に評価出来ない値 'x'"}},
    {"ConstantOfFunction", FaultyTop("const C = add;\n"), {"コンパイル時に評価出来ない値 'add'"}},
    {"ConstantUnknownWord", FaultyTop("const C = zz;\n"), {"未知の単語 'zz'"}},
    {"ConstantStringUsedAsNumber", FaultyTop("const string S = \"a\";\nconst C = S + 1;\n"),
     {"計算対象に出来ない変数 'S' が式中に存在"}},
    {"ConstantMissingRightOperand", FaultyTop("const C = 1 +;\n"), {"式が不正"}},
    {"ConstantModuloByZero", FaultyTop("const C = 7 % 0;\n"), {"0 除算"}},
    {"ConstantLogicalOperatorInParentheses", FaultyTop("const C = (1 || 0);\n"),
     {kNoParen, "';' が見つからない", "不正な private 宣言"}},
    {"ConstantStackOverflow",
     FaultyTop("const C = " + [] {
       std::string s;
       for (int i = 0; i < 70; ++i) s += "1 + (";
       return s + "1" + std::string(70, ')');
     }() + ";\n"),
     {"定数式が複雑すぎる"}},
    {"ConstantNestedTooDeeply", FaultyTop("const C = " + std::string(300, '-') + "1;\n"), {"式の入れ子が深すぎる"}},
};

class ExpressionErrorTest : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ExpressionErrorTest, ReportsItsMessagesAndTheSummary) {
  const ErrorCase& c = GetParam();
  TempDir dir;
  const RunResult r = RunProject(dir, c.files);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.exitCode, 3);  // compile errors: nothing ran
  const std::vector<std::string> printed = ErrorMessages(r.stderrText);
  ASSERT_GE(printed.size(), c.messages.size()) << r.stderrText;
  EXPECT_EQ(std::vector<std::string>(printed.begin(), printed.begin() + static_cast<long>(c.messages.size())),
            c.messages)
      << r.stderrText;
  EXPECT_EQ(dir.Read("Log.txt"), Summary(static_cast<int>(printed.size())));
}

INSTANTIATE_TEST_SUITE_P(Projects, ExpressionErrorTest, ::testing::ValuesIn(kErrorCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ruk::test
