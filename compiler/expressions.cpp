// Numeric expressions and calls: a recursive-descent parser with one
// function per precedence level that emits stack code, each expression
// leaving exactly one word on the machine's stack.
#include "compiler/expressions.h"

#include <array>
#include <cstring>
#include <string>

#include "compiler/codegen.h"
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

int64_t BinaryOperatorAt(int level, int32_t tokenCode) {
  if (tokenCode < 0 || tokenCode >= kTokenCodeLimit) return -1;
  const OperatorSlot& slot = kOperatorByToken[static_cast<size_t>(tokenCode)];
  return slot.level == level ? static_cast<int64_t>(slot.instruction) : -1;
}

int64_t UnaryOperator(int32_t tokenCode) {
  switch (tokenCode) {
    case TokenPlus: return 0;
    case TokenMinus: return OpNeg;
    case TokenTilde: return OpNot;
    case TokenBang: return OpLogicalNot;
    default: return -1;
  }
}

NestingGuard::NestingGuard() : tooDeep_(nestingDepth >= kMaxExpressionNesting) {
  ++nestingDepth;
  if (tooDeep_ && !nestingReported) {
    nestingReported = true;
    ReportError(kNestedTooDeeply);
  }
}

NestingGuard::~NestingGuard() {
  if (--nestingDepth == 0) nestingReported = false;
}

bool UnwindingTooDeep() { return nestingReported; }

namespace {

enum class SkipMode { Group, Operand };

void SkipNested(SourceStream* stream, Token& token, SkipMode mode) {
  int depth = 0;
  for (;;) {
    switch (token.code) {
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
          ReadToken(stream, token);
          return;
        }
        break;
      case TokenComma:
        if (depth == 0) return;
        break;
      default:
        break;
    }
    ReadToken(stream, token);
  }
}

}  // namespace

void SkipGroup(SourceStream* stream, Token& token) { SkipNested(stream, token, SkipMode::Group); }

void SkipOperand(SourceStream* stream, Token& token) { SkipNested(stream, token, SkipMode::Operand); }

void SkipUnaryOperators(SourceStream* stream, Token& token) {
  while (UnaryOperator(token.code) >= 0) ReadToken(stream, token);
}

void ReportUnlessUnwinding(const char* message) {
  if (!nestingReported) ReportError(message);
}

}  // namespace expr

using namespace expr;

namespace {

constexpr char kNoLeftOperand[] = "ERROR: ２項演算子の前に数値が無い\n";
constexpr char kNoNumber[] = "ERROR: 式に数値が無い\n";
constexpr char kNoRightParen[] = "ERROR: ')' が見つからない\n";
constexpr char kNotFound[] = "ERROR: '%s' が見つからない\n";
constexpr char kUnknownWord[] = "ERROR: 未知の単語 '%s'\n";
constexpr char kNotComputable[] = "ERROR: 計算対象に出来ない変数 '%s' が式中に存在\n";
constexpr char kDotOnNonModule[] = "ERROR: モジュール変数でない変数に . 指定がある\n";
constexpr char kStringCallInNumber[] = "ERROR: 数式内に文字列を返す関数呼び出しがある\n";
constexpr char kVoidCallInNumber[] = "ERROR: 返値を持たない関数呼び出しが式中に存在\n";
constexpr char kUnknownFunction[] = "ERROR: 不明な関数名\n";

struct Parser {
  SourceStream* stream;
  Token& token;
  int32_t paramBase;

  void Next() { ReadToken(stream, token); }
  // The token's text, then the separating blank.
  void ListToken() {
    ListingWrite(token.text);
    ListingWrite(" ");
  }
  int BinaryLevel(int level);
  int UnaryLevel();
  int Primary();
  int Parenthesised();
  int Identifier();
  int ModuleMember(Symbol* variable);
  void SkipUnknownMemberCall();
};

uint32_t CategoryOf(const Symbol* type) { return type ? TypeCategory(type) : 0; }

bool IsNonNumericCategory(uint32_t category) { return category >= kCategoryModule; }

// Reports a call whose result cannot stand in a numeric expression.
void CheckNumericResult(const Symbol* function) {
  const Symbol* type = TypeById(ReturnType(function));
  if (type && TypeCategory(type) == kCategoryString) ReportError(kStringCallInNumber);
  if (!type || TypeSize(type) == 0) ReportError(kVoidCallInNumber);
}

int Parser::BinaryLevel(int level) {
  auto operand = [this, level] { return level == kMultiplyLevel ? UnaryLevel() : BinaryLevel(level + 1); };
  int r = operand();
  for (;;) {
    int64_t instruction = BinaryOperatorAt(level, token.code);
    if (instruction < 0) return r;
    if (r == 0) {
      ReportError(kNoLeftOperand);
      // A recovered divisor must not be zero.
      Emit(OpPushImmediate);
      Emit(level == kMultiplyLevel ? 1 : 0);
    }
    ListToken();
    Next();
    r = operand();
    Emit(static_cast<uint32_t>(instruction));
  }
}

int Parser::UnaryLevel() {
  int r = Primary();
  if (r != 0) return r;
  // A unary operator applies to a whole unary expression (--x, -!x).
  while (r == 0) {
    int64_t instruction = UnaryOperator(token.code);
    if (instruction < 0) break;
    NestingGuard guard;
    if (guard.TooDeep()) {
      SkipUnaryOperators(stream, token);
      return Primary();
    }
    ListToken();
    Next();
    r = UnaryLevel();
    if (instruction != 0) Emit(static_cast<uint32_t>(instruction));
  }
  return r;
}

int Parser::Primary() {
  switch (token.code) {
    case TokenNumber:
      ListToken();
      Emit(OpPushImmediate);
      Emit(token.value);
      Next();
      return 1;
    case TokenTrue:
    case TokenFalse:
      ListToken();
      Emit(OpPushImmediate);
      Emit(token.code == TokenTrue ? 1 : 0);
      Next();
      return 1;
    case TokenLine:
      ListToken();
      Emit(OpPushImmediate);
      Emit(ListingLine());
      Next();
      return 1;
    case TokenLeftParen:
      return Parenthesised();
    case TokenIdentifier:
      return Identifier();
    default:
      return 0;
  }
}

int Parser::Parenthesised() {
  NestingGuard guard;
  if (guard.TooDeep()) {
    SkipGroup(stream, token);
    Emit(OpPushImmediate);
    Emit(0);
    return 1;
  }
  ListingWrite("( ");
  Next();
  if (BinaryLevel(kParenthesisLevel) == 0) {
    ReportUnlessUnwinding(kNoNumber);
    Emit(OpPushImmediate);
    Emit(0);
  }
  if (token.code != TokenRightParen) ReportUnlessUnwinding(kNoRightParen);
  ListingWrite(") ");
  Next();
  return 1;
}

int Parser::Identifier() {
  const std::string name = token.text;
  Symbol* symbol = LookupSymbol(name.c_str());
  if (!symbol) {
    ReportErrorWith(kUnknownWord, name.c_str());
    Next();
    return 1;
  }
  if (IsVariable(symbol)) {
    ListingWrite(name.c_str());
    Next();
    if (token.code == TokenDot) return ModuleMember(symbol);
    ListingWrite(" ");
    if (IsNonNumericCategory(CategoryOf(VariableType(symbol)))) {
      ReportErrorWith(kNotComputable, symbol->name);
    }
    if (IsConstant(symbol)) {
      Emit(OpPushImmediate);
      Emit(static_cast<uint32_t>(Address(symbol)));
    } else {
      EmitLoadVariable(symbol, paramBase);
    }
    return 1;
  }
  if (IsFunction(symbol)) {
    ListingWrite(name.c_str());
    ListingWrite("( ");
    CompileCall(stream, name.c_str(), token, paramBase, 0, 0);
    ListingWrite(") ");
    CheckNumericResult(symbol);
    Emit(OpPushTemp);
    Next();
    return 1;
  }
  ReportErrorWith(kUnknownWord, name.c_str());
  Next();
  return 1;
}

// variable . member ( arguments ): a plug-in function called through a
// module variable. The current token is the ".".
int Parser::ModuleMember(Symbol* variable) {
  ListingWrite(".");
  if (CategoryOf(VariableType(variable)) != kCategoryModule) {
    ReportError(kDotOnNonModule);
    return 1;
  }
  const VariableAccess load = VariableLoad(variable, paramBase);
  Next();
  ListingWrite(token.text);
  ListingWrite("( ");
  const std::string joined = std::string(variable->name) + "." + token.text;
  Symbol* function = LookupSymbol(joined.c_str());
  if (!IsFunction(function)) {
    // A member never declared by a prototype: no call is compiled; a 0
    // stands in for its result.
    ReportError(kUnknownFunction);
    ListingWrite(") ");
    Emit(OpPushImmediate);
    Emit(0);
    SkipUnknownMemberCall();
    return 1;
  }
  CompileCall(stream, joined.c_str(), token, paramBase, load.instruction, load.operand);
  ListingWrite(") ");
  CheckNumericResult(function);
  Emit(OpPushTemp);
  Next();
  return 1;
}

// Steps over the member name and its parenthesised argument list, stopping
// at the end of a statement or block so that recovery never runs away.
void Parser::SkipUnknownMemberCall() {
  Next();
  if (token.code != TokenLeftParen) return;
  int depth = 0;
  for (;;) {
    switch (token.code) {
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
          Next();
          return;
        }
        break;
      default:
        break;
    }
    Next();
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

void CompileArgument(SourceStream* stream, Token& token, int32_t paramBase, uint32_t category) {
  switch (category) {
    case kCategoryString:
      Emit(OpCreateString);
      CompileStringExpression(stream, token, paramBase);
      return;
    case kCategoryModule:
      CompileModuleExpression(stream, token, paramBase, kModuleOrdinary);
      return;
    case kCategoryHandle:
      CompileHandleExpression(stream, token, paramBase);
      return;
    default:
      if (category < kCategoryModule) {
        if (CompileNumericExpression(stream, token, paramBase) == 0) {
          ReportUnlessUnwinding(kNoNumber);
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

int CompileNumericExpression(SourceStream* stream, Token& token, int32_t paramBase) {
  NestingGuard guard;
  if (guard.TooDeep()) {
    SkipOperand(stream, token);
    Emit(OpPushImmediate);
    Emit(0);
    return 1;
  }
  Parser parser{stream, token, paramBase};
  return parser.BinaryLevel(kLogicalOrLevel);
}

void CompileCall(SourceStream* stream, const char* name, Token& token, int32_t paramBase,
                 uint32_t moduleLoad, uint32_t moduleOperand) {
  NestingGuard guard;  // counts call nesting; the arguments' own guards recover
  Symbol* function = LookupSymbol(name);
  if (!IsFunction(function)) function = nullptr;
  const uint32_t n = function ? ParameterCount(function) : 0;

  ReadToken(stream, token);
  ExpectToken(stream, token, TokenLeftParen, "(");

  uint32_t i = 0;
  while (i < n) {
    CompileArgument(stream, token, paramBase, ParameterCategory(function, i));
    ++i;
    if (token.code != TokenComma) break;
    ListingWrite(", ");
    ReadToken(stream, token);
  }
  if (token.code != TokenRightParen) ReportUnlessUnwinding(kNoRightParen);

  EmitOmittedArguments(function, i, n);

  const char* dot = std::strchr(name, '.');
  if (dot) {
    const uint32_t reference = MemberNameReference(dot + 1);
    Emit(moduleLoad);
    Emit(moduleOperand);
    Emit(OpModuleCall);
    Emit(reference);
    Emit(n);
  } else {
    Emit(OpCall);
    Emit(function ? static_cast<uint32_t>(FunctionId(function)) : kNoTarget);
  }

  EmitArgumentCleanUp(function, n);
}

int ExpectToken(SourceStream* stream, Token& token, int32_t code, const char* text) {
  const bool found = token.code == code;
  if (!found) ReportErrorWith(kNotFound, text);
  ReadToken(stream, token);
  return found ? 1 : 0;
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

void EmitLoadVariable(Symbol* variable, int32_t paramBase) {
  const VariableAccess load = VariableLoad(variable, paramBase);
  Emit(load.instruction);
  Emit(load.operand);
}

}  // namespace ruk
