// String, handle and module expressions: emitted code, where each stops,
// and the errors of each.
#include <ostream>
#include <string>

#include "tests/compiler_expr/expression_fixture.h"

namespace ruk::test {
namespace {

// Picks the fixture compiler for a row. The last two kinds both run Module and differ only in the
// mode passed to it.
enum class Kind { String, Handle, Module, ModuleInitializer };

// One row of the table, filled by position. The defaults let a three-string row mean "all input
// consumed, no errors, paramBase -2"; a row that needs another paramBase has to spell out rest,
// message and errors first.
struct TermCase {
  Kind kind;
  const char* source;
  const char* code;
  const char* rest = "";     // text of the first token left over
  // Matched as a substring, so a row can give just the part that matters; an empty text skips the
  // check. The count in errors must match exactly.
  const char* message = "";  // a text the diagnostics must contain
  int errors = 0;
  int32_t paramBase = -2;
};

// Cases are shown by their source text, so test names stay the same from run to run.
void PrintTo(const TermCase& c, std::ostream* os) { *os << c.source; }

class TermTest : public ExpressionFixture, public ::testing::WithParamInterface<TermCase> {
 protected:
  // The base set-up has to run first, because it prepares the state that Function adds "cat" to.
  // With two string parameters and a string result, "cat" exercises the creation and deletion of
  // argument strings as well as the release of the returned one.
  void SetUp() override {
    ExpressionFixture::SetUp();
    Function("cat", kTypeString, {kTypeString, kTypeString});
  }
};

TEST_P(TermTest, CompilesToTheSequence) {
  const TermCase& c = GetParam();
  Compiled r;
  switch (c.kind) {
    case Kind::String: r = String(c.source, c.paramBase); break;
    case Kind::Handle: r = Handle(c.source, c.paramBase); break;
    case Kind::Module: r = Module(c.source, kModuleOrdinary, c.paramBase); break;
    case Kind::ModuleInitializer: r = Module(c.source, kModuleInitializer, c.paramBase); break;
  }
  EXPECT_EQ(r.code, c.code) << c.source;
  // An empty rest means that the compiler consumed everything. Otherwise this pins the token at
  // which it stopped, such as the second "h" in "h h", since a handle expression takes a single
  // term.
  EXPECT_STREQ(r.rest.text, c.rest) << c.source;
  EXPECT_EQ(r.errors, c.errors) << c.source << "\n" << r.diagnostics;
  if (*c.message) {
    EXPECT_NE(r.diagnostics.find(c.message), std::string::npos) << r.diagnostics;
  }
}

constexpr Kind S = Kind::String;
constexpr Kind H = Kind::Handle;
constexpr Kind M = Kind::Module;
constexpr Kind I = Kind::ModuleInitializer;

// In the row "a" s "b", the first literal replaces the target (CopyConstString), s is pushed from
// address 3 and appended (MemToStack 3, LinkString), and the last literal is appended directly
// (LinkConstString). A call that returns a string pushes the result twice: once to copy or link
// it, once to delete it. cat() without arguments still creates and deletes two strings and reports
// no error. For ph, paramBase -4 and the operand -3 give the address -4, as -4 + 4 - 3 = -3.
const TermCase kTermCases[] = {
    // String expressions: the first term replaces, later terms append.
    {S, "\"a\"", "CopyConstString @\"a\""},
    {S, "'a'", "CopyConstString @\"a\""},
    {S, "\"a\" s \"b\"", "CopyConstString @\"a\", MemToStack 3, LinkString, LinkConstString @\"b\""},
    {S, "ls", "MemToStackBp 2, CopyString"},
    {S, "str()", "Call #str, PushTemp, CopyString, PushTemp, DeleteString"},
    {S, "\"a\" str()", "CopyConstString @\"a\", Call #str, PushTemp, LinkString, PushTemp, DeleteString"},
    {S, "m.Name()", "MemToStack 4, ModuleCall @\"Name\" 0, PushTemp, CopyString, PushTemp, DeleteString"},
    {S, "\"x\" m.Name() ls",
     "CopyConstString @\"x\", MemToStack 4, ModuleCall @\"Name\" 0, PushTemp, LinkString, PushTemp, "
     "DeleteString, MemToStackBp 2, LinkString"},
    {S, "cat(\"a\" s, ls)",
     "CreateString, CopyConstString @\"a\", MemToStack 3, LinkString, CreateString, MemToStackBp 2, "
     "CopyString, Call #cat, DeleteString, DeleteString, PushTemp, CopyString, PushTemp, DeleteString"},
    {S, "cat()", "CreateString, CreateString, Call #cat, DeleteString, DeleteString, PushTemp, CopyString, "
                 "PushTemp, DeleteString"},
    {S, ";", "", ";"},
    {S, "\"a\" + \"b\"", "CopyConstString @\"a\"", "+"},
    {S, "zz", "", "zz", "未知の単語 'zz'", 1},
    {S, "\"a\" zz", "CopyConstString @\"a\"", "zz", "未知の単語 'zz'", 1},
    {S, "int", "", "int", "文字列式に不正な単語がある 'int'", 1},
    {S, "add(1, 2)", "", "add", "文字列式に返値が文字列でない関数がある 'add'", 1},
    {S, "g 1 2", "", "2", "文字列式に文字列変数でない変数がある 'g'", 1},
    {S, "g.x", "", ".", "モジュール変数でない変数に . 指定がある", 1},
    {S, "m.Nope()", "PushTemp, CopyString, PushTemp, DeleteString", "(", "不明な関数名", 1},
    {S, "m.Get(1)",
     "PushImmediate 1, MemToStack 4, ModuleCall @\"Get\" 1, SubStackToSp 1, ExceptProcess, PushTemp, CopyString, PushTemp, "
     "DeleteString",
     "", "文字列式に文字列を返さない関数がある", 1},
    // Handle expressions: one term.
    {H, "hNull", "PushImmediate 0"},
    {H, "h", "MemToStack 5"},
    {H, "lh", "MemToStackBp 3"},
    {H, "ph", "MemToStackBp -3", "", "", 0, -4},  // a parameter: paramBase - address - 3
    {H, "hf()", "Call #hf, PushTemp"},
    {H, "m.Open(\"x\")",
     "CreateString, CopyConstString @\"x\", MemToStack 4, ModuleCall @\"Open\" 1, DeleteString, PushTemp"},
    {H, "m.Open()", "CreateString, MemToStack 4, ModuleCall @\"Open\" 1, DeleteString, PushTemp"},
    {H, "h h", "MemToStack 5", "h"},
    {H, "zz", "", "", "未知の単語 'zz'", 1},
    {H, "add(1, 2)", "", "(", "ハンドル式に返値がハンドルでない関数がある 'add'", 1},
    {H, "g", "", "", "ハンドル式に返値がハンドルでない関数がある 'g'", 1},
    {H, "s", "", "", "ハンドル式に返値がハンドルでない関数がある 's'", 1},
    {H, "int", "", "", "不正な単語", 1},
    {H, "5", "", "", "不正な単語", 1},
    {H, "m.Get(1)", "PushImmediate 1, MemToStack 4, ModuleCall @\"Get\" 1, SubStackToSp 1, ExceptProcess, PushTemp", "",
     "ハンドル式に返値がハンドルでない関数がある", 1},
    {H, "m.Nope()", "PushTemp", "(", "未定義のメンバを指定している", 1},
    {H, "m Open", "PushTemp", "", "'.' が見つからない", 2},
    // Module expressions.
    {M, "LoadModule(\"Win\")",
     "CreateString, PopTemp, PushTemp, CopyConstString @\"Win\", LoadModule, PushTemp, DeleteString"},
    {M, "LoadModule(\"Wi\" \"n\")",
     "CreateString, PopTemp, PushTemp, CopyConstString @\"Wi\", LinkConstString @\"n\", LoadModule, PushTemp, "
     "DeleteString"},
    {M, "LoadModule(s)", "CreateString, PopTemp, PushTemp, MemToStack 3, CopyString, LoadModule, PushTemp, DeleteString"},
    {M, "LoadModule(\"W\";", "CreateString, PopTemp, PushTemp, CopyConstString @\"W\", LoadModule, PushTemp, DeleteString, ExceptProcess",
     "", "')' が見つからない", 1},
    {M, "m", "MemToStack 4"},
    {M, "pm", "MemToStackBp -3", "", "", 0, -3},
    {M, "m m", "MemToStack 4", "m"},
    {M, "zz", "", "zz", "不正な単語", 1},
    {M, "g", "", "", "モジュール式にモジュール変数でない単語がある 'g'", 1},
    {M, "add", "", "", "モジュール式にモジュール変数でない単語がある 'add'", 1},
    {M, "int", "", "", "モジュール式にモジュール変数でない単語がある 'int'", 1},
    // Initializer mode emits nothing.
    {I, "LoadModule(\"Win\")", ""},
    {I, "LoadModule(s)", "", ")", "プラグイン名が見つからない", 2},
    {I, "LoadModule()", "", "", "プラグイン名が見つからない", 1},
    {I, "m", "", "", "LoadModule", 1},
    {I, ";", "", ";", "LoadModule", 1},
};

// Makes one test per row, numbered by position, so inserting a row renumbers those after it.
// PrintTo supplies the source text shown beside the number.
INSTANTIATE_TEST_SUITE_P(Expressions, TermTest, ::testing::ValuesIn(kTermCases));

using TermExtraTest = ExpressionFixture;

// In initializer mode the plugin name comes back as the result and no words are emitted. In
// ordinary mode the name goes into the code instead, so the result is 0 both for LoadModule and
// for a plain module variable.
TEST_F(TermExtraTest, InitializerGivesThePluginNameReference) {
  const Compiled r = Module("LoadModule(\"Window\")", kModuleInitializer);
  EXPECT_EQ(r.errors, 0);
  EXPECT_EQ(r.result, Ref("Window"));
  EXPECT_TRUE(r.words.empty());
  EXPECT_EQ(Module("LoadModule(\"Window\")", kModuleOrdinary).result, 0);
  EXPECT_EQ(Module("m", kModuleOrdinary).result, 0);
}

// A string constant's value is the offset of its data item, so using S compiles exactly like
// writing the literal. The first S copies and the last one links, which shows that position in the
// expression picks the instruction, not the kind of term.
TEST_F(TermExtraTest, StringConstantIsItsLiteral) {
  const uint32_t lit = AddConstantBytes("lit", 3);
  // This form declares a constant from a name, a type and a value; the form that takes a single
  // text compiles a constant expression.
  ExpressionFixture::Constant("S", kTypeString, static_cast<int32_t>(lit));
  const Compiled r = String("S \"z\" S");
  EXPECT_EQ(r.errors, 0);
  EXPECT_EQ(r.code, "CopyConstString @\"lit\", LinkConstString @\"z\", LinkConstString @\"lit\"");
}

}  // namespace
}  // namespace ruk::test
