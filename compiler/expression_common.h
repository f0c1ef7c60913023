// What the numeric expression compiler and the constant evaluator share:
// the precedence ladder and the guard that bounds how deeply expressions
// may nest (parentheses, unary operators, call arguments), so that a hostile
// source cannot exhaust the machine stack through recursion.
#pragma once

#include <cstdint>
#include <optional>

#include "compiler/lexer.h"
#include "compiler/messages.h"

namespace ruk {
struct Compiler;
}

namespace ruk::expr {

// Levels of the ladder, lowest first. Level 3 is where a parenthesised
// sub-expression starts, so || and && cannot appear inside parentheses.
inline constexpr int kLogicalOrLevel = 1;
inline constexpr int kParenthesisLevel = 3;
inline constexpr int kMultiplyLevel = 10;  // recovers a missing left operand with 1
inline constexpr int kUnaryLevel = 11;

// The instruction of `tokenCode` at binary `level`; none when the token is
// not an operator of that level.
std::optional<uint32_t> BinaryOperatorAt(int level, int32_t tokenCode);

// The instruction of a unary operator token (0 for +, which needs none);
// none when the token is not a unary operator.
std::optional<uint32_t> UnaryOperator(int32_t tokenCode);

// Nesting bound shared by every expression compiler of one compile.
inline constexpr int kMaxExpressionNesting = 256;

// Enters one nesting level for the lifetime of the object. When the bound is
// exceeded, TooDeep() is true and the error has been reported once for the
// outermost expression; the caller then consumes nothing and gives up.
class NestingGuard {
 public:
  NestingGuard();
  ~NestingGuard();
  NestingGuard(const NestingGuard&) = delete;
  NestingGuard& operator=(const NestingGuard&) = delete;
  bool TooDeep() const { return tooDeep_; }

 private:
  bool tooDeep_;
};

// True while an expression that was cut off for its nesting unwinds: the
// enclosing levels then add no messages of their own.
bool UnwindingTooDeep();

// Reports `message` unless an expression that nested too deeply unwinds.
void ReportUnlessUnwinding(CompilerMessage message);

// Recovery once the bound is met: the rest of the too deep construct is
// stepped over without compiling it, so that the enclosing levels see their
// own closing tokens and add no messages. Neither passes the end of a
// statement or block (";", "{", "}") or the end of input.
// SkipGroup: the current token is "("; consumes up to its matching ")".
void SkipGroup(Compiler& c);
// SkipOperand: consumes up to a "," or ")" that is not inside parentheses.
void SkipOperand(Compiler& c);
// SkipUnaryOperators: consumes a run of unary operator tokens.
void SkipUnaryOperators(Compiler& c);

}  // namespace ruk::expr
