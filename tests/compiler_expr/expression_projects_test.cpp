// Small projects run by the real rukrun, one per expression form: what the
// compiled expressions compute (Log.txt through Debug and DebugStr, kept in
// cases/), and the messages each faulty expression is reported with.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/compiler_e2e/e2e_support.h"
#include "tests/support/script_cases.h"

namespace ruk::test {
namespace {

// One source file: `top` followed by a StartUp whose body is `body`.
ProjectFiles Program(const std::string& top, const std::string& body) {
  // The parts are joined unchanged, so top and body bring their own line ends.
  return {{"main.src", top + "function int StartUp() {\n" + body + "}\n"}};
}

// The projects under cases/, one per expression form: each directory holds
// a project and the Log.txt it must leave (expected.log). They compile
// without a message and end with exit code 0.
class ExpressionRunTest : public ::testing::TestWithParam<ScriptCase> {};

// Copies the project into a fresh temporary directory and runs it there, so the log it writes
// stays out of the source tree and cannot mix with that of another case.
TEST_P(ExpressionRunTest, LeavesItsLog) {
  const ScriptCase& c = GetParam();
  TempDir dir;
  const std::string project = CopyScriptCase(c, dir);
  const RunResult r = RunToolWithEnvironment(kTestRukrun, {dir.File(project)}, dir.path(), kEveryReportedMessage);
  ExpectScriptCaseResult(c, dir, r);
  // Comparing with an empty list, rather than checking a count, makes a failure print the
  // unexpected messages themselves.
  EXPECT_EQ(ErrorMessages(r.stderrText), std::vector<std::string>{});
}

// The cases come from a search of the source tree, so a project added under cases/ needs no entry
// here.
INSTANTIATE_TEST_SUITE_P(Projects, ExpressionRunTest,
                         ::testing::ValuesIn(FindScriptCases(RUK_SOURCE_DIR "/tests/compiler_expr/cases")),
                         ScriptCaseName);

// ---- Faulty expressions ------------------------------------------------------------

// The messages an expression reports come first, in this order; what the
// statement or declaration around it reports afterwards is its own affair
// (its recovery is tested with the statements). The summary counts all.
struct ErrorCase {
  // Becomes the last part of the gtest test name, so it must be unique in the table and made of
  // letters and digits only.
  const char* name;
  ProjectFiles files;
  std::vector<std::string> messages;
};

// Shared by all faulty projects: one variable of each kind, a module with the single member
// GetLength, and functions with int, string and void results. The names zz and Nope must stay
// undeclared, because the cases use them as unknown words.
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
// For faults in declarations outside a function, such as const and module initialisers. StartUp
// stays empty, so that it adds no faulty expression of its own.
ProjectFiles FaultyTop(const std::string& top) {
  return {{"main.src", std::string(kDecls) + top + "function int StartUp() {\n}\n"}};
}

// Has to be defined before kErrorCases: both are initialised at run time, in the order they stand
// in the file, and the table copies this string.
const std::string kNoParen = "')' が見つからない";

// The code around an expression decides which compiler sees it: Debug and x = take a numeric
// expression, DebugStr and str = a string, h = a handle, m = a module, and const declarations are
// evaluated while compiling. Messages are compared as whole texts, so a changed word in one breaks
// its cases.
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
       // Each round leaves a left operand and a + waiting for the parenthesis to close; two rounds
       // would give 1 + (1 + (1)). With 70 rounds, 71 values are pending at the innermost 1. That
       // reports the expression as too complex, while the 300 signs of the next case, which have
       // no left operands, reach the nesting limit instead.
       for (int i = 0; i < 70; ++i) s += "1 + (";
       // The parentheses are balanced, so a missing one cannot be the cause of the message.
       return s + "1" + std::string(70, ')');
     }() + ";\n"),
     {"定数式が複雑すぎる"}},
    {"ConstantNestedTooDeeply", FaultyTop("const C = " + std::string(300, '-') + "1;\n"), {"式の入れ子が深すぎる"}},
};

// Runs each case as a complete project, so its messages pass through the real statement and
// declaration parsers, unlike the snippets of ExpressionFixture.
class ExpressionErrorTest : public ::testing::TestWithParam<ErrorCase> {};

// Checks three things together: the tool ends by itself with the compile error code, the expected
// messages come first and in order, and the log holds the matching summary.
TEST_P(ExpressionErrorTest, ReportsItsMessagesAndTheSummary) {
  const ErrorCase& c = GetParam();
  TempDir dir;
  const RunResult r = RunProject(dir, c.files);
  // Separates a crash from an orderly refusal, which matters most for the deeply nested cases.
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.exitCode, 3);  // compile errors: nothing ran
  const std::vector<std::string> printed = ErrorMessages(r.stderrText);
  // Must be an ASSERT: with fewer messages than expected, the range built next would run past the
  // end of printed.
  ASSERT_GE(printed.size(), c.messages.size()) << r.stderrText;
  // Only the leading messages are compared. If a case lists one message and three are printed, the
  // other two are ignored here but still count in the summary below.
  EXPECT_EQ(std::vector<std::string>(printed.begin(), printed.begin() + static_cast<long>(c.messages.size())),
            c.messages)
      << r.stderrText;
  // The count comes from what was printed, not from the table, since recovery after the expression
  // may add messages that the case does not list.
  EXPECT_EQ(dir.Read("Log.txt"), Summary(static_cast<int>(printed.size())));
}

// Names each test after its case instead of its index, so adding a case in the middle does not
// rename those after it.
INSTANTIATE_TEST_SUITE_P(Projects, ExpressionErrorTest, ::testing::ValuesIn(kErrorCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ruk::test
