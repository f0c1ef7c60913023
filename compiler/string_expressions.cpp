// String, handle and module expressions, and string literals in the
// listing. None of these has operators: a string expression is a run of
// terms concatenated into a target string the caller has put on the stack;
// handle and module expressions are a single term.
#include <cstdio>
#include <string>

#include "compiler/codegen.h"
#include "compiler/expression_common.h"
#include "compiler/expressions.h"
#include "compiler/lexer.h"
#include "compiler/symbols.h"
#include "vm/opcodes.h"

namespace ruk {

using namespace expr;

namespace {

constexpr char kUnknownWord[] = "ERROR: 未知の単語 '%s'\n";
constexpr char kInvalidWordInString[] = "ERROR: 文字列式に不正な単語がある '%s'\n";
constexpr char kNonStringFunction[] = "ERROR: 文字列式に返値が文字列でない関数がある '%s'\n";
constexpr char kNonStringMember[] = "ERROR: 文字列式に文字列を返さない関数がある\n";
constexpr char kNonStringVariable[] = "ERROR: 文字列式に文字列変数でない変数がある '%s'\n";
constexpr char kDotOnNonModule[] = "ERROR: モジュール変数でない変数に . 指定がある\n";
constexpr char kUnknownFunction[] = "ERROR: 不明な関数名\n";
constexpr char kNonHandleFunction[] = "ERROR: ハンドル式に返値がハンドルでない関数がある '%s'\n";
constexpr char kNonHandleMember[] = "ERROR: ハンドル式に返値がハンドルでない関数がある\n";
constexpr char kUndefinedMember[] = "ERROR: 未定義のメンバを指定している\n";
constexpr char kInvalidWord[] = "ERROR: 不正な単語\n";
constexpr char kNoPluginName[] = "ERROR: プラグイン名が見つからない\n";
constexpr char kNonModuleWord[] = "ERROR: モジュール式にモジュール変数でない単語がある '%s'\n";
constexpr char kInitializerNotLoadModule[] = "ERROR: モジュール変数の初期値が LoadModule( プラグイン名 ) でない\n";

uint32_t CategoryOf(const Symbol* type) { return type ? TypeCategory(type) : 0; }

uint32_t ResultCategory(const Symbol* function) { return CategoryOf(TypeById(ReturnType(function))); }

uint32_t VariableCategory(const Symbol* variable) { return CategoryOf(VariableType(variable)); }

// The joined name of a module member, as its prototype declared it.
std::string MemberName(const Symbol* variable, const char* member) {
  return std::string(variable->name) + "." + member;
}

// What a term does with the target: replace its content or append to it.
struct TermInstructions {
  uint32_t constant;  // CopyConstString / LinkConstString
  uint32_t string;    // CopyString / LinkString
};

constexpr TermInstructions kFirstTerm = {OpCopyConstString, OpCopyString};
constexpr TermInstructions kLaterTerm = {OpLinkConstString, OpLinkString};

// The returned string is owned by the caller: copy or append it, then free it.
void EmitCallTermTail(const TermInstructions& term) {
  Emit(OpPushTemp);
  Emit(term.string);
  Emit(OpPushTemp);
  Emit(OpDeleteString);
}

class StringExpression {
 public:
  StringExpression(SourceStream* stream, Token& token, int32_t paramBase)
      : stream_(stream), token_(token), paramBase_(paramBase) {}

  void Compile() {
    bool first = true;
    while (Term(first ? kFirstTerm : kLaterTerm)) first = false;
  }

 private:
  void Next() { ReadToken(stream_, token_); }
  // Each gives true when the expression goes on after the term.
  bool Term(const TermInstructions& term);
  bool FunctionTerm(Symbol* function, const TermInstructions& term);
  bool VariableTerm(Symbol* variable, const TermInstructions& term);
  bool MemberTerm(Symbol* variable, const TermInstructions& term);

  SourceStream* stream_;
  Token& token_;
  int32_t paramBase_;
};

bool StringExpression::Term(const TermInstructions& term) {
  if (token_.code == TokenString) {
    const uint32_t dataRef = PoolConstantBytes(token_.literal, token_.literalLength);
    Emit(term.constant);
    Emit(dataRef);
    ListingWriteLiteral(dataRef);
    Next();
    return true;
  }
  if (token_.code != TokenIdentifier) return false;
  Symbol* symbol = LookupSymbol(token_.text);
  if (!symbol) {
    ReportErrorWith(kUnknownWord, token_.text);
    return false;
  }
  if (IsFunction(symbol)) return FunctionTerm(symbol, term);
  if (IsVariable(symbol)) return VariableTerm(symbol, term);
  ReportErrorWith(kInvalidWordInString, token_.text);
  return false;
}

bool StringExpression::FunctionTerm(Symbol* function, const TermInstructions& term) {
  if (ResultCategory(function) != kCategoryString) {
    ReportErrorWith(kNonStringFunction, token_.text);
    return false;
  }
  const std::string name = token_.text;
  ListingWrite(name.c_str());
  ListingWrite("( ");
  CompileCall(stream_, name.c_str(), token_, paramBase_, 0, 0);
  ExpectToken(stream_, token_, TokenRightParen, ")");
  ListingWrite(") ");
  EmitCallTermTail(term);
  return true;
}

bool StringExpression::VariableTerm(Symbol* variable, const TermInstructions& term) {
  ListingWrite(variable->name);
  Next();
  if (token_.code == TokenDot) return MemberTerm(variable, term);
  if (VariableCategory(variable) != kCategoryString) {
    ReportErrorWith(kNonStringVariable, variable->name);
    Next();
    return false;
  }
  if (IsConstant(variable)) {
    Emit(term.constant);
    Emit(static_cast<uint32_t>(Address(variable)));
  } else {
    EmitLoadVariable(variable, paramBase_);
    Emit(term.string);
  }
  return true;
}

// variable . member ( arguments ): a plug-in function returning a string.
bool StringExpression::MemberTerm(Symbol* variable, const TermInstructions& term) {
  ListingWrite(".");
  if (VariableCategory(variable) != kCategoryModule) {
    ReportError(kDotOnNonModule);
    return false;
  }
  const VariableAccess load = VariableLoad(variable, paramBase_);
  Next();
  ListingWrite(token_.text);
  ListingWrite("( ");
  const std::string joined = MemberName(variable, token_.text);
  Symbol* function = LookupSymbol(joined.c_str());
  if (IsFunction(function)) {
    CompileCall(stream_, joined.c_str(), token_, paramBase_, load.instruction, load.operand);
    if (ResultCategory(function) != kCategoryString) ReportError(kNonStringMember);
  } else {
    ReportError(kUnknownFunction);
  }
  ListingWrite(") ");
  EmitCallTermTail(term);
  Next();
  return true;
}

// variable . member ( arguments ) in a handle expression; the current token
// is the module variable's name.
void CompileHandleMember(SourceStream* stream, Token& token, int32_t paramBase, Symbol* variable) {
  const VariableAccess load = VariableLoad(variable, paramBase);
  ReadToken(stream, token);
  ExpectToken(stream, token, TokenDot, ".");
  ListingWrite(".");
  ListingWrite(token.text);
  ListingWrite("( ");
  const std::string joined = MemberName(variable, token.text);
  Symbol* function = LookupSymbol(joined.c_str());
  if (IsFunction(function)) {
    CompileCall(stream, joined.c_str(), token, paramBase, load.instruction, load.operand);
    if (ResultCategory(function) != kCategoryHandle) ReportError(kNonHandleMember);
  } else {
    ReportError(kUndefinedMember);
  }
  ListingWrite(") ");
  Emit(OpPushTemp);
  ReadToken(stream, token);
}

void CompileHandleIdentifier(SourceStream* stream, Token& token, int32_t paramBase) {
  Symbol* symbol = LookupSymbol(token.text);
  if (!symbol) {
    ReportErrorWith(kUnknownWord, token.text);
    ReadToken(stream, token);
    return;
  }
  if (IsFunction(symbol)) {
    if (ResultCategory(symbol) != kCategoryHandle) {
      ReportErrorWith(kNonHandleFunction, token.text);
      ReadToken(stream, token);
      return;
    }
    const std::string name = token.text;
    ListingWrite("( ");
    CompileCall(stream, name.c_str(), token, paramBase, 0, 0);
    ExpectToken(stream, token, TokenRightParen, ")");
    ListingWrite(") ");
    Emit(OpPushTemp);
    return;
  }
  if (!IsVariable(symbol)) {
    ReportError(kInvalidWord);
    ReadToken(stream, token);
    return;
  }
  switch (VariableCategory(symbol)) {
    case kCategoryHandle:
      EmitLoadVariable(symbol, paramBase);
      ReadToken(stream, token);
      return;
    case kCategoryModule:
      CompileHandleMember(stream, token, paramBase, symbol);
      return;
    default:
      ReportErrorWith(kNonHandleFunction, token.text);
      ReadToken(stream, token);
      return;
  }
}

// LoadModule ( name ): the current token is LoadModule.
uint32_t CompileLoadModule(SourceStream* stream, Token& token, int32_t paramBase, int initializerMode) {
  uint32_t result = 0;
  ListingWrite("LoadModule( ");
  ReadToken(stream, token);
  ExpectToken(stream, token, TokenLeftParen, "(");
  if (initializerMode == kModuleOrdinary) {
    // The name string's handle is kept in Temp while LoadModule replaces it
    // on the stack by the module handle, and freed afterwards.
    Emit(OpCreateString);
    Emit(OpPopTemp);
    Emit(OpPushTemp);
    CompileStringExpression(stream, token, paramBase);
    Emit(OpLoadModule);
    Emit(OpPushTemp);
    Emit(OpDeleteString);
  } else if (token.code == TokenString) {
    result = PoolConstantBytes(token.literal, token.literalLength);
    ListingWriteLiteral(result);
    ReadToken(stream, token);
  } else {
    ReportError(kNoPluginName);
  }
  ExpectToken(stream, token, TokenRightParen, ")");
  ListingWrite(") ");
  return result;
}

// In initializer mode only LoadModule( "name" ) can stand; a single word in
// its place is taken as the faulty value, anything else is left to the caller.
void RejectInitializer(SourceStream* stream, Token& token) {
  ReportError(kInitializerNotLoadModule);
  if (token.code == TokenIdentifier || token.code == TokenHNull || token.code == TokenNumber) {
    ListingWrite(token.text);
    ListingWrite(" ");
    ReadToken(stream, token);
  }
}

// A module variable that pushes its module handle. Any other name is
// rejected: functions and types have nothing to load, and variables of
// other types hold no module handle.
void CompileModuleVariable(SourceStream* stream, Token& token, int32_t paramBase) {
  ListingWrite(token.text);
  ListingWrite(" ");
  Symbol* symbol = token.code == TokenIdentifier ? LookupSymbol(token.text) : nullptr;
  if (!symbol) {
    ReportError(kInvalidWord);
    return;
  }
  if (!IsVariable(symbol) || VariableCategory(symbol) != kCategoryModule) {
    ReportErrorWith(kNonModuleWord, token.text);
    ReadToken(stream, token);
    return;
  }
  EmitLoadVariable(symbol, paramBase);
  ReadToken(stream, token);
}

void AppendHex(std::string& out, uint8_t byte) {
  char buffer[8];
  std::snprintf(buffer, sizeof buffer, "\\x%X", static_cast<unsigned>(byte));
  out += buffer;
}

// One byte below 0x80 (or outside a multi-byte character) as the listing shows it.
void AppendEscaped(std::string& out, uint8_t byte) {
  switch (byte) {
    case 7: out += "\\a"; return;
    case 8: out += "\\b"; return;
    case 9: out += "\\t"; return;
    case 10: out += "\\n"; return;
    case 13: out += "\\r"; return;
    case '\\': out += "\\\\"; return;
    default:
      if (byte < 32) {
        AppendHex(out, byte);
      } else {
        out += static_cast<char>(byte);
      }
      return;
  }
}

}  // namespace

void CompileStringExpression(SourceStream* stream, Token& token, int32_t paramBase) {
  NestingGuard guard;
  if (guard.TooDeep()) {
    SkipOperand(stream, token);
    return;
  }
  StringExpression expression(stream, token, paramBase);
  expression.Compile();
}

void CompileHandleExpression(SourceStream* stream, Token& token, int32_t paramBase) {
  NestingGuard guard;
  if (guard.TooDeep()) {
    SkipOperand(stream, token);
    Emit(OpPushImmediate);
    Emit(0);
    return;
  }
  ListingWrite(token.text);
  switch (token.code) {
    case TokenHNull:
      Emit(OpPushImmediate);
      Emit(0);
      ReadToken(stream, token);
      return;
    case TokenIdentifier:
      CompileHandleIdentifier(stream, token, paramBase);
      return;
    default:
      ReportError(kInvalidWord);
      ReadToken(stream, token);
      return;
  }
}

uint32_t CompileModuleExpression(SourceStream* stream, Token& token, int32_t paramBase,
                                 int initializerMode) {
  NestingGuard guard;
  if (guard.TooDeep()) {
    SkipOperand(stream, token);
    if (initializerMode == kModuleOrdinary) {
      Emit(OpPushImmediate);
      Emit(0);
    }
    return 0;
  }
  if (token.code == TokenLoadModule) return CompileLoadModule(stream, token, paramBase, initializerMode);
  if (initializerMode != kModuleOrdinary) {
    RejectInitializer(stream, token);
    return 0;
  }
  CompileModuleVariable(stream, token, paramBase);
  return 0;
}

void ListingWriteLiteral(uint32_t dataRef) {
  const CodeGenerator* gen = CurrentGenerator();
  const uint32_t length = gen ? DataItemLength(gen, dataRef) : 0;
  const uint8_t* bytes = length ? DataItemBytes(gen, dataRef) : nullptr;
  if (!bytes) {
    ListingWrite("\"\" ");
    return;
  }
  const bool shiftJis = CurrentEncoding() == SourceEncoding::ShiftJis;
  std::string out = "\"";
  for (uint32_t i = 0; i < length; ++i) {
    const uint8_t byte = bytes[i];
    if (shiftJis && IsShiftJisLeadByte(byte)) {
      if (i + 1 == length) {
        AppendHex(out, byte);  // a lead byte without its trail byte
      } else {
        out += static_cast<char>(byte);
        out += static_cast<char>(bytes[++i]);  // the trail byte, unchanged
      }
    } else if (byte >= 0x80) {
      out += static_cast<char>(byte);  // UTF-8 sequences are never split
    } else {
      AppendEscaped(out, byte);
    }
  }
  out += "\" ";
  ListingWrite(out.data(), out.size());
}

}  // namespace ruk
