// String, handle and module expressions, and string literals in the
// listing. None of these has operators: a string expression is a run of
// terms concatenated into a target string the caller has put on the stack;
// handle and module expressions are a single term.
#include <cstdio>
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
  explicit StringExpression(Compiler& compiler) : c(compiler) {}

  void Compile() {
    bool first = true;
    while (Term(first ? kFirstTerm : kLaterTerm)) first = false;
  }

 private:
  // Each gives true when the expression goes on after the term.
  bool Term(const TermInstructions& term);
  bool FunctionTerm(Symbol* function, const TermInstructions& term);
  bool VariableTerm(Symbol* variable, const TermInstructions& term);
  bool MemberTerm(Symbol* variable, const TermInstructions& term);

  Compiler& c;
};

bool StringExpression::Term(const TermInstructions& term) {
  if (c.token.code == TokenString) {
    const uint32_t dataRef = PoolConstantBytes(c.token.literal, c.token.literalLength);
    Emit(term.constant);
    Emit(dataRef);
    ListingWriteLiteral(dataRef);
    c.Next();
    return true;
  }
  if (c.token.code != TokenIdentifier) return false;
  Symbol* symbol = LookupSymbol(c.token.text);
  if (!symbol) {
    Report(CompilerMessage::UnknownWordNamed, c.token.text);
    return false;
  }
  if (IsFunction(symbol)) return FunctionTerm(symbol, term);
  if (IsVariable(symbol)) return VariableTerm(symbol, term);
  Report(CompilerMessage::BadWordInStringNamed, c.token.text);
  return false;
}

bool StringExpression::FunctionTerm(Symbol* function, const TermInstructions& term) {
  if (ResultCategory(function) != kCategoryString) {
    Report(CompilerMessage::NotStringFunctionNamed, c.token.text);
    return false;
  }
  const std::string name = c.token.text;
  ListingWrite(name.c_str());
  ListingWrite("( ");
  CompileCall(c, name.c_str());
  c.Expect(TokenRightParen, ")");
  ListingWrite(") ");
  EmitCallTermTail(term);
  return true;
}

bool StringExpression::VariableTerm(Symbol* variable, const TermInstructions& term) {
  ListingWrite(variable->name);
  c.Next();
  if (c.token.code == TokenDot) return MemberTerm(variable, term);
  if (VariableCategory(variable) != kCategoryString) {
    Report(CompilerMessage::NotStringVariable, variable->name);
    c.Next();
    return false;
  }
  if (IsConstant(variable)) {
    Emit(term.constant);
    Emit(static_cast<uint32_t>(ConstantValue(variable)));
  } else {
    EmitLoadVariable(c, variable);
    Emit(term.string);
  }
  return true;
}

// variable . member ( arguments ): a plug-in function returning a string.
bool StringExpression::MemberTerm(Symbol* variable, const TermInstructions& term) {
  ListingWrite(".");
  if (VariableCategory(variable) != kCategoryModule) {
    Report(CompilerMessage::DotOnNonModule);
    return false;
  }
  const VariableAccess load = VariableLoad(variable, c.paramBase);
  c.Next();
  ListingWrite(c.token.text);
  ListingWrite("( ");
  const std::string joined = MemberName(variable, c.token.text);
  Symbol* function = LookupSymbol(joined.c_str());
  if (IsFunction(function)) {
    CompileCall(c, joined.c_str(), load);
    if (ResultCategory(function) != kCategoryString) Report(CompilerMessage::NotStringFunction);
  } else {
    Report(CompilerMessage::UnknownFunction);
  }
  ListingWrite(") ");
  EmitCallTermTail(term);
  c.Next();
  return true;
}

// variable . member ( arguments ) in a handle expression; the current token
// is the module variable's name.
void CompileHandleMember(Compiler& c, Symbol* variable) {
  const VariableAccess load = VariableLoad(variable, c.paramBase);
  c.Next();
  c.Expect(TokenDot, ".");
  ListingWrite(".");
  ListingWrite(c.token.text);
  ListingWrite("( ");
  const std::string joined = MemberName(variable, c.token.text);
  Symbol* function = LookupSymbol(joined.c_str());
  if (IsFunction(function)) {
    CompileCall(c, joined.c_str(), load);
    if (ResultCategory(function) != kCategoryHandle) Report(CompilerMessage::NotHandleFunction);
  } else {
    Report(CompilerMessage::UnknownMember);
  }
  ListingWrite(") ");
  Emit(OpPushTemp);
  c.Next();
}

void CompileHandleIdentifier(Compiler& c) {
  Symbol* symbol = LookupSymbol(c.token.text);
  if (!symbol) {
    Report(CompilerMessage::UnknownWordNamed, c.token.text);
    c.Next();
    return;
  }
  if (IsFunction(symbol)) {
    if (ResultCategory(symbol) != kCategoryHandle) {
      Report(CompilerMessage::NotHandleFunctionNamed, c.token.text);
      c.Next();
      return;
    }
    const std::string name = c.token.text;
    ListingWrite("( ");
    CompileCall(c, name.c_str());
    c.Expect(TokenRightParen, ")");
    ListingWrite(") ");
    Emit(OpPushTemp);
    return;
  }
  if (!IsVariable(symbol)) {
    Report(CompilerMessage::InvalidWord);
    c.Next();
    return;
  }
  switch (VariableCategory(symbol)) {
    case kCategoryHandle:
      EmitLoadVariable(c, symbol);
      c.Next();
      return;
    case kCategoryModule:
      CompileHandleMember(c, symbol);
      return;
    default:
      Report(CompilerMessage::NotHandleFunctionNamed, c.token.text);
      c.Next();
      return;
  }
}

// LoadModule ( name ): the current token is LoadModule.
uint32_t CompileLoadModule(Compiler& c, int initializerMode) {
  uint32_t result = 0;
  ListingWrite("LoadModule( ");
  c.Next();
  c.Expect(TokenLeftParen, "(");
  if (initializerMode == kModuleOrdinary) {
    // The name string's handle is kept in Temp while LoadModule replaces it
    // on the stack by the module handle, and freed afterwards.
    Emit(OpCreateString);
    Emit(OpPopTemp);
    Emit(OpPushTemp);
    CompileStringExpression(c);
    Emit(OpLoadModule);
    Emit(OpPushTemp);
    Emit(OpDeleteString);
  } else if (c.token.code == TokenString) {
    result = PoolConstantBytes(c.token.literal, c.token.literalLength);
    ListingWriteLiteral(result);
    c.Next();
  } else {
    Report(CompilerMessage::PlugInNameMissing);
  }
  c.Expect(TokenRightParen, ")");
  ListingWrite(") ");
  return result;
}

// In initializer mode only LoadModule( "name" ) can stand; a single word in
// its place is taken as the faulty value, anything else is left to the caller.
void RejectInitializer(Compiler& c) {
  Report(CompilerMessage::ModuleInitializer);
  if (c.token.code == TokenIdentifier || c.token.code == TokenHNull || c.token.code == TokenNumber) {
    ListingWrite(c.token.text);
    ListingWrite(" ");
    c.Next();
  }
}

// A module variable that pushes its module handle. Any other name is
// rejected: functions and types have nothing to load, and variables of
// other types hold no module handle.
void CompileModuleVariable(Compiler& c) {
  ListingWrite(c.token.text);
  ListingWrite(" ");
  Symbol* symbol = c.token.code == TokenIdentifier ? LookupSymbol(c.token.text) : nullptr;
  if (!symbol) {
    Report(CompilerMessage::InvalidWord);
    return;
  }
  if (!IsVariable(symbol) || VariableCategory(symbol) != kCategoryModule) {
    Report(CompilerMessage::NotModuleWord, c.token.text);
    c.Next();
    return;
  }
  EmitLoadVariable(c, symbol);
  c.Next();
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

void CompileStringExpression(Compiler& c) {
  NestingGuard guard;
  if (guard.TooDeep()) {
    SkipOperand(c);
    return;
  }
  StringExpression expression(c);
  expression.Compile();
}

void CompileHandleExpression(Compiler& c) {
  NestingGuard guard;
  if (guard.TooDeep()) {
    SkipOperand(c);
    c.Emit(OpPushImmediate, 0);
    return;
  }
  c.List(c.token.text);
  switch (c.token.code) {
    case TokenHNull:
      c.Emit(OpPushImmediate, 0);
      c.Next();
      return;
    case TokenIdentifier:
      CompileHandleIdentifier(c);
      return;
    default:
      Report(CompilerMessage::InvalidWord);
      c.Next();
      return;
  }
}

uint32_t CompileModuleExpression(Compiler& c, int initializerMode) {
  NestingGuard guard;
  if (guard.TooDeep()) {
    SkipOperand(c);
    if (initializerMode == kModuleOrdinary) c.Emit(OpPushImmediate, 0);
    return 0;
  }
  if (c.token.code == TokenLoadModule) return CompileLoadModule(c, initializerMode);
  if (initializerMode != kModuleOrdinary) {
    RejectInitializer(c);
    return 0;
  }
  CompileModuleVariable(c);
  return 0;
}

void CompileStringExpression(SourceStream* stream, Token& token, int32_t paramBase) {
  Compiler c(stream, token, paramBase);
  CompileStringExpression(c);
}

void CompileHandleExpression(SourceStream* stream, Token& token, int32_t paramBase) {
  Compiler c(stream, token, paramBase);
  CompileHandleExpression(c);
}

uint32_t CompileModuleExpression(SourceStream* stream, Token& token, int32_t paramBase,
                                 int initializerMode) {
  Compiler c(stream, token, paramBase);
  return CompileModuleExpression(c, initializerMode);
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
