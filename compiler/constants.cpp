// Constant expressions: the numeric grammar evaluated while compiling, on a
// small value stack, for const declarations and initial values of globals.
// The listing text is the same as for compiled expressions.
#include <cstdint>
#include <string>

#include "compiler/codegen.h"
#include "compiler/compiler_state.h"
#include "compiler/expression_common.h"
#include "compiler/expressions.h"
#include "compiler/lexer.h"
#include "compiler/symbols.h"
#include "vm/opcodes.h"

namespace ruk {

using namespace expr;

namespace {

constexpr char kInvalidExpression[] = "ERROR: 式が不正\n";
constexpr char kNoLeftOperand[] = "ERROR: ２項演算子の前に数値が無い\n";
constexpr char kDivisionByZero[] = "ERROR: 0 除算\n";
constexpr char kNoNumber[] = "ERROR: 式に数値が無い\n";
constexpr char kNoRightParen[] = "ERROR: ')' が見つからない\n";
constexpr char kUnknownWord[] = "ERROR: 未知の単語 '%s'\n";
constexpr char kNotComputable[] = "ERROR: 計算対象に出来ない変数 '%s' が式中に存在\n";
constexpr char kNotConstant[] = "ERROR: コンパイル時に評価出来ない値 '%s'\n";
constexpr char kTooManyValues[] = "ERROR: 定数式が複雑すぎる\n";

constexpr int kValueStackSize = 64;
constexpr int32_t kTrue = -1;  // comparisons give all bits set

// L op R on 32-bit words, modulo 2^32. Division by zero divides by 1
// instead (after the report); the one signed overflow, INT_MIN / -1, wraps.
int32_t Apply(uint32_t instruction, int32_t left, int32_t right) {
  const auto l = static_cast<uint32_t>(left);
  const auto r = static_cast<uint32_t>(right);
  const uint32_t shift = r & 0xFF;
  switch (instruction) {
    case OpLogicalOr: return (left != 0 || right != 0) ? 1 : 0;
    case OpLogicalAnd: return (left != 0 && right != 0) ? 1 : 0;
    case OpOr: return static_cast<int32_t>(l | r);
    case OpXor: return static_cast<int32_t>(l ^ r);
    case OpAnd: return static_cast<int32_t>(l & r);
    case OpEqual: return left == right ? kTrue : 0;
    case OpNotEqual: return left != right ? kTrue : 0;
    case OpLessOrEqual: return left <= right ? kTrue : 0;
    case OpGreaterOrEqual: return left >= right ? kTrue : 0;
    case OpLess: return left < right ? kTrue : 0;
    case OpGreater: return left > right ? kTrue : 0;
    case OpIShiftLeft: return shift >= 32 ? 0 : static_cast<int32_t>(l << shift);
    case OpIShiftRight:
      if (shift >= 32) return left < 0 ? -1 : 0;
      return left >> shift;  // arithmetic for negative values (C++20)
    case OpAdd: return static_cast<int32_t>(l + r);
    case OpSub: return static_cast<int32_t>(l - r);
    case OpIMul: return static_cast<int32_t>(l * r);
    case OpIDiv:
      if (right == 0) return left;
      if (right == -1) return static_cast<int32_t>(0u - l);
      return left / right;
    case OpIMod:
      if (right == 0 || right == -1) return 0;
      return left % right;
    default: return 0;
  }
}

class ConstantEvaluator {
 public:
  explicit ConstantEvaluator(Compiler& compiler) : c(compiler) {}

  int32_t Evaluate();

 private:
  // A value that would not fit ends the evaluation's usefulness: it is
  // reported once and the expression is rejected.
  void Push(int32_t value) {
    if (count_ == kValueStackSize) {
      if (!overflowed_) ReportError(kTooManyValues);
      overflowed_ = true;
      return;
    }
    values_[count_++] = value;
  }
  // Missing operands leave the stack as it is and mark the expression invalid.
  bool HasValues(int needed) {
    if (count_ >= needed) return true;
    malformed_ = true;
    return false;
  }
  int BinaryLevel(int level);
  int UnaryLevel();
  int Primary();
  int Parenthesised();
  int Identifier();

  Compiler& c;
  int32_t values_[kValueStackSize] = {};
  int count_ = 0;
  bool overflowed_ = false;
  bool malformed_ = false;
};

int32_t ConstantEvaluator::Evaluate() {
  NestingGuard guard;
  if (guard.TooDeep()) return 0;
  if (BinaryLevel(kLogicalOrLevel) == 0) {
    if (!UnwindingTooDeep()) ReportError(kInvalidExpression);
    return 0;
  }
  if (overflowed_ || UnwindingTooDeep()) return 0;  // reported already
  if (malformed_ || count_ != 1) {
    ReportError(kInvalidExpression);
    return 0;
  }
  return values_[0];
}

int ConstantEvaluator::BinaryLevel(int level) {
  auto operand = [this, level] { return level == kMultiplyLevel ? UnaryLevel() : BinaryLevel(level + 1); };
  int r = operand();
  for (;;) {
    const int64_t instruction = BinaryOperatorAt(level, c.token.code);
    if (instruction < 0) return r;
    if (r == 0) {
      ReportError(kNoLeftOperand);
      Push(level == kMultiplyLevel ? 1 : 0);
    }
    c.ListToken();
    c.Next();
    r = operand();
    if (r == 0) {
      malformed_ = true;  // no right operand: nothing to pop
      continue;
    }
    if (!HasValues(2)) continue;
    const int32_t right = values_[--count_];
    const int32_t left = values_[--count_];
    const bool divides = instruction == OpIDiv || instruction == OpIMod;
    if (divides && right == 0) ReportError(kDivisionByZero);
    Push(Apply(static_cast<uint32_t>(instruction), left, right));
  }
}

int ConstantEvaluator::UnaryLevel() {
  int r = Primary();
  if (r != 0) return r;
  while (r == 0) {
    const int64_t instruction = UnaryOperator(c.token.code);
    if (instruction < 0) break;
    NestingGuard guard;
    if (guard.TooDeep()) {
      SkipUnaryOperators(c);
      return Primary();
    }
    c.ListToken();
    c.Next();
    r = UnaryLevel();
    if (r == 0) {
      malformed_ = true;  // nothing to apply the operator to
      continue;
    }
    if (instruction == 0 || !HasValues(1)) continue;
    int32_t& top = values_[count_ - 1];
    const auto v = static_cast<uint32_t>(top);
    if (instruction == OpNeg) top = static_cast<int32_t>(0u - v);
    if (instruction == OpNot) top = static_cast<int32_t>(~v);
    if (instruction == OpLogicalNot) top = top == 0 ? 1 : 0;
  }
  return r;
}

int ConstantEvaluator::Primary() {
  switch (c.token.code) {
    case TokenNumber:
      c.ListToken();
      Push(static_cast<int32_t>(c.token.value));
      c.Next();
      return 1;
    case TokenTrue:
    case TokenFalse:
      c.ListToken();
      Push(c.token.code == TokenTrue ? 1 : 0);
      c.Next();
      return 1;
    case TokenLine:
      c.ListToken();
      Push(static_cast<int32_t>(ListingLine()));
      c.Next();
      return 1;
    case TokenLeftParen:
      return Parenthesised();
    case TokenIdentifier:
      return Identifier();
    default:
      return 0;
  }
}

int ConstantEvaluator::Parenthesised() {
  NestingGuard guard;
  if (guard.TooDeep()) {
    SkipGroup(c);
    Push(0);
    return 1;
  }
  ListingWrite("( ");
  c.Next();
  if (BinaryLevel(kParenthesisLevel) == 0) {
    ReportUnlessUnwinding(kNoNumber);
    Push(0);
  }
  if (c.token.code != TokenRightParen) ReportUnlessUnwinding(kNoRightParen);
  ListingWrite(") ");
  c.Next();
  return 1;
}

int ConstantEvaluator::Identifier() {
  const std::string name = c.token.text;
  Symbol* symbol = LookupSymbol(name.c_str());
  if (!symbol) {
    ReportErrorWith(kUnknownWord, name.c_str());
    c.Next();
    Push(0);
    return 1;
  }
  if (IsVariable(symbol) && IsConstant(symbol)) {
    ListingWrite(name.c_str());
    ListingWrite(" ");
    const Symbol* type = VariableType(symbol);
    if (type && TypeCategory(type) >= kCategoryModule) ReportErrorWith(kNotComputable, name.c_str());
    c.Next();
    Push(Address(symbol));
    return 1;
  }
  ReportErrorWith(kNotConstant, name.c_str());
  c.Next();
  Push(0);
  return 1;
}

}  // namespace

int32_t EvaluateConstantExpression(Compiler& c) {
  ConstantEvaluator evaluator(c);
  return evaluator.Evaluate();
}

int32_t EvaluateConstantExpression(SourceStream* stream, Token& token) {
  Compiler c(stream, token);
  return EvaluateConstantExpression(c);
}

}  // namespace ruk
