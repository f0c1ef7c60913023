// Numeric expressions and calls: each snippet's emitted code, the token it
// stops at, and the errors it reports.
#include <ostream>
#include <string>

#include "tests/compiler_expr/expression_fixture.h"
#include "vm/opcodes.h"

namespace ruk::test {
namespace {

struct NumericCase {
  const char* source;
  const char* code;
  const char* rest = "";      // text of the first token left over ("" = end of input)
  const char* message = "";   // a text the diagnostics must contain ("" = no error)
  int errors = 0;
  int32_t paramBase = -2;
};

// Cases are shown by their source text, so test names stay the same from run to run.
void PrintTo(const NumericCase& c, std::ostream* os) { *os << c.source; }

class NumericTest : public ExpressionFixture, public ::testing::WithParamInterface<NumericCase> {};

TEST_P(NumericTest, CompilesToTheSequence) {
  const NumericCase& c = GetParam();
  const Compiled r = Numeric(c.source, c.paramBase);
  EXPECT_EQ(r.code, c.code) << c.source;
  EXPECT_STREQ(r.rest.text, c.rest) << c.source;
  EXPECT_EQ(r.errors, c.errors) << c.source << "\n" << r.diagnostics;
  if (*c.message) {
    EXPECT_NE(r.diagnostics.find(c.message), std::string::npos) << r.diagnostics;
  }
}

// An error message ends a listing line, so the next listing write after
// emitted code places an event check (ExceptProcess) there, as after any
// listing line.
const NumericCase kNumericCases[] = {
    // Operands.
    {"12", "PushImmediate 12"},
    {"0x10", "PushImmediate 16"},
    {"true + false", "PushImmediate 1, PushImmediate 0, Add"},
    {"__LINE__", "PushImmediate 3"},
    {"N", "PushImmediate 7"},  // a constant is an immediate, never a load
    {"T", "PushImmediate 5"},
    {"g", "MemToStack 0"},
    {"u", "MemToStack 1"},  // uint loads exactly like int
    {"b", "BoolMemToStack 2"},
    {"loc", "MemToStackBp 0"},
    {"flag", "BoolMemToStackBp 1"},
    {"a + c", "MemToStackBp -4, MemToStackBp -3, Add"},  // two int parameters
    {"a", "MemToStackBp -6", "", "", 0, -4},             // paramBase of four parameter words
    // Associativity and the precedence ladder.
    {"1 - 2 - 3", "PushImmediate 1, PushImmediate 2, Sub, PushImmediate 3, Sub"},
    {"1 + 2 * 3", "PushImmediate 1, PushImmediate 2, PushImmediate 3, IMul, Add"},
    {"7 / 2 % 3", "PushImmediate 7, PushImmediate 2, IDiv, PushImmediate 3, IMod"},
    {"1 << 2 >> 3", "PushImmediate 1, PushImmediate 2, IShiftLeft, PushImmediate 3, IShiftRight"},
    {"1 | 2 ^ 3 & 4",
     "PushImmediate 1, PushImmediate 2, PushImmediate 3, PushImmediate 4, And, Xor, Or"},
    {"g < u == loc", "MemToStack 0, MemToStack 1, Less, MemToStackBp 0, Equal"},
    {"g <= u == loc", "MemToStack 0, MemToStack 1, LessOrEqual, MemToStackBp 0, Equal"},
    {"1 <= 2 < 3", "PushImmediate 1, PushImmediate 2, PushImmediate 3, Less, LessOrEqual"},
    {"1 < 2 >= 3", "PushImmediate 1, PushImmediate 2, Less, PushImmediate 3, GreaterOrEqual"},
    {"1 != 2 > 3", "PushImmediate 1, PushImmediate 2, PushImmediate 3, Greater, NotEqual"},
    {"1 == 2 + 3", "PushImmediate 1, PushImmediate 2, PushImmediate 3, Add, Equal"},
    {"g || u && b", "MemToStack 0, MemToStack 1, BoolMemToStack 2, LogicalAnd, LogicalOr"},
    {"1 || 2 | 3", "PushImmediate 1, PushImmediate 2, PushImmediate 3, Or, LogicalOr"},
    // Unary operators apply to a whole unary expression.
    {"-g * u", "MemToStack 0, Neg, MemToStack 1, IMul"},
    {"!g && u", "MemToStack 0, LogicalNot, MemToStack 1, LogicalAnd"},
    {"--g", "MemToStack 0, Neg, Neg"},
    {"-!g", "MemToStack 0, LogicalNot, Neg"},
    {"~5", "PushImmediate 5, Not"},
    {"+5", "PushImmediate 5"},
    {"- 1 - 2", "PushImmediate 1, Neg, PushImmediate 2, Sub"},
    // Parentheses start at the | level.
    {"(1 + 2) * 3", "PushImmediate 1, PushImmediate 2, Add, PushImmediate 3, IMul"},
    {"((g))", "MemToStack 0"},
    {"(1 | 2)", "PushImmediate 1, PushImmediate 2, Or"},
    {"(g || u)", "MemToStack 0, ExceptProcess", "u", "')' が見つからない", 1},
    {"(g && u)", "MemToStack 0, ExceptProcess", "u", "')' が見つからない", 1},
    {"()", "PushImmediate 0, ExceptProcess", "", "式に数値が無い", 1},
    {"(1", "PushImmediate 1, ExceptProcess", "", "')' が見つからない", 1},
    // Recovery.
    {"* 3", "PushImmediate 1, ExceptProcess, PushImmediate 3, IMul", "", "２項演算子の前に数値が無い", 1},
    {"+ * 3", "PushImmediate 1, ExceptProcess, PushImmediate 3, IMul", "", "２項演算子の前に数値が無い", 1},
    {"== 3", "PushImmediate 0, ExceptProcess, PushImmediate 3, Equal", "", "２項演算子の前に数値が無い", 1},
    {"1 +", "PushImmediate 1, Add"},  // a missing right operand is left to the caller
    {";", "", ";"},
    {"zz + 1", "PushImmediate 1, Add", "", "未知の単語 'zz'", 1},
    {"int", "", "", "未知の単語 'int'", 1},
    {"s + 1", "MemToStack 3, ExceptProcess, PushImmediate 1, Add", "", "計算対象に出来ない変数 's' が式中に存在", 1},
    {"h", "MemToStack 5", "", "計算対象に出来ない変数 'h'", 1},
    {"m", "MemToStack 4", "", "計算対象に出来ない変数 'm'", 1},
    {"g.x", "", ".", "モジュール変数でない変数に . 指定がある", 1},
    // Calls of script functions.
    {"add(1, 2)", "PushImmediate 1, PushImmediate 2, Call #add, SubStackToSp 2, PushTemp"},
    {"add(1, 2) * 2",
     "PushImmediate 1, PushImmediate 2, Call #add, SubStackToSp 2, PushTemp, PushImmediate 2, IMul"},
    {"f(g, \"x\")",
     "MemToStack 0, CreateString, CopyConstString @\"x\", Call #f, DeleteString, SubStackToSp 1, PushTemp"},
    {"three(1)",
     "PushImmediate 1, AddStackToSp 1, CreateString, Call #three, DeleteString, SubStackToSp 2, PushTemp"},
    {"mixed(\"a\", 1)",
     "CreateString, CopyConstString @\"a\", PushImmediate 1, AddStackToSp 1, CreateString, AddStackToSp 1, "
     "Call #mixed, SubStackToSp 1, DeleteString, SubStackToSp 2, DeleteString, PushTemp"},
    {"slen()", "CreateString, Call #slen, DeleteString, PushTemp"},  // an empty first string argument
    {"add()", "PushImmediate 0, AddStackToSp 1, Call #add, SubStackToSp 2, ExceptProcess, PushTemp", "",
     "式に数値が無い", 1},
    {"add(1, 2, 3)", "PushImmediate 1, PushImmediate 2, Call #add, SubStackToSp 2, ExceptProcess, PushTemp", ")",
     "')' が見つからない", 1},
    {"add(1 2)", "PushImmediate 1, AddStackToSp 1, Call #add, SubStackToSp 2, ExceptProcess, PushTemp", ")",
     "')' が見つからない", 1},
    {"add[1, 2]", "PushImmediate 1, PushImmediate 2, Call #add, SubStackToSp 2, PushTemp"},
    {"add 1", "PushImmediate 0, AddStackToSp 1, Call #add, SubStackToSp 2, ExceptProcess, PushTemp", "",
     "'(' が見つからない", 3},
    {"hfun(hNull)", "PushImmediate 0, Call #hfun, SubStackToSp 1, PushTemp"},
    {"hfun(lh)", "MemToStackBp 3, Call #hfun, SubStackToSp 1, PushTemp"},
    {"mf(m)", "MemToStack 4, Call #mf, SubStackToSp 1, PushTemp"},
    {"mf(LoadModule(\"X\"))",
     "CreateString, PopTemp, PushTemp, CopyConstString @\"X\", LoadModule, PushTemp, DeleteString, "
     "Call #mf, SubStackToSp 1, PushTemp"},
    {"add(add(1, 2), 3)",
     "PushImmediate 1, PushImmediate 2, Call #add, SubStackToSp 2, PushTemp, PushImmediate 3, Call #add, "
     "SubStackToSp 2, PushTemp"},
    {"str()", "Call #str, PushTemp", "", "数式内に文字列を返す関数呼び出しがある", 1},
    {"voidf()", "Call #voidf, PushTemp", "", "返値を持たない関数呼び出しが式中に存在", 1},
    // Plug-in functions through module variables.
    {"m.Get(5)", "PushImmediate 5, MemToStack 4, ModuleCall @\"Get\" 1, SubStackToSp 1, PushTemp"},
    {"m.Get()", "PushImmediate 0, MemToStack 4, ModuleCall @\"Get\" 1, SubStackToSp 1, ExceptProcess, PushTemp", "",
     "式に数値が無い", 1},
    {"pm.Get(g)", "MemToStack 0, MemToStackBp -3, ModuleCall @\"Get\" 1, SubStackToSp 1, PushTemp", "", "", 0,
     -3},
    {"m.Name()", "MemToStack 4, ModuleCall @\"Name\" 0, PushTemp", "",
     "数式内に文字列を返す関数呼び出しがある", 1},
    {"m.Nope(1, 2) + 1", "PushImmediate 0, ExceptProcess, PushImmediate 1, Add", "", "不明な関数名", 1},
    {"m.Nope; 1", "PushImmediate 0", ";", "不明な関数名", 1},
};

INSTANTIATE_TEST_SUITE_P(Expressions, NumericTest, ::testing::ValuesIn(kNumericCases));

// A fixture test of its own for what a table cannot say.
using NumericExtraTest = ExpressionFixture;

TEST_F(NumericExtraTest, EmptyExpressionConsumesNothingAndGivesZero) {
  const Compiled r = Numeric(")");
  EXPECT_EQ(r.result, 0);
  EXPECT_EQ(r.rest.code, TokenRightParen);
  EXPECT_TRUE(r.words.empty());
}

TEST_F(NumericExtraTest, OperandGivesOne) {
  EXPECT_EQ(Numeric("1").result, 1);
  EXPECT_EQ(Numeric("zz").result, 1);  // an unknown word still counts as an operand
}

TEST_F(NumericExtraTest, PlugInFunctionNamesArePooledData) {
  const Compiled r = Numeric("m.Get(1) + m.Get(2)");
  EXPECT_EQ(r.errors, 0);
  const uint32_t get = Ref("Get");
  ASSERT_NE(get, 0xFFFFFFFFu);
  int calls = 0;
  for (size_t i = 0; i + 2 < r.words.size(); ++i) {
    if (r.words[i] == OpModuleCall) {
      EXPECT_EQ(r.words[i + 1], get);
      ++calls;
    }
  }
  EXPECT_EQ(calls, 2);
  // A literal with the same text shares the item.
  const Compiled again = String("\"Get\"");
  EXPECT_EQ(again.words, (std::vector<uint32_t>{uint32_t{OpCopyConstString}, get}));
}

TEST_F(NumericExtraTest, OnlySignedInstructionsAreEmitted) {
  const Compiled r = Numeric("u * u / u % u << u >> u");
  for (uint32_t op : {uint32_t{OpMul}, uint32_t{OpDiv}, uint32_t{OpMod}, uint32_t{OpShiftLeft},
                      uint32_t{OpShiftRight}}) {
    for (size_t i = 0; i < r.words.size(); i += InstructionLength(r.words[i])) EXPECT_NE(r.words[i], op);
  }
}

// Hostile nesting is cut off with one message, never by exhausting the stack.
TEST_F(NumericExtraTest, DeepNestingIsRejectedNotCrashing) {
  for (const std::string& source :
       {std::string(100000, '(') + "1", std::string(100000, '-') + "1", std::string(100000, '!') + "1"}) {
    const Compiled r = Numeric(source);
    EXPECT_EQ(r.errors, 1) << r.diagnostics;
    EXPECT_NE(r.diagnostics.find("式の入れ子が深すぎる"), std::string::npos);
  }
  std::string calls;
  for (int i = 0; i < 20000; ++i) calls += "add(";
  const Compiled r = Numeric(calls);
  EXPECT_NE(r.diagnostics.find("式の入れ子が深すぎる"), std::string::npos);
}

// The rest of a too deep construct is stepped over, so the enclosing levels
// meet their own closing parentheses and the expression goes on after it.
TEST_F(NumericExtraTest, TooDeepPartIsSkippedAndTheRestCompiles) {
  const std::string deep = std::string(300, '(') + "1" + std::string(300, ')');
  const Compiled r = Numeric(deep + " + 5; 9");
  EXPECT_EQ(r.errors, 1) << r.diagnostics;
  EXPECT_STREQ(r.rest.text, ";");
  EXPECT_EQ(r.result, 1);
  // The last words: the stand-in 0 of the skipped part, then + 5.
  ASSERT_GE(r.words.size(), 5u);
  EXPECT_EQ(std::vector<uint32_t>(r.words.end() - 3, r.words.end()),
            (std::vector<uint32_t>{uint32_t{OpPushImmediate}, 5, uint32_t{OpAdd}}));
  const Compiled calls = Numeric(std::string(2000, '-') + "add(1, 2) * 2; 9");
  EXPECT_EQ(calls.errors, 1) << calls.diagnostics;
  EXPECT_STREQ(calls.rest.text, ";");
}

TEST_F(NumericExtraTest, ModerateNestingCompiles) {
  const Compiled r = Numeric(std::string(100, '(') + "1" + std::string(100, ')'));
  EXPECT_EQ(r.errors, 0);
  EXPECT_EQ(r.code, "PushImmediate 1");
}

}  // namespace
}  // namespace ruk::test
