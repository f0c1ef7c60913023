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

// Limits the values waiting at one time, not the length of an expression: 1 + 2 + 3 is folded as
// it is read and needs two slots, while each open nesting such as 1 + (2 + (3 ... keeps a left
// operand waiting.
constexpr int kValueStackSize = 64;
constexpr int32_t kTrue = -1;  // comparisons give all bits set

// L op R on 32-bit words, modulo 2^32. Division by zero divides by 1
// instead (after the report); the one signed overflow, INT_MIN / -1, wraps.
int32_t Apply(uint32_t instruction, int32_t left, int32_t right) {
  // The arithmetic below runs on these unsigned copies because signed overflow is undefined in
  // C++.
  const auto l = static_cast<uint32_t>(left);
  const auto r = static_cast<uint32_t>(right);
  // The count is cut to its low byte first: 256 shifts by 0, while -1 becomes 255 and takes the
  // branch for 32 and above, where a C++ shift would be undefined.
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
      // Shifting every bit out leaves the sign: -8 >> 40 gives -1, 8 >> 40 gives 0.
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
      // A remainder by 1 or -1 is 0, and INT_MIN % -1 would be undefined in C++.
      if (right == 0 || right == -1) return 0;
      return left % right;
    default: return 0;
  }
}

// Recursive descent over the tokens. A level method returns true when its last operand was
// present, with the result on top of the value stack. Bad operands are mostly reported and
// replaced by a placeholder, so parsing can go on. The stack and flags are not reset, so each
// expression needs its own evaluator.
class ConstantEvaluator {
 public:
  explicit ConstantEvaluator(Compiler& compiler) : c(compiler) {}

  int32_t Evaluate();

 private:
  // A value that would not fit ends the evaluation's usefulness: it is
  // reported once and the expression is rejected.
  void Push(int32_t value) {
    if (count_ == kValueStackSize) {
      if (!overflowed_) Report(CompilerMessage::ConstantTooComplex);
      overflowed_ = true;
      return;
    }
    values_[count_++] = value;
  }
  // Missing operands leave the stack as it is and mark the expression invalid.
  bool HasValues(int needed) {
    // After Push has dropped a value, a later fold can find too few operands; without this check
    // the index would fall below zero.
    if (count_ >= needed) return true;
    malformed_ = true;
    return false;
  }
  bool BinaryLevel(int level);
  bool UnaryLevel();
  bool Primary();
  bool Parenthesised();
  bool Identifier();

  Compiler& c;
  int32_t values_[kValueStackSize] = {};
  int count_ = 0;
  // Already reported by Push, so Evaluate returns 0 silently; `malformed_` is still unreported and
  // makes Evaluate report an invalid expression.
  bool overflowed_ = false;
  bool malformed_ = false;
};

// A rejected expression yields 0, which the caller cannot tell from a real 0; the error shows
// through the reports.
int32_t ConstantEvaluator::Evaluate() {
  NestingGuard guard;
  if (guard.TooDeep()) return 0;
  if (!BinaryLevel(kLogicalOrLevel)) {
    if (!UnwindingTooDeep()) Report(CompilerMessage::InvalidExpression);
    return 0;
  }
  if (overflowed_ || UnwindingTooDeep()) return 0;  // reported already
  if (malformed_ || count_ != 1) {
    Report(CompilerMessage::InvalidExpression);
    return 0;
  }
  return values_[0];
}

// Each level takes its operands from the next tighter one, down to the unary operators below
// kMultiplyLevel. Folding inside the loop makes operators group to the left: 10 - 3 - 2 becomes 7,
// then 5.
bool ConstantEvaluator::BinaryLevel(int level) {
  auto operand = [this, level] { return level == kMultiplyLevel ? UnaryLevel() : BinaryLevel(level + 1); };
  bool r = operand();
  for (;;) {
    const std::optional<uint32_t> instruction = BinaryOperatorAt(level, c.token.code);
    if (!instruction) return r;
    if (!r) {
      Report(CompilerMessage::NoLeftOperand);
      // The placeholder gives the coming operator a left operand: "/ 4" is computed as 1 / 4.
      Push(level == kMultiplyLevel ? 1 : 0);
    }
    c.ListToken();
    c.Next();
    r = operand();
    if (!r) {
      malformed_ = true;  // no right operand: nothing to pop
      continue;
    }
    if (!HasValues(2)) continue;
    // The right operand was pushed last, so it comes off first; swapping these two pops would
    // reverse subtraction, division and shifts.
    const int32_t right = values_[--count_];
    const int32_t left = values_[--count_];
    const bool divides = *instruction == OpIDiv || *instruction == OpIMod;
    if (divides && right == 0) Report(CompilerMessage::DivisionByZero);
    Push(Apply(*instruction, left, right));
  }
}

// Recursion applies the operator nearest the operand first: -~5 turns 5 into -6, then into 6.
bool ConstantEvaluator::UnaryLevel() {
  bool r = Primary();
  if (r) return r;
  while (!r) {
    const std::optional<uint32_t> instruction = UnaryOperator(c.token.code);
    if (!instruction) break;
    NestingGuard guard;
    if (guard.TooDeep()) {
      // Passes over the remaining operators without recursing, then still reads the operand so the
      // caller gets its value.
      SkipUnaryOperators(c);
      return Primary();
    }
    c.ListToken();
    c.Next();
    r = UnaryLevel();
    if (!r) {
      malformed_ = true;  // nothing to apply the operator to
      continue;
    }
    // Instruction 0 is an operator that leaves the value unchanged, unlike an empty optional,
    // which means no operator.
    if (*instruction == 0 || !HasValues(1)) continue;
    int32_t& top = values_[count_ - 1];
    const auto v = static_cast<uint32_t>(top);
    // Unsigned negation keeps INT_MIN as INT_MIN instead of overflowing.
    if (*instruction == OpNeg) top = static_cast<int32_t>(0u - v);
    if (*instruction == OpNot) top = static_cast<int32_t>(~v);
    if (*instruction == OpLogicalNot) top = top == 0 ? 1 : 0;
  }
  return r;
}

// False means nothing was pushed or consumed, so UnaryLevel can try the same token as an operator.
bool ConstantEvaluator::Primary() {
  switch (c.token.code) {
    case TokenNumber:
      c.ListToken();
      Push(static_cast<int32_t>(c.token.value));
      c.Next();
      return true;
    case TokenTrue:
    case TokenFalse:
      c.ListToken();
      // True is 1 here but -1 from a comparison, so true == (1 == 1) evaluates to 0.
      Push(c.token.code == TokenTrue ? 1 : 0);
      c.Next();
      return true;
    case TokenLine:
      c.ListToken();
      Push(static_cast<int32_t>(ListingLine()));
      c.Next();
      return true;
    case TokenLeftParen:
      return Parenthesised();
    case TokenIdentifier:
      return Identifier();
    default:
      return false;
  }
}

bool ConstantEvaluator::Parenthesised() {
  NestingGuard guard;
  if (guard.TooDeep()) {
    SkipGroup(c);
    Push(0);
    return true;
  }
  ListingWrite("( ");
  c.Next();
  // "()" gets a 0 as its value. In "(1 +)" the 1 is still on the stack below that 0, and
  // `malformed_` rejects the expression.
  if (!BinaryLevel(kParenthesisLevel)) {
    ReportUnlessUnwinding(CompilerMessage::NoNumber);
    Push(0);
  }
  if (c.token.code != TokenRightParen) ReportUnlessUnwinding(CompilerMessage::NoRightParen);
  ListingWrite(") ");
  c.Next();
  return true;
}

// Returns true even for unknown or non-constant names, with 0 standing in, so that one bad name
// does not also raise the invalid-expression report.
bool ConstantEvaluator::Identifier() {
  const std::string name = c.token.text;
  Symbol* symbol = LookupSymbol(name.c_str());
  if (!symbol) {
    Report(CompilerMessage::UnknownWordNamed, name.c_str());
    c.Next();
    Push(0);
    return true;
  }
  if (IsVariable(symbol) && IsConstant(symbol)) {
    ListingWrite(name.c_str());
    ListingWrite(" ");
    const Symbol* type = VariableType(symbol);
    if (type && TypeCategory(type) >= kCategoryModule) Report(CompilerMessage::NotComputable, name.c_str());
    c.Next();
    Push(ConstantValue(symbol));
    return true;
  }
  Report(CompilerMessage::NotConstant, name.c_str());
  c.Next();
  Push(0);
  return true;
}

}  // namespace

int32_t EvaluateConstantExpression(Compiler& c) {
  ConstantEvaluator evaluator(c);
  return evaluator.Evaluate();
}

// The temporary Compiler refers to the caller's token, so the caller sees it advanced past the
// expression.
int32_t EvaluateConstantExpression(SourceStream* stream, Token& token) {
  Compiler c(stream, token);
  return EvaluateConstantExpression(c);
}

}  // namespace ruk
