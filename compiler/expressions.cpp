// Numeric expressions and calls: a recursive-descent parser with one
// function per precedence level that emits stack code, each expression
// leaving exactly one word on the machine's stack.
#include "compiler/expressions.h"

#include <array>
#include <cassert>
#include <cstring>
#include <string>

#include "compiler/codegen.h"
#include "compiler/compiler_state.h"
#include "compiler/expression_common.h"
#include "compiler/lexer.h"
#include "compiler/symbols.h"
#include "vm/opcodes.h"

namespace ruk {
namespace expr {

namespace {

struct LadderEntry {
  int level;
  int32_t token;
  uint32_t instruction;
};

// The binary operators, level by level. <= and >= share the level of ==
// and != while < and > bind tighter; only the signed forms are emitted.
constexpr LadderEntry kLadder[] = {
    {1, TokenOrOr, OpLogicalOr},
    {2, TokenAndAnd, OpLogicalAnd},
    {3, TokenBar, OpOr},
    {4, TokenCaret, OpXor},
    {5, TokenAmpersand, OpAnd},
    {6, TokenEqual, OpEqual},
    {6, TokenNotEqual, OpNotEqual},
    {6, TokenLessEqual, OpLessOrEqual},
    {6, TokenGreaterEqual, OpGreaterOrEqual},
    {7, TokenLess, OpLess},
    {7, TokenGreater, OpGreater},
    {8, TokenShiftLeft, OpIShiftLeft},
    {8, TokenShiftRight, OpIShiftRight},
    {9, TokenPlus, OpAdd},
    {9, TokenMinus, OpSub},
    {10, TokenStar, OpIMul},
    {10, TokenSlash, OpIDiv},
    {10, TokenPercent, OpIMod},
};

int nestingDepth = 0;
bool nestingReported = false;

}  // namespace

namespace {

// The ladder indexed by token code, so each level asks with one look-up.
struct OperatorSlot {
  int level = 0;  // 0: not a binary operator
  uint32_t instruction = 0;
};
constexpr int kTokenCodeLimit = 64;

constexpr auto kOperatorByToken = [] {
  std::array<OperatorSlot, kTokenCodeLimit> table{};
  for (const LadderEntry& entry : kLadder) table[entry.token] = {entry.level, entry.instruction};
  return table;
}();

}  // namespace

std::optional<uint32_t> BinaryOperatorAt(int level, int32_t tokenCode) {
  if (tokenCode < 0 || tokenCode >= kTokenCodeLimit) return std::nullopt;
  const OperatorSlot& slot = kOperatorByToken[static_cast<size_t>(tokenCode)];
  if (slot.level != level) return std::nullopt;
  return slot.instruction;
}

std::optional<uint32_t> UnaryOperator(int32_t tokenCode) {
  switch (tokenCode) {
    case TokenPlus: return 0;
    case TokenMinus: return OpNeg;
    case TokenTilde: return OpNot;
    case TokenBang: return OpLogicalNot;
    default: return std::nullopt;
  }
}

NestingGuard::NestingGuard() : tooDeep_(nestingDepth >= kMaxExpressionNesting) {
  ++nestingDepth;
  if (tooDeep_ && !nestingReported) {
    nestingReported = true;
    Report(CompilerMessage::NestedTooDeeply);
  }
}

NestingGuard::~NestingGuard() {
  assert(nestingDepth > 0);
  if (--nestingDepth == 0) nestingReported = false;
}

bool UnwindingTooDeep() { return nestingReported; }

namespace {

enum class SkipMode { Group, Operand };

void SkipNested(Compiler& c, SkipMode mode) {
  int depth = 0;
  for (;;) {
    switch (c.token.code) {
      case TokenEnd:
      case TokenSemicolon:
      case TokenLeftBrace:
      case TokenRightBrace:
        return;
      case TokenLeftParen:
        ++depth;
        break;
      case TokenRightParen:
        if (depth == 0) return;  // closes an enclosing group
        if (--depth == 0 && mode == SkipMode::Group) {
          c.Next();
          return;
        }
        break;
      case TokenComma:
        if (depth == 0) return;
        break;
      default:
        break;
    }
    c.Next();
  }
}

}  // namespace

void SkipGroup(Compiler& c) { SkipNested(c, SkipMode::Group); }

void SkipOperand(Compiler& c) { SkipNested(c, SkipMode::Operand); }

void SkipUnaryOperators(Compiler& c) {
  while (UnaryOperator(c.token.code)) c.Next();
}

void ReportUnlessUnwinding(CompilerMessage message) {
  if (!nestingReported) Report(message);
}

}  // namespace expr

using namespace expr;

namespace {

struct Parser {
  Compiler& c;

  bool BinaryLevel(int level);
  bool UnaryLevel();
  bool Primary();
  bool Parenthesised();
  bool Identifier();
  bool ModuleMember(Symbol* variable);
  void SkipUnknownMemberCall();
};

uint32_t CategoryOf(const Symbol* type) { return type ? TypeCategory(type) : 0; }

bool IsNonNumericCategory(uint32_t category) { return category >= kCategoryModule; }

// Reports a call whose result cannot stand in a numeric expression.
void CheckNumericResult(const Symbol* function) {
  const Symbol* type = TypeById(ReturnType(function));
  if (type && TypeCategory(type) == kCategoryString) Report(CompilerMessage::StringCallInNumber);
  if (!type || TypeSize(type) == 0) Report(CompilerMessage::VoidCallInNumber);
}

bool Parser::BinaryLevel(int level) {
  auto operand = [this, level] { return level == kMultiplyLevel ? UnaryLevel() : BinaryLevel(level + 1); };
  bool r = operand();
  for (;;) {
    const std::optional<uint32_t> instruction = BinaryOperatorAt(level, c.token.code);
    if (!instruction) return r;
    if (!r) {
      Report(CompilerMessage::NoLeftOperand);
      // A recovered divisor must not be zero.
      Emit(OpPushImmediate);
      Emit(level == kMultiplyLevel ? 1 : 0);
    }
    c.ListToken();
    c.Next();
    r = operand();
    Emit(*instruction);
  }
}

bool Parser::UnaryLevel() {
  bool r = Primary();
  if (r) return r;
  // A unary operator applies to a whole unary expression (--x, -!x).
  while (!r) {
    const std::optional<uint32_t> instruction = UnaryOperator(c.token.code);
    if (!instruction) break;
    NestingGuard guard;
    if (guard.TooDeep()) {
      SkipUnaryOperators(c);
      return Primary();
    }
    c.ListToken();
    c.Next();
    r = UnaryLevel();
    if (*instruction != 0) Emit(*instruction);
  }
  return r;
}

bool Parser::Primary() {
  switch (c.token.code) {
    case TokenNumber:
      c.ListToken();
      Emit(OpPushImmediate);
      Emit(c.token.value);
      c.Next();
      return true;
    case TokenTrue:
    case TokenFalse:
      c.ListToken();
      Emit(OpPushImmediate);
      Emit(c.token.code == TokenTrue ? 1 : 0);
      c.Next();
      return true;
    case TokenLine:
      c.ListToken();
      Emit(OpPushImmediate);
      Emit(ListingLine());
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

bool Parser::Parenthesised() {
  NestingGuard guard;
  if (guard.TooDeep()) {
    SkipGroup(c);
    Emit(OpPushImmediate);
    Emit(0);
    return true;
  }
  ListingWrite("( ");
  c.Next();
  if (!BinaryLevel(kParenthesisLevel)) {
    ReportUnlessUnwinding(CompilerMessage::NoNumber);
    Emit(OpPushImmediate);
    Emit(0);
  }
  if (c.token.code != TokenRightParen) ReportUnlessUnwinding(CompilerMessage::NoRightParen);
  ListingWrite(") ");
  c.Next();
  return true;
}

bool Parser::Identifier() {
  const std::string name = c.token.text;
  Symbol* symbol = LookupSymbol(name.c_str());
  if (!symbol) {
    Report(CompilerMessage::UnknownWordNamed, name.c_str());
    c.Next();
    return true;
  }
  if (IsVariable(symbol)) {
    ListingWrite(name.c_str());
    c.Next();
    if (c.token.code == TokenDot) return ModuleMember(symbol);
    ListingWrite(" ");
    if (IsNonNumericCategory(CategoryOf(VariableType(symbol)))) {
      Report(CompilerMessage::NotComputable, symbol->name);
    }
    if (IsConstant(symbol)) {
      Emit(OpPushImmediate);
      Emit(static_cast<uint32_t>(ConstantValue(symbol)));
    } else {
      EmitLoadVariable(c, symbol);
    }
    return true;
  }
  if (IsFunction(symbol)) {
    ListingWrite(name.c_str());
    ListingWrite("( ");
    CompileCall(c, name.c_str());
    ListingWrite(") ");
    CheckNumericResult(symbol);
    Emit(OpPushTemp);
    c.Next();
    return true;
  }
  Report(CompilerMessage::UnknownWordNamed, name.c_str());
  c.Next();
  return true;
}

// variable . member ( arguments ): a plug-in function called through a
// module variable. The current token is the ".".
bool Parser::ModuleMember(Symbol* variable) {
  ListingWrite(".");
  if (CategoryOf(VariableType(variable)) != kCategoryModule) {
    Report(CompilerMessage::DotOnNonModule);
    return true;
  }
  const VariableAccess load = VariableLoad(variable, c.paramBase);
  c.Next();
  ListingWrite(c.token.text);
  ListingWrite("( ");
  const std::string joined = std::string(variable->name) + "." + c.token.text;
  Symbol* function = LookupSymbol(joined.c_str());
  if (!IsFunction(function)) {
    // A member never declared by a prototype: no call is compiled; a 0
    // stands in for its result.
    Report(CompilerMessage::UnknownFunction);
    ListingWrite(") ");
    Emit(OpPushImmediate);
    Emit(0);
    SkipUnknownMemberCall();
    return true;
  }
  CompileCall(c, joined.c_str(), load);
  ListingWrite(") ");
  CheckNumericResult(function);
  Emit(OpPushTemp);
  c.Next();
  return true;
}

// Steps over the member name and its parenthesised argument list, stopping
// at the end of a statement or block so that recovery never runs away.
void Parser::SkipUnknownMemberCall() {
  c.Next();
  if (c.token.code != TokenLeftParen) return;
  int depth = 0;
  for (;;) {
    switch (c.token.code) {
      case TokenEnd:
      case TokenSemicolon:
      case TokenLeftBrace:
      case TokenRightBrace:
        return;
      case TokenLeftParen:
        ++depth;
        break;
      case TokenRightParen:
        if (--depth == 0) {
          c.Next();
          return;
        }
        break;
      default:
        break;
    }
    c.Next();
  }
}

// Declared parameter count of a function (never more than the tables hold).
uint32_t ParameterCount(const Symbol* function) {
  uint32_t n = 0;
  while (n < static_cast<uint32_t>(kMaxParameters) && ParameterType(function, n) >= 0) ++n;
  return n;
}

uint32_t ParameterCategory(const Symbol* function, uint32_t index) {
  return CategoryOf(TypeById(ParameterType(function, index)));
}

void CompileArgument(Compiler& c, uint32_t category) {
  switch (category) {
    case kCategoryString:
      Emit(OpCreateString);
      CompileStringExpression(c);
      return;
    case kCategoryModule:
      CompileModuleExpression(c, kModuleOrdinary);
      return;
    case kCategoryHandle:
      CompileHandleExpression(c);
      return;
    default:
      if (category < kCategoryModule) {
        if (!CompileNumericExpression(c)) {
          ReportUnlessUnwinding(CompilerMessage::NoNumber);
          Emit(OpPushImmediate);
          Emit(0);
        }
      } else {
        Emit(OpPushImmediate);
        Emit(0);
      }
      return;
  }
}

// Runs of non-string words become one `op n`; a string between them ends
// the run.
class WordRun {
 public:
  explicit WordRun(uint32_t op) : op_(op) {}
  void Add() { ++count_; }
  void Flush() {
    if (count_ == 0) return;
    Emit(op_);
    Emit(count_);
    count_ = 0;
  }

 private:
  uint32_t op_;
  uint32_t count_ = 0;
};

// Fills in omitted trailing arguments: zero words for numbers, modules and
// handles (reserved together), a fresh empty string for each string.
void EmitOmittedArguments(const Symbol* function, uint32_t from, uint32_t n) {
  WordRun zeros(OpAddStackToSp);
  for (uint32_t i = from; i < n; ++i) {
    if (ParameterCategory(function, i) != kCategoryString) {
      zeros.Add();
      continue;
    }
    zeros.Flush();
    Emit(OpCreateString);
  }
  zeros.Flush();
}

// Drops the arguments after the call, last first, deleting string arguments.
void EmitArgumentCleanUp(const Symbol* function, uint32_t n) {
  WordRun drops(OpSubStackToSp);
  for (uint32_t i = n; i-- > 0;) {
    if (ParameterCategory(function, i) != kCategoryString) {
      drops.Add();
      continue;
    }
    drops.Flush();
    Emit(OpDeleteString);
  }
  drops.Flush();
}

// The data reference of a plug-in function's name, pooled with identical items.
uint32_t MemberNameReference(const char* member) {
  const auto length = static_cast<uint32_t>(std::strlen(member));
  uint32_t offset = PoolConstantBytes(member, length);
  return offset;
}

}  // namespace

bool CompileNumericExpression(Compiler& c) {
  NestingGuard guard;
  if (guard.TooDeep()) {
    SkipOperand(c);
    c.Emit(OpPushImmediate, 0);
    return true;
  }
  Parser parser{c};
  return parser.BinaryLevel(kLogicalOrLevel);
}

int CompileNumericExpression(SourceStream* stream, Token& token, int32_t paramBase) {
  Compiler c(stream, token, paramBase);
  return CompileNumericExpression(c) ? 1 : 0;
}

void CompileCall(Compiler& c, const char* name, std::optional<VariableAccess> module) {
  NestingGuard guard;  // counts call nesting; the arguments' own guards recover
  Symbol* function = LookupSymbol(name);
  if (!IsFunction(function)) function = nullptr;
  const uint32_t n = function ? ParameterCount(function) : 0;

  c.Next();
  c.Expect(TokenLeftParen, "(");

  uint32_t i = 0;
  while (i < n) {
    CompileArgument(c, ParameterCategory(function, i));
    ++i;
    if (c.token.code != TokenComma) break;
    c.List(", ");
    c.Next();
  }
  if (c.token.code != TokenRightParen) ReportUnlessUnwinding(CompilerMessage::NoRightParen);

  EmitOmittedArguments(function, i, n);

  const char* dot = std::strchr(name, '.');
  // Only a module member's name is joined with a dot, and its caller knows
  // how the module variable is loaded.
  assert(!dot || module);
  if (dot) {
    const uint32_t reference = MemberNameReference(dot + 1);
    // A member called without its module variable's load loads word 0.
    const VariableAccess load = module.value_or(VariableAccess{0, 0});
    Emit(load.instruction);
    Emit(load.operand);
    Emit(OpModuleCall);
    Emit(reference);
    Emit(n);
  } else {
    Emit(OpCall);
    Emit(function ? static_cast<uint32_t>(FunctionId(function)) : kNoTarget);
  }

  EmitArgumentCleanUp(function, n);
}

bool Compiler::Expect(int32_t code, const char* text) {
  const bool found = token.code == code;
  if (!found) Report(CompilerMessage::NotFoundNamed, text);
  Next();
  return found;
}

uint32_t VariableOperand(Symbol* variable, int32_t paramBase) {
  const int32_t address = Address(variable);
  if (address >= 0) return static_cast<uint32_t>(address);
  return static_cast<uint32_t>(paramBase - address - 3);
}

VariableAccess VariableLoad(Symbol* variable, int32_t paramBase) {
  const bool global = variable->level < kFunctionLevel;
  const bool isBool = CategoryOf(VariableType(variable)) == kCategoryBool;
  uint32_t instruction;
  if (isBool) {
    instruction = global ? OpBoolMemToStack : OpBoolMemToStackBp;
  } else {
    instruction = global ? OpMemToStack : OpMemToStackBp;
  }
  return {instruction, VariableOperand(variable, paramBase)};
}

void EmitLoadVariable(Compiler& c, Symbol* variable) {
  const VariableAccess load = VariableLoad(variable, c.paramBase);
  c.Emit(load.instruction, load.operand);
}

}  // namespace ruk
