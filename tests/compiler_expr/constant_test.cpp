// Constant expressions: values, the -1 of comparisons, division by zero,
// shifts, errors and the bounds of the value stack.
#include <ostream>
#include <string>

#include "tests/compiler_expr/expression_fixture.h"

namespace ruk::test {
namespace {

struct ConstantCase {
  const char* source;
  int32_t value;
  const char* message = "";  // a text the diagnostics must contain ("" = no error)
  int errors = 0;
  const char* rest = "";     // the first token left over
};

// Cases are shown by their source text, so test names stay the same from run to run.
void PrintTo(const ConstantCase& c, std::ostream* os) { *os << c.source; }

class ConstantTest : public ExpressionFixture, public ::testing::WithParamInterface<ConstantCase> {};

TEST_P(ConstantTest, Evaluates) {
  const ConstantCase& c = GetParam();
  const Compiled r = Constant(c.source);
  EXPECT_EQ(r.result, c.value) << c.source;
  EXPECT_EQ(r.errors, c.errors) << c.source << "\n" << r.diagnostics;
  if (*c.message) {
    EXPECT_NE(r.diagnostics.find(c.message), std::string::npos) << r.diagnostics;
  }
  EXPECT_STREQ(r.rest.text, c.rest) << c.source;
  EXPECT_TRUE(r.words.empty()) << "constants emit no code: " << r.code;
}

const ConstantCase kConstantCases[] = {
    // Arithmetic on 32-bit words.
    {"10 - 3", 7},
    {"1 - 2 - 3", -4},
    {"7 / 2", 3},
    {"-7 / 2", -3},
    {"-7 % 2", -1},
    {"7 % -2", 1},
    {"2 + 3 * 4", 14},
    {"(2 + 3) * 4", 20},
    {"0xFFFFFFFF", -1},
    {"0x7FFFFFFF + 1", INT32_MIN},
    {"65536 * 65536", 0},
    {"-2147483648 / -1", INT32_MIN},  // wraps instead of trapping
    {"-2147483648 % -1", 0},
    {"6 | 3", 7},
    {"6 ^ 3", 5},
    {"6 & 3", 2},
    {"~0", -1},
    {"-5", -5},
    {"+5", 5},
    {"--5", 5},
    {"!0", 1},
    {"!7", 0},
    {"-!0", -1},
    // Shifts take the low byte of the count.
    {"1 << 4", 16},
    {"1 << 32", 0},
    {"1 << 260", 16},  // 260 & 0xFF = 4
    {"-8 >> 1", -4},
    {"-1 >> 40", -1},
    {"8 >> 40", 0},
    {"0x80000000 >> 31", -1},
    // Comparisons give -1; the logical operators give 1.
    {"2 < 3", -1},
    {"3 < 2", 0},
    {"2 > 1", -1},
    {"2 <= 2", -1},
    {"3 >= 4", 0},
    {"1 == 1", -1},
    {"1 != 1", 0},
    {"-1 < 0", -1},  // signed
    {"2 < 3 && 1", 1},
    {"0 || 5", 1},
    {"0 || 0", 0},
    {"1 <= 2 == -1", -1},  // <= and == share a level, left to right
    {"1 == 1 < 2", 0},     // 1 == (1 < 2) = 1 == -1
    // Operands.
    {"true + true", 2},
    {"false", 0},
    {"__LINE__", 3},
    {"N * 2", 14},
    {"T", 5},
    // Division by zero divides by 1 after the report.
    {"5 / 0", 5, "0 除算", 1},
    {"5 % 0", 0, "0 除算", 1},
    {"0 / 5", 0},
    // Errors.
    // || and && cannot stand in parentheses: the ")" is reported missing
    // where they stand, and the operator is taken in its place.
    {"(1 || 0)", 1, "')' が見つからない", 1, "0"},
    {"(1 && 0)", 1, "')' が見つからない", 1, "0"},
    {";", 0, "式が不正", 1, ";"},
    {"", 0, "式が不正", 1},
    {"1 +", 0, "式が不正", 1},
    {"-", 0, "式が不正", 1},
    {"1 + -", 0, "式が不正", 1},
    {"(1 +) * 2", 0, "式が不正", 2},
    {"* 3", 3, "２項演算子の前に数値が無い", 1},
    {"* / 3", 0, "２項演算子の前に数値が無い", 3},
    {"()", 0, "式に数値が無い", 1},
    {"(1", 1, "')' が見つからない", 1},
    {"zz", 0, "未知の単語 'zz'", 1},
    {"zz + 4", 4, "未知の単語 'zz'", 1},
    {"g", 0, "コンパイル時に評価出来ない値 'g'", 1},
    {"add", 0, "コンパイル時に評価出来ない値 'add'", 1},
    {"int", 0, "コンパイル時に評価出来ない値 'int'", 1},
    {"1 + g * 2", 1, "コンパイル時に評価出来ない値 'g'", 1},
    // The expression ends at the first token that cannot continue it.
    {"3 ; 4", 3, "", 0, ";"},
    {"3 4", 3, "", 0, "4"},
};

INSTANTIATE_TEST_SUITE_P(Expressions, ConstantTest, ::testing::ValuesIn(kConstantCases));

using ConstantExtraTest = ExpressionFixture;

TEST_F(ConstantExtraTest, StringConstantCannotBeComputedWith) {
  Symbol* s = ExpressionFixture::Constant("S", kTypeString, 0);
  SetAddress(s, 40);  // the literal's data reference
  const Compiled r = ExpressionFixture::Constant("S");
  EXPECT_EQ(r.errors, 1);
  EXPECT_NE(r.diagnostics.find("計算対象に出来ない変数 'S' が式中に存在"), std::string::npos);
  EXPECT_EQ(r.result, 40);
}

// Each "1 + (" leaves a pending left operand: 64 of them fill the value stack.
std::string PendingOperands(int count) {
  std::string s;
  for (int i = 0; i < count; ++i) s += "1 + (";
  s += "1";
  for (int i = 0; i < count; ++i) s += ")";
  return s;
}

TEST_F(ConstantExtraTest, SixtyFourValuesFit) {
  const Compiled r = ExpressionFixture::Constant(PendingOperands(63));
  EXPECT_EQ(r.errors, 0) << r.diagnostics;
  EXPECT_EQ(r.result, 64);
}

TEST_F(ConstantExtraTest, OverflowingTheValueStackIsOneError) {
  const Compiled r = ExpressionFixture::Constant(PendingOperands(80));
  EXPECT_EQ(r.errors, 1) << r.diagnostics;
  EXPECT_NE(r.diagnostics.find("定数式が複雑すぎる"), std::string::npos);
  EXPECT_EQ(r.result, 0);
  EXPECT_EQ(r.rest.code, TokenEnd);
}

TEST_F(ConstantExtraTest, DeepNestingIsRejectedNotCrashing) {
  for (const std::string& source : {std::string(100000, '(') + "1" + std::string(100000, ')'),
                                    std::string(100000, '-') + "1", std::string(100000, '~') + "1"}) {
    const Compiled r = ExpressionFixture::Constant(source);
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.errors, 1) << r.diagnostics;
    EXPECT_NE(r.diagnostics.find("式の入れ子が深すぎる"), std::string::npos);
    EXPECT_EQ(r.rest.code, TokenEnd);
  }
}

TEST_F(ConstantExtraTest, ModerateNestingEvaluates) {
  const Compiled r = ExpressionFixture::Constant(std::string(200, '(') + "42" + std::string(200, ')'));
  EXPECT_EQ(r.errors, 0) << r.diagnostics;
  EXPECT_EQ(r.result, 42);
  EXPECT_EQ(ExpressionFixture::Constant(std::string(201, '-') + "3").result, -3);
}

}  // namespace
}  // namespace ruk::test
