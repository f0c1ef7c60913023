// Statements. Each statement writes itself to the listing and ends its text
// with a newline, so the listing puts an event check (ExceptProcess) after
// the code of every statement line.
#include "compiler/statements.h"

#include <cstdio>

#include "compiler/codegen.h"
#include "compiler/driver.h"
#include "compiler/expressions.h"
#include "compiler/lexer.h"
#include "compiler/symbols.h"
#include "vm/opcodes.h"

namespace ruk {
namespace {

constexpr char kOutOfMemory[] = "ERROR: メモリ不足\n";
constexpr char kUnknownWordNamed[] = "ERROR: 未知の単語 '%s'\n";
constexpr char kUnknownWord[] = "ERROR: 未知の単語\n";
constexpr char kInvalidWord[] = "ERROR: 不正な単語\n";
constexpr char kNoNumber[] = "ERROR: 式に数値が無い\n";

void Next(SourceStream* stream, Token& token) { ReadToken(stream, token); }

void Write(const char* text) { ListingWrite(text); }

void Emit2(uint32_t opcode, uint32_t operand) {
  Emit(opcode);
  Emit(operand);
}

CodeGenerator* Gen() { return CurrentGenerator(); }

// A label at the current end of code; a label the symbol tables could not
// make is reported with `failure` and its result used regardless.
uint32_t Label(const char* failure = kOutOfMemory) {
  uint32_t label = PlaceLabel(Gen());
  if (label >= 0xFFFFFFFEu) ReportError(failure);
  return label;
}

void OpenScope() {
  if (PushScope() != 0) ReportError(kOutOfMemory);
}

// A numeric expression that must be there: a missing one is reported and
// compiled as 0.
// Blocks nest through recursion; a source that nests deeper than any program
// needs could exhaust the machine stack, so such a block is reported and
// skipped (iteratively) up to its matching "}".
constexpr int32_t kMaxBlockLevel = 256;

void SkipTooDeepBlock(SourceStream* stream, Token& token) {
  ReportError("ERROR: ブロックの入れ子が深すぎる\n");
  uint64_t open = 1;
  while (token.code != TokenEnd) {
    if (token.code == TokenLeftBrace) ++open;
    if (token.code == TokenRightBrace && --open == 0) break;
    ReadToken(stream, token);
  }
  if (token.code == TokenEnd) ReportError("ERROR: '}' が見つからない\n");
  ReadToken(stream, token);
}

// A numeric expression that must stand here (a condition, a count, a value
// assigned); without one the error is reported and 0 stands in its place.
void CompileRequiredNumber(SourceStream* stream, Token& token, int32_t paramBase) {
  if (!CompileNumericExpression(stream, token, paramBase)) {
    ReportError(kNoNumber);
    Emit2(OpPushImmediate, 0);
  }
}

Symbol* TypeOf(int32_t typeId) { return TypeById(typeId); }

// The local string variables of the function being compiled, last declared
// first; parameters (negative addresses) are left out: their strings belong
// to the caller.
template <typename Action>
void ForEachLocalString(Action action) {
  ForEachVariable(kFunctionLevel, kCategoryString, CurrentSourceNumber(), [&](Symbol* variable) {
    if (Address(variable) >= 0) action(Address(variable));
  });
}

// Deletes the local strings and gives the frame back (before a Return).
void EmitFrameExit(uint32_t localWords, int32_t paramBase) {
  if (localWords != 0) {
    ForEachLocalString([](int32_t address) {
      Emit2(OpMemToStackBp, static_cast<uint32_t>(address));
      Emit(OpDeleteString);
    });
    Emit2(OpSubStackToSp, localWords);
    Emit(OpPopBp);
  } else if (paramBase < 0) {
    Emit(OpPopBp);
  }
}

// The block end of a function body that had no return statement.
void EmitBodyEnd(const BlockContext& context) {
  // A string function falling off its end returns an empty string.
  if (TypeCategory(TypeOf(context.returnType)) == kCategoryString) {
    Emit(OpCreateString);
    Emit(OpPopTemp);
  }
  EmitFrameExit(context.localWords, context.paramBase);
}

// A nested block: its own scope, its "{" expected first, the listing line
// of its closing "}".
void CompileNestedBlock(SourceStream* stream, Token& token, const BlockContext& context,
                        uint32_t breakLabel) {
  ExpectToken(stream, token, TokenLeftBrace, "{");
  Write("{\n");
  OpenScope();
  CompileBlock(stream, token, context.localWords, context.returnType, context.paramBase,
               breakLabel);
  PopScope();
  ListingIndent();
  Write("}\n");
}

// WaitExcept, DisableExcept and EnableExcept: the instruction, then "( ) ;".
void CompileBareEventStatement(SourceStream* stream, Token& token, uint32_t opcode,
                               const char* listing) {
  Emit(opcode);
  Next(stream, token);
  ExpectToken(stream, token, TokenLeftParen, "(");
  ExpectToken(stream, token, TokenRightParen, ")");
  ExpectToken(stream, token, TokenSemicolon, ";");
  ListingIndent();
  Write(listing);
}

// The store instruction of a variable's kind and level.
uint32_t StoreInstruction(uint32_t category, const Symbol* variable) {
  const bool global = variable->level < kFunctionLevel;
  if (category == kCategoryBool) return global ? OpStackToBoolMem : OpStackBpToBoolMem;
  return global ? OpStackToMem : OpStackBpToMem;
}

// "variable.member( args )" as a statement: the result is dropped.
void CompilePluginCallStatement(SourceStream* stream, Token& token, Symbol* variable,
                                int32_t paramBase) {
  VariableAccess load = VariableLoad(variable, paramBase);
  Next(stream, token);
  Write(token.text);
  Write("( ");
  char joined[2 * kSymbolNameSize + 2];
  std::snprintf(joined, sizeof joined, "%s.%s", variable->name, token.text);
  Symbol* function = LookupSymbol(joined);
  if (IsFunction(function)) {
    CompileCall(stream, joined, token, paramBase, load.instruction, load.operand);
    if (TypeCategory(TypeOf(ReturnType(function))) == kCategoryString) {
      Emit(OpPushTemp);
      Emit(OpDeleteString);
    }
  } else {
    ReportError("ERROR: 不明な関数名\n");
  }
  Write(") ");
  Next(stream, token);
}

// "variable = value": the right side by the variable's type.
void CompileAssignment(SourceStream* stream, Token& token, Symbol* variable, int32_t paramBase) {
  ExpectToken(stream, token, TokenAssign, "=");
  Write(" = ");
  const uint32_t category = TypeCategory(VariableType(variable));
  const bool assignable = category < kCategoryModule || category == kCategoryModule ||
                          category == kCategoryString || category == kCategoryHandle;
  if (IsConstant(variable) || !assignable) {
    ReportError("ERROR: 代入が許可されない変数への代入\n");
    return;
  }
  switch (category) {
    case kCategoryString:
      // The new string is filled first; the old one is freed after.
      Emit(OpCreateString);
      CompileStringExpression(stream, token, paramBase);
      if (token.code != TokenSemicolon) ReportError("ERROR: 文字列式に不正な単語がある\n");
      EmitLoadVariable(variable, paramBase);
      Emit(OpDeleteString);
      EmitStoreVariable(category, variable, paramBase);
      break;
    case kCategoryHandle:
      CompileHandleExpression(stream, token, paramBase);
      if (token.code != TokenSemicolon) ReportError("ERROR: ハンドル代入式に不正な単語がある\n");
      EmitStoreVariable(category, variable, paramBase);
      break;
    case kCategoryModule:
      CompileModuleExpression(stream, token, paramBase, kModuleOrdinary);
      if (token.code != TokenSemicolon) ReportError("ERROR: モジュール代入式に不正な単語がある\n");
      EmitStoreVariable(category, variable, paramBase);
      break;
    default:
      CompileRequiredNumber(stream, token, paramBase);
      EmitStoreVariable(category, variable, paramBase);
      break;
  }
}

}  // namespace

void EmitStoreVariable(uint32_t category, Symbol* variable, int32_t paramBase) {
  Emit2(StoreInstruction(category, variable), VariableOperand(variable, paramBase));
}

int CompileBlock(SourceStream* stream, Token& token, uint32_t localWords, int32_t returnType,
                 int32_t paramBase, uint32_t breakLabel) {
  if (ScopeLevel() > kMaxBlockLevel) {
    SkipTooDeepBlock(stream, token);
    return 1;
  }
  const bool body = ScopeLevel() == kFunctionLevel;
  if (body) {
    localWords = CompileLocals(stream, token, kFunctionLevel);
    if (localWords == 0 && paramBase < 0) Emit(OpPushBp);
  }
  const BlockContext context{localWords, returnType, paramBase, breakLabel};

  while (token.code != TokenRightBrace && token.code != TokenEnd) {
    switch (token.code) {
      case TokenWhile:
        CompileWhile(stream, token, context);
        break;
      case TokenDo:
        CompileDo(stream, token, context);
        break;
      case TokenFor:
        CompileFor(stream, token, context);
        break;
      case TokenIf:
        CompileIf(stream, token, context);
        break;
      case TokenReturn:
        // A return statement ends its block.
        CompileReturn(stream, token, context);
        ExpectToken(stream, token, TokenRightBrace, "}");
        return 0;
      case TokenBreak:
        if (breakLabel == 0) ReportError("ERROR: break できない場所に break がある\n");
        EmitJump(Gen(), breakLabel);
        Next(stream, token);
        break;
      case TokenDebug:
        CompileDebug(stream, token, context);
        break;
      case TokenDebugStr:
        CompileDebugStr(stream, token, context);
        break;
      case TokenRegistExcept:
        CompileRegistExcept(stream, token, context);
        break;
      case TokenUnregistExcept:
        CompileUnregistExcept(stream, token, context);
        break;
      case TokenUnloadModule:
        CompileUnloadModule(stream, token, context);
        break;
      case TokenWaitExcept:
        CompileBareEventStatement(stream, token, OpHalt, "WaitExcept();\n");
        break;
      case TokenDisableExcept:
        CompileBareEventStatement(stream, token, OpDisableExcept, "DisableExcept();\n");
        break;
      case TokenEnableExcept:
        CompileBareEventStatement(stream, token, OpEnableExcept, "EnableExcept();\n");
        break;
      case TokenIdentifier:
        ListingIndent();
        CompileSimpleStatement(stream, token, paramBase);
        Write(";\n");
        ExpectToken(stream, token, TokenSemicolon, ";");
        break;
      case TokenSemicolon:
        Next(stream, token);
        break;
      default:
        ReportErrorWith("ERROR: 未知の命令文(%s)\n", token.text);
        Next(stream, token);
        break;
    }
  }
  if (token.code == TokenEnd) ReportError("ERROR: '}' が見つからない\n");
  if (body) EmitBodyEnd(context);
  Next(stream, token);
  return 1;
}

uint32_t CompileLocals(SourceStream* stream, Token& token, int32_t level) {
  uint32_t words = 0;
  for (;;) {
    Symbol* type = LookupSymbol(token.text);
    if (!type || TypeId(type) < 0) break;
    if (TypeSize(type) == 0) {
      ReportError("ERROR: 不正な変数型名\n");
      break;
    }
    const int32_t typeId = TypeId(type);
    const uint32_t size = static_cast<uint32_t>(TypeSize(type));
    ListingIndent();
    Write(token.text);
    Write(" ");
    Next(stream, token);
    for (;;) {
      if (token.code != TokenIdentifier) {
        ReportError("ERROR: 不正な変数名\n");
        break;
      }
      int error = 0;
      Symbol* local = AddSymbol(token.text, level, CurrentSourceNumber(), &error);
      if (!local) {
        ReportError(error == kSymbolDuplicate ? "ERROR: すでに宣言済みの変数\n" : kOutOfMemory);
        break;
      }
      if (MakeVariable(local, typeId) != 0) {
        ReportError(kOutOfMemory);
        break;
      }
      Write(token.text);
      Write(" ");
      SetAddress(local, static_cast<int32_t>(words));
      words += (size + 3) / 4;
      Next(stream, token);
      if (token.code != TokenComma) break;
      Write(", ");
      Next(stream, token);
    }
    ExpectToken(stream, token, TokenSemicolon, ";");
    Write(";\n");
  }
  if (words != 0) {
    Emit(OpPushBp);
    Emit2(OpAddStackToSp, words);
    ForEachLocalString([](int32_t address) {
      Emit(OpCreateString);
      Emit2(OpStackBpToMem, static_cast<uint32_t>(address));
    });
  }
  return words;
}

void CompileSimpleStatement(SourceStream* stream, Token& token, int32_t paramBase) {
  Symbol* symbol = LookupSymbol(token.text);
  if (IsVariable(symbol)) {
    Write(symbol->name);
    Next(stream, token);
    if (token.code != TokenDot) {
      CompileAssignment(stream, token, symbol, paramBase);
      return;
    }
    Write(".");
    if (TypeCategory(VariableType(symbol)) != kCategoryModule) {
      ReportError("ERROR: モジュール変数でない変数に . 指定がある\n");
      return;
    }
    CompilePluginCallStatement(stream, token, symbol, paramBase);
    return;
  }
  if (IsFunction(symbol)) {
    Write(symbol->name);
    Write("( ");
    CompileCall(stream, symbol->name, token, paramBase, 0, 0);
    Write(") ");
    if (TypeCategory(TypeOf(ReturnType(symbol))) == kCategoryString) {
      Emit(OpPushTemp);
      Emit(OpDeleteString);
    }
    Next(stream, token);
    return;
  }
  // Unknown, or a type name: nothing is consumed.
  ReportErrorWith(kUnknownWordNamed, token.text);
}

void CompileWhile(SourceStream* stream, Token& token, const BlockContext& context) {
  ListingIndent();
  Write("while( ");
  uint32_t top = Label();
  Next(stream, token);
  ExpectToken(stream, token, TokenLeftParen, "(");
  CompileRequiredNumber(stream, token, context.paramBase);
  ExpectToken(stream, token, TokenRightParen, ")");
  Write(") ");

  // The exit is reached through a trampoline: breaks jump to it before the
  // loop's end is known.
  uint32_t toBody = EmitBranchTrue(Gen(), kNoTarget);
  uint32_t breakLabel = Label();
  uint32_t toExit = EmitJump(Gen(), kNoTarget);
  PatchWord(Gen(), toBody, Label());

  CompileNestedBlock(stream, token, context, breakLabel);
  EmitJump(Gen(), top);
  PatchWord(Gen(), toExit, Label());
}

void CompileDo(SourceStream* stream, Token& token, const BlockContext& context) {
  constexpr char kLabelFailure[] = "ERROR: not メモリ不足\n";
  ListingIndent();
  Write("do ");
  uint32_t toBody = EmitJump(Gen(), kNoTarget);
  uint32_t breakLabel = Label(kLabelFailure);
  uint32_t toExit = EmitJump(Gen(), kNoTarget);
  uint32_t body = Label(kLabelFailure);
  PatchWord(Gen(), toBody, body);

  Next(stream, token);
  ExpectToken(stream, token, TokenLeftBrace, "{");
  Write("{\n");
  OpenScope();
  CompileBlock(stream, token, context.localWords, context.returnType, context.paramBase,
               breakLabel);
  PopScope();
  // The closing "}" shares its listing line with the loop's condition.
  ListingIndent();
  Write("} while( ");
  ExpectToken(stream, token, TokenWhile, "while");
  ExpectToken(stream, token, TokenLeftParen, "(");
  CompileRequiredNumber(stream, token, context.paramBase);
  ExpectToken(stream, token, TokenRightParen, ")");
  ExpectToken(stream, token, TokenSemicolon, ";");
  EmitBranchTrue(Gen(), body);
  Write(");\n");
  PatchWord(Gen(), toExit, Label(kLabelFailure));
}

void CompileFor(SourceStream* stream, Token& token, const BlockContext& context) {
  ListingIndent();
  Next(stream, token);
  Write("for");
  ExpectToken(stream, token, TokenLeftParen, "(");
  Write("( ");
  if (token.code != TokenSemicolon) CompileSimpleStatement(stream, token, context.paramBase);
  ExpectToken(stream, token, TokenSemicolon, ";");
  Write("; ");

  uint32_t condition = Label();
  if (token.code == TokenSemicolon) {
    Emit2(OpPushImmediate, 1);  // an empty condition is true
  } else {
    CompileRequiredNumber(stream, token, context.paramBase);
  }
  ExpectToken(stream, token, TokenSemicolon, ";");
  Write("; ");

  uint32_t toBody = EmitBranchTrue(Gen(), kNoTarget);
  uint32_t breakLabel = Label();
  uint32_t toExit = EmitJump(Gen(), kNoTarget);
  uint32_t step = Label();
  if (token.code != TokenRightParen) CompileSimpleStatement(stream, token, context.paramBase);
  ExpectToken(stream, token, TokenRightParen, ")");
  Write(") ");
  EmitJump(Gen(), condition);
  PatchWord(Gen(), toBody, Label());

  OpenScope();
  ExpectToken(stream, token, TokenLeftBrace, "{");
  Write("{\n");
  CompileBlock(stream, token, context.localWords, context.returnType, context.paramBase,
               breakLabel);
  PopScope();
  ListingIndent();
  Write("}\n");
  EmitJump(Gen(), step);
  PatchWord(Gen(), toExit, Label());
}

void CompileIf(SourceStream* stream, Token& token, const BlockContext& context) {
  PatchList ends;
  PatchListInit(&ends);
  ListingIndent();
  for (;;) {
    Write("if( ");
    Next(stream, token);
    ExpectToken(stream, token, TokenLeftParen, "(");
    CompileRequiredNumber(stream, token, context.paramBase);
    ExpectToken(stream, token, TokenRightParen, ")");
    Write(") ");
    uint32_t toNext = EmitBranchFalse(Gen(), kNoTarget);
    CompileNestedBlock(stream, token, context, context.breakLabel);
    if (token.code == TokenElse && !PatchListAddJump(&ends, Gen())) ReportError(kOutOfMemory);
    PatchWord(Gen(), toNext, Label());
    if (token.code != TokenElse) break;
    ListingIndent();
    Write("else ");
    Next(stream, token);
    if (token.code == TokenIf) continue;  // an else-if chain
    CompileNestedBlock(stream, token, context, context.breakLabel);
    break;
  }
  PatchListPatch(&ends, Gen(), Label());
  PatchListFree(&ends);
}

void CompileReturn(SourceStream* stream, Token& token, const BlockContext& context) {
  ListingIndent();
  Write("return ");
  Next(stream, token);
  Symbol* type = TypeOf(context.returnType);
  if (TypeCategory(type) == kCategoryString) {
    Emit(OpCreateString);
    CompileStringExpression(stream, token, context.paramBase);
    Emit(OpPopTemp);
  } else if (TypeSize(type) >= 1) {
    // Module and handle results are compiled as numbers.
    CompileRequiredNumber(stream, token, context.paramBase);
    Emit(OpPopTemp);
  }
  EmitFrameExit(context.localWords, context.paramBase);
  Emit(OpReturn);
  ExpectToken(stream, token, TokenSemicolon, ";");
  Write(";\n");
}

void CompileDebug(SourceStream* stream, Token& token, const BlockContext& context) {
  ListingIndent();
  Write("Debug( ");
  Next(stream, token);
  ExpectToken(stream, token, TokenLeftParen, "(");
  CompileRequiredNumber(stream, token, context.paramBase);
  ExpectToken(stream, token, TokenRightParen, ")");
  ExpectToken(stream, token, TokenSemicolon, ";");
  Write(");\n");
  Emit(OpDebugNumber);
}

void CompileDebugStr(SourceStream* stream, Token& token, const BlockContext& context) {
  ListingIndent();
  Write("DebugStr( ");
  Next(stream, token);
  ExpectToken(stream, token, TokenLeftParen, "(");
  Emit(OpCreateString);
  CompileStringExpression(stream, token, context.paramBase);
  ExpectToken(stream, token, TokenRightParen, ")");
  ExpectToken(stream, token, TokenSemicolon, ";");
  Write(");\n");
  Emit(OpDebugString);
  Emit(OpDeleteString);
}

void CompileRegistExcept(SourceStream* stream, Token& token, const BlockContext& context) {
  ListingIndent();
  Write("RegistExcept( ");
  Next(stream, token);
  ExpectToken(stream, token, TokenLeftParen, "(");
  CompileRequiredNumber(stream, token, context.paramBase);
  ExpectToken(stream, token, TokenComma, ",");
  Write(",");
  int32_t handler = 0;
  Symbol* symbol = LookupSymbol(token.text);
  if (!symbol) {
    ReportError(kUnknownWord);
  } else {
    handler = FunctionId(symbol);
    if (handler < 0) ReportError("ERROR: 関数名でない単語\n");
  }
  Emit2(OpRegistExcept, static_cast<uint32_t>(handler));
  Write(token.text);
  Next(stream, token);
  ExpectToken(stream, token, TokenRightParen, ")");
  ExpectToken(stream, token, TokenSemicolon, ";");
  Write(" );\n");
}

void CompileUnregistExcept(SourceStream* stream, Token& token, const BlockContext& context) {
  ListingIndent();
  Write("UnregistExcept( ");
  Next(stream, token);
  ExpectToken(stream, token, TokenLeftParen, "(");
  CompileRequiredNumber(stream, token, context.paramBase);
  Emit(OpUnregistExcept);
  ExpectToken(stream, token, TokenRightParen, ")");
  ExpectToken(stream, token, TokenSemicolon, ";");
  Write(");\n");
}

void CompileUnloadModule(SourceStream* stream, Token& token, const BlockContext& context) {
  ListingIndent();
  Write("UnloadModule( ");
  Next(stream, token);
  ExpectToken(stream, token, TokenLeftParen, "(");
  Write(token.text);
  Write(" ");
  Symbol* symbol = LookupSymbol(token.text);
  if (!symbol) {
    ReportError(kUnknownWord);
    return;
  }
  if (!IsVariable(symbol)) {
    ReportError(kInvalidWord);
    return;
  }
  if (TypeCategory(VariableType(symbol)) != kCategoryModule) {
    ReportError("ERROR: 不正な変数\n");
    return;
  }
  Write(");\n");
  Next(stream, token);
  ExpectToken(stream, token, TokenRightParen, ")");
  ExpectToken(stream, token, TokenSemicolon, ";");
  // The variable is 0 once its module is unloaded.
  EmitLoadVariable(symbol, context.paramBase);
  Emit(OpUnloadModule);
  Emit2(OpPushImmediate, 0);
  EmitStoreVariable(kCategoryModule, symbol, context.paramBase);
}

}  // namespace ruk
