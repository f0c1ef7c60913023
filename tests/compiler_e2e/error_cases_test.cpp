// Projects with compile errors, run by the real rukrun: each case gives the
// messages printed on stderr, in order, and Log.txt must hold the summary
// line with their number. The cases include the follow-up messages that the
// compiler's local recovery produces.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/compiler_e2e/e2e_support.h"

namespace ruk::test {
namespace {

constexpr char kStartUp[] = "function int StartUp() {\n}\n";

// One project and the outcome it must have. An empty message list means that the project has to
// compile and run.
struct ErrorCase {
  // Becomes the last part of the test's name, so it must be unique in the table and hold only
  // letters, digits and underscores.
  const char* name;
  ProjectFiles files;
  // Only the text after ": error: "; file, line and column are not compared here. Order and
  // repeats count.
  std::vector<std::string> messages;
};

// A project of one source file: `top` followed by a StartUp whose body is `body`.
ProjectFiles Body(const std::string& top, const std::string& body) {
  return {{"main.src", top + "function int StartUp() {\n" + body + "}\n"}};
}

// A project whose file ends with `tail` (so that the recovery after an early
// stop meets the end of the file).
ProjectFiles Tail(const std::string& tail) { return {{"main.src", kStartUp + tail}}; }

// ManyParameters(3) gives "int a0, int a1, int a2". The numbered names keep the
// duplicate-parameter message out of cases that are about the number of parameters.
std::string ManyParameters(int n) {
  std::string list;
  for (int i = 0; i < n; ++i) list += (i ? ", int a" : "int a") + std::to_string(i);
  return list;
}

// The most frequent follow-up message. It must stay above kErrorCases: both are initialised at run
// time in the order of their definitions, and the table copies this string.
const std::string kSemicolon = "';' が見つからない";

// Builds the opening and closing lines separately, so that the blocks lie inside each other
// instead of one after another. NestedBlocks(2) gives two "if (0) {" lines followed by two "}"
// lines; the braces balance at every depth, so the nesting itself is the only thing that can be
// reported.
std::string NestedBlocks(int depth) {
  std::string open, close;
  for (int i = 0; i < depth; ++i) {
    open += "if (0) {\n";
    close += "}\n";
  }
  return open + close;
}

// inc0.src includes inc1.src, which includes inc2.src, ...
ProjectFiles IncludeChain(int files) {
  // main.src includes inc0.src in any case, so `files` must be at least 1; with 0 the include
  // would name a file that is not in the project.
  ProjectFiles project{{"main.src", std::string("include(\"inc0.src\");\n") + kStartUp}};
  for (int i = 0; i < files; ++i) {
    // The last file is empty, which ends the chain. IncludeChain(2) gives main.src, inc0.src
    // including inc1.src, and an empty inc1.src.
    std::string next = i + 1 < files ? "include(\"inc" + std::to_string(i + 1) + ".src\");\n" : "";
    project.push_back({"inc" + std::to_string(i) + ".src", next});
  }
  return project;
}

// Each entry lists all messages of its project, follow-ups included, so a change in the compiler's
// recovery shows up here even if the first message stays the same. Limits are tested from both
// sides: 64 and 65 parameters, 250 and 300 nested blocks, include chains of 60 and 70 files. In
// the chain of 70, main.src and inc0.src to inc62.src make 64 nested files, and inc63.src is the
// one refused. Cases that need several files, their own StartUp or none give their files directly
// instead of using Body or Tail.
const ErrorCase kErrorCases[] = {
    // ---- Declarations ----
    {"InvalidPublic", Tail("public ;\n"), {"不正な public 宣言"}},
    {"InvalidPrivate", Tail("private ;\n"), {"不正な private 宣言"}},
    {"ConstantTypeThatIsNoType", Tail("int v;\nconst v X = 1;\n"), {"不正な変数型名"}},
    {"VoidGlobal", Tail("void v;\n"), {"不正な変数型名", "不正な変数型名", "不正な private 宣言"}},
    {"GlobalDeclaredTwiceInTwoFiles",
     {{"main.IN", "a.src\nb.src\n"}, {"a.src", "int x;\n"}, {"b.src", std::string(kStartUp) + "int x;\n"}},
     {"すでに宣言済みの変数", "不正な変数型名", "不正な private 宣言"}},
    {"StringConstantWithoutLiteral", Tail("const string S = 5;\n"),
     {"文字列があるべきところに文字列以外がある"}},
    {"ModuleConstant", Tail("const module M = 1;\n"), {"定数定義出来ない型名"}},
    {"InitialValueOfString", Tail("string s = \"x\";\n"),
     {"初期値を設定できない変数に対して初期値を設定した", kSemicolon, "不正な private 宣言"}},
    {"MissingVariableName", Tail("int a, ;\n"), {"不正な変数名", "不正な private 宣言"}},
    {"UnknownReturnType", Tail("function foo F() {\n}\n"),
     {"関数の返値型として未定義の型名が指定された"}},
    {"PrototypeWithUnknownReturnType", Tail("prototype bar G();\n"),
     {"関数の返値型として未定義の型名が指定された",
      "関数 'G' はプロトタイプ宣言だけで定義されていない"}},
    {"FunctionNamedLikeAVariable", Tail("int F;\nfunction int F"),
     {"すでに関数以外の名前として宣言済みの名前", "不正な変数型名"}},
    {"PrototypeOnIntVariable", Tail("int v;\nprototype int v"),
     {"すでに関数以外の名前として宣言済みの名前", "不正な変数型名"}},
    {"FunctionDefinedTwice", Tail("function int StartUp"), {"関数の二重定義", "不正な変数型名"}},
    {"ReturnTypeDiffersFromPrototype",
     {{"main.src", "prototype int F();\nfunction int StartUp() {\n    F();\n}\nfunction void F"}},
     {"プロトタイプ宣言と返値型が一致しない", "不正な変数型名",
      "関数 'F' はプロトタイプ宣言だけで定義されていない"}},
    {"StartUpReturningVoid", {{"main.src", "function void StartUp"}},
     {"プロトタイプ宣言と返値型が一致しない", "不正な変数型名", "StartUp が存在しない"}},
    {"UnknownParameterType", Tail("function int F(foo a) {\n}\n"),
     {"関数パラメータに未知の型が使用されている"}},
    {"VoidParameter", Tail("function int F(void v) {\n}\n"),
     {"関数パラメータに void 型は使用できない"}},
    {"DefinitionMissesPrototypeParameters",
     Tail("prototype int F(int, string);\nfunction int F(int a) {\n}\n"),
     {"パラメータがプロトタイプ宣言と一致しない"}},
    {"ParameterWithoutName", Tail("function int F(int) {\n}\n"), {"引数名が未定義"}},
    {"ParameterNamedTwice", Tail("function int F(int a, int a) {\n}\n"),
     {"すでに宣言済みの引数名", "')' が見つからない", "'{' が見つからない", "未知の命令文({)"}},
    {"ParametersWithoutComma", Tail("function int F(int a int b) {\n}\n"),
     {"',' が見つからない", "関数パラメータに未知の型が使用されている", "引数名が未定義"}},
    {"SixtyFiveParameters", Tail("function int F(" + ManyParameters(65) + ") {\n}\n"),
     {"関数パラメータ数が多すぎます", "')' が見つからない", "'{' が見つからない",
      "未知の命令文())", "未知の命令文({)"}},
    {"SixtyFourParametersAreFine", Tail("function int F(" + ManyParameters(64) + ") {\n}\n"), {}},
    {"PrototypeOfDeclaredFunction", Tail("prototype int StartUp"),
     {"宣言済み関数のプロトタイプ宣言", "不正な変数型名"}},
    {"PluginFunctionNameTooLong",
     Tail("module m1234567890123456789012345678901234567890;\n"
          "prototype int m1234567890123456789012345678901234567890.Member7890123456789012345"),
     {"名前が長すぎるため処理できない", "不正な変数型名"}},
    {"PrototypeWithoutDefinition",
     {{"main.src", "prototype int Later(int);\nfunction int StartUp() {\n    Later(1);\n}\n"}},
     {"関数 'Later' はプロトタイプ宣言だけで定義されていない"}},

    // ---- Statements ----
    {"UnknownStatement", Body("", "    5;\n"), {"未知の命令文(5)"}},
    {"ElseWithoutIf", Body("", "    else;\n"), {"未知の命令文(else)"}},
    {"MissingClosingBrace", {{"main.src", "function int StartUp() {\n    Debug(1);\n"}},
     {"'}' が見つからない"}},
    {"BreakOutsideLoop", Body("", "    break;\n"), {"break できない場所に break がある"}},
    {"DebugWithoutNumber", Body("", "    Debug();\n"), {"式に数値が無い"}},
    {"UnknownWord", Body("", "    foo;\n"), {"未知の単語 'foo'", kSemicolon}},
    {"TypeNameAsStatement", Body("", "    Debug(1);\n    int;\n"), {"未知の単語 'int'", kSemicolon}},
    {"DotAfterNumberVariable", Body("int x;\n", "    x.F();\n"),
     {"モジュール変数でない変数に . 指定がある", kSemicolon, "未知の単語 'F'", kSemicolon,
      "未知の命令文(()", "未知の命令文())"}},
    {"UnknownPluginFunction", Body("module m;\n", "    m.Nope();\n"), {"不明な関数名", kSemicolon, "未知の命令文())"}},
    {"AssignmentToConstant", Body("const X = 1;\n", "    X = 2;\n"),
     {"代入が許可されない変数への代入", kSemicolon}},
    {"StrayWordInStringAssignment", Body("string s;\n", "    s = \"a\" 5;\n"),
     {"文字列式に不正な単語がある", kSemicolon}},
    {"StrayWordInHandleAssignment", Body("handle h;\n", "    h = hNull 5;\n"),
     {"ハンドル代入式に不正な単語がある", kSemicolon}},
    {"StrayWordInModuleAssignment", Body("module m;\n", "    m = m 5;\n"),
     {"モジュール代入式に不正な単語がある", kSemicolon}},
    {"HandlerUnknown", Body("", "    RegistExcept(0, Nope);\n"), {"未知の単語"}},
    {"HandlerNotAFunction", Body("int v;\n", "    RegistExcept(0, v);\n"), {"関数名でない単語"}},
    {"UnloadUnknown", Body("", "    UnloadModule(nope);\n"),
     {"未知の単語", "未知の単語 'nope'", kSemicolon, "未知の命令文())"}},
    {"UnloadTypeName", Body("", "    UnloadModule(int);\n"),
     {"不正な単語", "未知の単語 'int'", kSemicolon, "未知の命令文())"}},
    {"UnloadNumberVariable", Body("int v;\n", "    UnloadModule(v);\n"),
     {"不正な変数", "'=' が見つからない", "式に数値が無い"}},
    {"VoidLocal", Body("", "    void v;\n"),
     {"不正な変数型名", "未知の単語 'void'", kSemicolon, "未知の単語 'v'", kSemicolon}},
    {"LocalWithoutName", Body("", "    int 5;\n"), {"不正な変数名", kSemicolon}},
    {"LocalDeclaredTwice", Body("", "    int a;\n    int a;\n"), {"すでに宣言済みの変数", kSemicolon}},
    {"LocalNamedLikeParameter", Tail("function int F(int a) {\n    int a;\n}\n"),
     {"すでに宣言済みの変数", kSemicolon}},
    {"LocalWithInitialValue", Body("", "    int a = 1;\n"),
     {kSemicolon, "未知の命令文(1)"}},
    {"DoWithoutWhile", Body("", "    do {\n    } (1);\n"),
     {"'while' が見つからない", "'(' が見つからない", "式に数値が無い"}},
    {"IncludeInsideFunction", Body("", "    include(5);\n"),
     {"未知の命令文(include)", "未知の命令文(()", "未知の命令文(5)", "未知の命令文())"}},

    {"BlocksNestedTooDeeply", Body("", NestedBlocks(300)), {"ブロックの入れ子が深すぎる"}},
    {"BlocksNestedAbsurdlyDeep", Body("", NestedBlocks(100000)), {"ブロックの入れ子が深すぎる"}},
    {"BlocksNestedDeepButFine", Body("", NestedBlocks(250)), {}},

    // ---- Expressions met by statements and declarations ----
    {"BinaryOperatorWithoutLeftOperand", Body("", "    Debug(* 3);\n"),
     {"２項演算子の前に数値が無い"}},
    {"StringVariableInNumber", Body("string s;\n", "    Debug(s);\n"),
     {"計算対象に出来ない変数 's' が式中に存在"}},
    {"LogicalOperatorInParentheses", Body("", "    Debug((1 || 0));\n"),
     {"')' が見つからない", "')' が見つからない", kSemicolon, "未知の命令文())"}},
    {"NonConstantInConstant", Tail("int v;\nconst C = v;\n"), {"コンパイル時に評価出来ない値 'v'"}},
    {"EmptyConstant", Tail("const C = ;\n"), {"式が不正"}},
    {"ConstantDivisionByZero", Tail("const C = 1 / 0;\n"), {"0 除算"}},
    {"ModuleInitialValueWithoutLiteral", Tail("module m = LoadModule(x);\n"),
     {"プラグイン名が見つからない", "')' が見つからない", kSemicolon, "不正な private 宣言"}},
    {"UndefinedMemberInHandleExpression", Body("module m;\nhandle h;\n", "    h = m.Nope();\n"),
     {"未定義のメンバを指定している", "ハンドル代入式に不正な単語がある", kSemicolon,
      "未知の命令文())"}},
    {"NumberVariableInStringExpression", Body("string s;\nint n;\n", "    s = n;\n"),
     {"文字列式に文字列変数でない変数がある 'n'", "文字列式に不正な単語がある", kSemicolon,
      "'}' が見つからない"}},
    {"IntFunctionInStringExpression", Body("string s;\n", "    s = StartUp();\n"),
     {"文字列式に返値が文字列でない関数がある 'StartUp'", "文字列式に不正な単語がある", kSemicolon,
      "未知の命令文(()", "未知の命令文())"}},
    {"TypeNameInStringExpression", Body("string s;\n", "    s = int;\n"),
     {"文字列式に不正な単語がある 'int'", "文字列式に不正な単語がある", kSemicolon}},
    {"VoidFunctionAsValue", Body("function void V() {\n}\n", "    Debug(V());\n"),
     {"返値を持たない関数呼び出しが式中に存在"}},
    {"StringFunctionAsNumber", Body("function string S() {\n}\n", "    Debug(S());\n"),
     {"数式内に文字列を返す関数呼び出しがある"}},
    {"NumberVariableAsHandle", Body("handle h;\nint n;\n", "    h = n;\n"),
     {"ハンドル式に返値がハンドルでない関数がある 'n'"}},

    // ---- The driver ----
    {"IncludeWithoutName", Tail("include(5);\n"), {"インクルードファイル名が見つからない"}},
    {"IncludeNotFound", Tail("include(\"nothere.src\");\n"),
     {"インクルードファイル 'nothere.src' を開けない"}},
    {"IncludeOfItself", Tail("include(\"main.src\");\n"),
     {"インクルードファイル 'main.src' が循環している"}},
    {"IncludeCycleThroughAnotherFile",
     {{"main.src", std::string("include(\"b.src\");\n") + kStartUp},
      {"b.src", "include('main.src');\n"}},
     {"インクルードファイル 'main.src' が循環している"}},
    {"IncludesNestedTooDeeply", IncludeChain(70), {"インクルードの入れ子が深すぎる 'inc63.src'"}},
    {"IncludesNestedDeepButFine", IncludeChain(60), {}},
    {"NoStartUp", {{"main.src", "int x;\n"}}, {"StartUp が存在しない"}},
    {"StartUpWithParameters", {{"main.src", "function int StartUp(int a) {\n}\n"}},
     {"パラメータがプロトタイプ宣言と一致しない", "')' が見つからない", "'{' が見つからない",
      "未知の命令文())", "未知の命令文({)"}},
};

// Holds no state: each case is a test of its own with a fresh directory, so no Log.txt is carried
// over from one case to the next.
class ErrorCaseTest : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ErrorCaseTest, ReportsItsMessagesAndTheSummary) {
  const ErrorCase& c = GetParam();
  TempDir dir;
  RunResult r = RunProject(dir, c.files);
  // A crash must not pass for a reported error. This matters most for the 100000 nested blocks,
  // which could exhaust the stack of a recursive parser.
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.exitCode, c.messages.empty() ? 0 : 3);  // 3: compile errors, nothing ran
  // Compares the whole list, so a missing, extra or reordered message fails the case. The raw
  // stderr is printed on failure because it also shows the places.
  EXPECT_EQ(ErrorMessages(r.stderrText), c.messages) << r.stderrText;
  if (c.messages.empty()) {
    // Holds because no project with an empty message list calls Debug. A new case that does would
    // need a different check.
    EXPECT_EQ(dir.Read("Log.txt"), "");
  } else {
    // The expected number follows from the list: DotAfterNumberVariable has six messages, so the
    // log must read "FOUND 6 ERROR(S) AT COMPILE PROCESS". Comparing the whole file also shows
    // that nothing ran: MissingClosingBrace calls Debug(1), yet its log holds the summary alone.
    EXPECT_EQ(dir.Read("Log.txt"), Summary(static_cast<int>(c.messages.size())));
  }
}

// Names each test after its case instead of its index, so that one case can be picked with a
// filter and keeps its name when entries are inserted before it.
INSTANTIATE_TEST_SUITE_P(Projects, ErrorCaseTest, ::testing::ValuesIn(kErrorCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The diagnostic names the file, line and column, quotes the line and puts
// a caret under the token.
TEST(Diagnostics, NameThePlaceAndQuoteTheLine) {
  TempDir dir;
  RunResult r = RunProject(dir, {{"main.src", "function int StartUp() {\n    Debug(1);\n    foo = 2;\n}\n"}});
  // Lines and columns count from 1: foo stands on the third line after four spaces, hence 3:5, and
  // the caret line has the same four spaces before the caret. The path starts with the directory
  // because the project file is passed with its full path.
  const std::string where = dir.path() + "/main.src:3:5: error: 未知の単語 'foo'\n"
                            "    foo = 2;\n"
                            "    ^\n";
  // Searches instead of comparing everything, since follow-up messages with their own quotes may
  // stand after this one.
  EXPECT_NE(r.stderrText.find(where), std::string::npos) << r.stderrText;
}

// Errors in an included file are reported at their place in that file.
TEST(Diagnostics, IncludedFileErrorsNameThatFile) {
  TempDir dir;
  RunResult r = RunProject(dir, {{"main.src", std::string("include(\"lib/a.src\");\n") + kStartUp},
                                 {"lib/a.src", "\nint 5;\n"}});
  // The directory in front of lib/a.src is left out of the search; the "lib/" from the include
  // must still be there.
  EXPECT_NE(r.stderrText.find("lib/a.src:2:5: error: 不正な変数名"), std::string::npos)
      << r.stderrText;
}

}  // namespace
}  // namespace ruk::test
