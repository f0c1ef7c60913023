// Statements. Each statement writes itself to the listing and ends its text
// with a newline, so the listing puts an event check (ExceptProcess) after
// the code of every statement line.
#include "compiler/statements.h"

#include <cassert>
#include <cstdio>

#include "compiler/codegen.h"
#include "compiler/compiler_state.h"
#include "compiler/driver.h"
#include "compiler/expressions.h"
#include "compiler/lexer.h"
#include "compiler/symbols.h"
#include "vm/opcodes.h"

namespace ruk {
namespace {

// A label at the current end of code; a label the symbol tables could not
// make is reported with `failure` and its result used regardless.
uint32_t Label(Compiler& c, CompilerMessage failure = CompilerMessage::OutOfMemory) {
  uint32_t label = PlaceLabel(c.gen);
  if (label >= 0xFFFFFFFEu) Report(failure);
  return label;
}

void OpenScope() {
  if (PushScope() != 0) Report(CompilerMessage::OutOfMemory);
}

// Blocks nest through recursion; a source that nests deeper than any program
// needs could exhaust the machine stack, so such a block is reported and
// skipped (iteratively) up to its matching "}".
constexpr int32_t kMaxBlockLevel = 256;

void SkipTooDeepBlock(Compiler& c) {
  Report(CompilerMessage::BlocksTooDeep);
  uint64_t open = 1;
  while (c.token.code != TokenEnd) {
    if (c.token.code == TokenLeftBrace) ++open;
    if (c.token.code == TokenRightBrace && --open == 0) break;
    c.Next();
  }
  if (c.token.code == TokenEnd) Report(CompilerMessage::NoRightBrace);
  c.Next();
}

// A numeric expression that must stand here (a condition, a count, a value
// assigned); without one the error is reported and 0 stands in its place.
void CompileRequiredNumber(Compiler& c) {
  if (!CompileNumericExpression(c)) {
    Report(CompilerMessage::NoNumber);
    c.Emit(OpPushImmediate, 0);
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
void EmitFrameExit(Compiler& c, uint32_t localWords) {
  if (localWords != 0) {
    ForEachLocalString([&c](int32_t address) {
      c.Emit(OpMemToStackBp, static_cast<uint32_t>(address));
      c.Emit(OpDeleteString);
    });
    c.Emit(OpSubStackToSp, localWords);
    c.Emit(OpPopBp);
  } else if (c.paramBase < 0) {
    c.Emit(OpPopBp);
  }
}

// The block end of a function body that had no return statement.
void EmitBodyEnd(Compiler& c, const BlockContext& context) {
  // A string function falling off its end returns an empty string.
  if (TypeCategory(TypeOf(context.returnType)) == kCategoryString) {
    c.Emit(OpCreateString);
    c.Emit(OpPopTemp);
  }
  EmitFrameExit(c, context.localWords);
}

// A nested block: its own scope, its "{" expected first, the listing line
// of its closing "}".
void CompileNestedBlock(Compiler& c, const BlockContext& context) {
  c.Expect(TokenLeftBrace, "{");
  c.List("{\n");
  OpenScope();
  CompileBlock(c, context);
  PopScope();
  ListingIndent();
  c.List("}\n");
}

// WaitExcept, DisableExcept and EnableExcept: the instruction, then "( ) ;".
void CompileBareEventStatement(Compiler& c, uint32_t opcode,
                               const char* listing) {
  c.Emit(opcode);
  c.Next();
  c.Expect(TokenLeftParen, "(");
  c.Expect(TokenRightParen, ")");
  c.Expect(TokenSemicolon, ";");
  ListingIndent();
  c.List(listing);
}

// The store instruction of a variable's kind and level.
uint32_t StoreInstruction(uint32_t category, const Symbol* variable) {
  const bool global = variable->level < kFunctionLevel;
  if (category == kCategoryBool) return global ? OpStackToBoolMem : OpStackBpToBoolMem;
  return global ? OpStackToMem : OpStackBpToMem;
}

// "variable.member( args )" as a statement: the result is dropped.
void CompilePluginCallStatement(Compiler& c, Symbol* variable) {
  VariableAccess load = VariableLoad(variable, c.paramBase);
  c.Next();
  c.List(c.token.text);
  c.List("( ");
  char joined[2 * kSymbolNameSize + 2];
  std::snprintf(joined, sizeof joined, "%s.%s", variable->name, c.token.text);
  Symbol* function = LookupSymbol(joined);
  if (IsFunction(function)) {
    CompileCall(c, joined, load);
    if (TypeCategory(TypeOf(ReturnType(function))) == kCategoryString) {
      c.Emit(OpPushTemp);
      c.Emit(OpDeleteString);
    }
  } else {
    Report(CompilerMessage::UnknownFunction);
  }
  c.List(") ");
  c.Next();
}

// "variable = value": the right side by the variable's type.
void CompileAssignment(Compiler& c, Symbol* variable) {
  c.Expect(TokenAssign, "=");
  c.List(" = ");
  const uint32_t category = TypeCategory(VariableType(variable));
  const bool assignable = category < kCategoryModule || category == kCategoryModule ||
                          category == kCategoryString || category == kCategoryHandle;
  if (IsConstant(variable) || !assignable) {
    Report(CompilerMessage::AssignmentNotAllowed);
    return;
  }
  switch (category) {
    case kCategoryString:
      // The new string is filled first; the old one is freed after.
      c.Emit(OpCreateString);
      CompileStringExpression(c);
      if (c.token.code != TokenSemicolon) Report(CompilerMessage::BadWordInString);
      EmitLoadVariable(c, variable);
      c.Emit(OpDeleteString);
      EmitStoreVariable(c, category, variable);
      break;
    case kCategoryHandle:
      CompileHandleExpression(c);
      if (c.token.code != TokenSemicolon) Report(CompilerMessage::BadWordInHandleAssignment);
      EmitStoreVariable(c, category, variable);
      break;
    case kCategoryModule:
      CompileModuleExpression(c, kModuleOrdinary);
      if (c.token.code != TokenSemicolon) Report(CompilerMessage::BadWordInModuleAssignment);
      EmitStoreVariable(c, category, variable);
      break;
    default:
      CompileRequiredNumber(c);
      EmitStoreVariable(c, category, variable);
      break;
  }
}

}  // namespace

void EmitStoreVariable(Compiler& c, uint32_t category, Symbol* variable) {
  // Constants are rejected before any store is compiled.
  assert(IsVariable(variable) && !IsConstant(variable));
  c.Emit(StoreInstruction(category, variable), VariableOperand(variable, c.paramBase));
}

bool CompileBlock(Compiler& c, BlockContext context) {
  if (ScopeLevel() > kMaxBlockLevel) {
    SkipTooDeepBlock(c);
    return true;
  }
  const bool body = ScopeLevel() == kFunctionLevel;
  if (body) {
    context.localWords = CompileLocals(c, kFunctionLevel);
    if (context.localWords == 0 && c.paramBase < 0) c.Emit(OpPushBp);
  }

  while (c.token.code != TokenRightBrace && c.token.code != TokenEnd) {
    switch (c.token.code) {
      case TokenWhile:
        CompileWhile(c, context);
        break;
      case TokenDo:
        CompileDo(c, context);
        break;
      case TokenFor:
        CompileFor(c, context);
        break;
      case TokenIf:
        CompileIf(c, context);
        break;
      case TokenReturn:
        // A return statement ends its block.
        CompileReturn(c, context);
        c.Expect(TokenRightBrace, "}");
        return false;
      case TokenBreak:
        // Outside loops the jump goes to code word 0 after the report.
        if (!context.breakLabel) Report(CompilerMessage::BreakOutsideLoop);
        EmitJump(c.gen, context.breakLabel.value_or(0));
        c.Next();
        break;
      case TokenDebug:
        CompileDebug(c, context);
        break;
      case TokenDebugStr:
        CompileDebugStr(c, context);
        break;
      case TokenRegistExcept:
        CompileRegistExcept(c, context);
        break;
      case TokenUnregistExcept:
        CompileUnregistExcept(c, context);
        break;
      case TokenUnloadModule:
        CompileUnloadModule(c, context);
        break;
      case TokenWaitExcept:
        CompileBareEventStatement(c, OpHalt, "WaitExcept();\n");
        break;
      case TokenDisableExcept:
        CompileBareEventStatement(c, OpDisableExcept, "DisableExcept();\n");
        break;
      case TokenEnableExcept:
        CompileBareEventStatement(c, OpEnableExcept, "EnableExcept();\n");
        break;
      case TokenIdentifier:
        ListingIndent();
        CompileSimpleStatement(c);
        c.List(";\n");
        c.Expect(TokenSemicolon, ";");
        break;
      case TokenSemicolon:
        c.Next();
        break;
      default:
        Report(CompilerMessage::UnknownStatement, c.token.text);
        c.Next();
        break;
    }
  }
  if (c.token.code == TokenEnd) Report(CompilerMessage::NoRightBrace);
  if (body) EmitBodyEnd(c, context);
  c.Next();
  return true;
}

uint32_t CompileLocals(Compiler& c, int32_t level) {
  uint32_t words = 0;
  for (;;) {
    Symbol* type = LookupSymbol(c.token.text);
    if (!type || TypeId(type) < 0) break;
    if (TypeSize(type) == 0) {
      Report(CompilerMessage::BadTypeName);
      break;
    }
    const int32_t typeId = TypeId(type);
    const uint32_t size = static_cast<uint32_t>(TypeSize(type));
    ListingIndent();
    c.List(c.token.text);
    c.List(" ");
    c.Next();
    for (;;) {
      if (c.token.code != TokenIdentifier) {
        Report(CompilerMessage::BadVariableName);
        break;
      }
      int error = 0;
      Symbol* local = AddSymbol(c.token.text, level, CurrentSourceNumber(), &error);
      if (!local) {
        Report(error == kSymbolDuplicate ? CompilerMessage::VariableDeclared : CompilerMessage::OutOfMemory);
        break;
      }
      if (MakeVariable(local, typeId) != 0) {
        Report(CompilerMessage::OutOfMemory);
        break;
      }
      c.List(c.token.text);
      c.List(" ");
      SetAddress(local, static_cast<int32_t>(words));
      words += (size + 3) / 4;
      c.Next();
      if (c.token.code != TokenComma) break;
      c.List(", ");
      c.Next();
    }
    c.Expect(TokenSemicolon, ";");
    c.List(";\n");
  }
  if (words != 0) {
    c.Emit(OpPushBp);
    c.Emit(OpAddStackToSp, words);
    ForEachLocalString([&c](int32_t address) {
      c.Emit(OpCreateString);
      c.Emit(OpStackBpToMem, static_cast<uint32_t>(address));
    });
  }
  return words;
}

void CompileSimpleStatement(Compiler& c) {
  Symbol* symbol = LookupSymbol(c.token.text);
  if (IsVariable(symbol)) {
    c.List(symbol->name);
    c.Next();
    if (c.token.code != TokenDot) {
      CompileAssignment(c, symbol);
      return;
    }
    c.List(".");
    if (TypeCategory(VariableType(symbol)) != kCategoryModule) {
      Report(CompilerMessage::DotOnNonModule);
      return;
    }
    CompilePluginCallStatement(c, symbol);
    return;
  }
  if (IsFunction(symbol)) {
    c.List(symbol->name);
    c.List("( ");
    CompileCall(c, symbol->name);
    c.List(") ");
    if (TypeCategory(TypeOf(ReturnType(symbol))) == kCategoryString) {
      c.Emit(OpPushTemp);
      c.Emit(OpDeleteString);
    }
    c.Next();
    return;
  }
  // Unknown, or a type name: nothing is consumed.
  Report(CompilerMessage::UnknownWordNamed, c.token.text);
}

// "( number )", the condition of while, do-while and if, and Debug's
// argument.
namespace {
void CompileParenthesizedNumber(Compiler& c) {
  c.Expect(TokenLeftParen, "(");
  CompileRequiredNumber(c);
  c.Expect(TokenRightParen, ")");
}
}  // namespace

void CompileWhile(Compiler& c, const BlockContext& context) {
  ListingIndent();
  c.List("while( ");
  uint32_t top = Label(c);
  c.Next();
  CompileParenthesizedNumber(c);
  c.List(") ");

  // The exit is reached through a trampoline: breaks jump to it before the
  // loop's end is known.
  uint32_t toBody = EmitBranchTrue(c.gen, kNoTarget);
  uint32_t breakLabel = Label(c);
  uint32_t toExit = EmitJump(c.gen, kNoTarget);
  PatchWord(c.gen, toBody, Label(c));

  CompileNestedBlock(c, context.WithBreakLabel(breakLabel));
  EmitJump(c.gen, top);
  PatchWord(c.gen, toExit, Label(c));
}

void CompileDo(Compiler& c, const BlockContext& context) {
  ListingIndent();
  c.List("do ");
  uint32_t toBody = EmitJump(c.gen, kNoTarget);
  uint32_t breakLabel = Label(c, CompilerMessage::LabelNoMemory);
  uint32_t toExit = EmitJump(c.gen, kNoTarget);
  uint32_t body = Label(c, CompilerMessage::LabelNoMemory);
  PatchWord(c.gen, toBody, body);

  c.Next();
  c.Expect(TokenLeftBrace, "{");
  c.List("{\n");
  OpenScope();
  CompileBlock(c, context.WithBreakLabel(breakLabel));
  PopScope();
  // The closing "}" shares its listing line with the loop's condition.
  ListingIndent();
  c.List("} while( ");
  c.Expect(TokenWhile, "while");
  CompileParenthesizedNumber(c);
  c.Expect(TokenSemicolon, ";");
  EmitBranchTrue(c.gen, body);
  c.List(");\n");
  PatchWord(c.gen, toExit, Label(c, CompilerMessage::LabelNoMemory));
}

void CompileFor(Compiler& c, const BlockContext& context) {
  ListingIndent();
  c.Next();
  c.List("for");
  c.Expect(TokenLeftParen, "(");
  c.List("( ");
  if (c.token.code != TokenSemicolon) CompileSimpleStatement(c);
  c.Expect(TokenSemicolon, ";");
  c.List("; ");

  uint32_t condition = Label(c);
  if (c.token.code == TokenSemicolon) {
    c.Emit(OpPushImmediate, 1);  // an empty condition is true
  } else {
    CompileRequiredNumber(c);
  }
  c.Expect(TokenSemicolon, ";");
  c.List("; ");

  uint32_t toBody = EmitBranchTrue(c.gen, kNoTarget);
  uint32_t breakLabel = Label(c);
  uint32_t toExit = EmitJump(c.gen, kNoTarget);
  uint32_t step = Label(c);
  if (c.token.code != TokenRightParen) CompileSimpleStatement(c);
  c.Expect(TokenRightParen, ")");
  c.List(") ");
  EmitJump(c.gen, condition);
  PatchWord(c.gen, toBody, Label(c));

  OpenScope();
  c.Expect(TokenLeftBrace, "{");
  c.List("{\n");
  CompileBlock(c, context.WithBreakLabel(breakLabel));
  PopScope();
  ListingIndent();
  c.List("}\n");
  EmitJump(c.gen, step);
  PatchWord(c.gen, toExit, Label(c));
}

void CompileIf(Compiler& c, const BlockContext& context) {
  PatchList ends;
  PatchListInit(&ends);
  ListingIndent();
  for (;;) {
    c.List("if( ");
    c.Next();
    CompileParenthesizedNumber(c);
    c.List(") ");
    uint32_t toNext = EmitBranchFalse(c.gen, kNoTarget);
    CompileNestedBlock(c, context);
    if (c.token.code == TokenElse && !PatchListAddJump(&ends, c.gen)) Report(CompilerMessage::OutOfMemory);
    PatchWord(c.gen, toNext, Label(c));
    if (c.token.code != TokenElse) break;
    ListingIndent();
    c.List("else ");
    c.Next();
    if (c.token.code == TokenIf) continue;  // an else-if chain
    CompileNestedBlock(c, context);
    break;
  }
  PatchListPatch(&ends, c.gen, Label(c));
  PatchListFree(&ends);
}

void CompileReturn(Compiler& c, const BlockContext& context) {
  ListingIndent();
  c.List("return ");
  c.Next();
  Symbol* type = TypeOf(context.returnType);
  if (TypeCategory(type) == kCategoryString) {
    c.Emit(OpCreateString);
    CompileStringExpression(c);
    c.Emit(OpPopTemp);
  } else if (TypeSize(type) >= 1) {
    // Module and handle results are compiled as numbers.
    CompileRequiredNumber(c);
    c.Emit(OpPopTemp);
  }
  EmitFrameExit(c, context.localWords);
  c.Emit(OpReturn);
  c.Expect(TokenSemicolon, ";");
  c.List(";\n");
}

void CompileDebug(Compiler& c, const BlockContext& context) {
  ListingIndent();
  c.List("Debug( ");
  c.Next();
  CompileParenthesizedNumber(c);
  c.Expect(TokenSemicolon, ";");
  c.List(");\n");
  c.Emit(OpDebugNumber);
}

void CompileDebugStr(Compiler& c, const BlockContext& context) {
  ListingIndent();
  c.List("DebugStr( ");
  c.Next();
  c.Expect(TokenLeftParen, "(");
  c.Emit(OpCreateString);
  CompileStringExpression(c);
  c.Expect(TokenRightParen, ")");
  c.Expect(TokenSemicolon, ";");
  c.List(");\n");
  c.Emit(OpDebugString);
  c.Emit(OpDeleteString);
}

void CompileRegistExcept(Compiler& c, const BlockContext& context) {
  ListingIndent();
  c.List("RegistExcept( ");
  c.Next();
  c.Expect(TokenLeftParen, "(");
  CompileRequiredNumber(c);
  c.Expect(TokenComma, ",");
  c.List(",");
  int32_t handler = 0;
  Symbol* symbol = LookupSymbol(c.token.text);
  if (!symbol) {
    Report(CompilerMessage::UnknownWord);
  } else {
    handler = FunctionId(symbol);
    if (handler < 0) Report(CompilerMessage::NotAFunction);
  }
  c.Emit(OpRegistExcept, static_cast<uint32_t>(handler));
  c.List(c.token.text);
  c.Next();
  c.Expect(TokenRightParen, ")");
  c.Expect(TokenSemicolon, ";");
  c.List(" );\n");
}

void CompileUnregistExcept(Compiler& c, const BlockContext& context) {
  ListingIndent();
  c.List("UnregistExcept( ");
  c.Next();
  c.Expect(TokenLeftParen, "(");
  CompileRequiredNumber(c);
  c.Emit(OpUnregistExcept);
  c.Expect(TokenRightParen, ")");
  c.Expect(TokenSemicolon, ";");
  c.List(");\n");
}

void CompileUnloadModule(Compiler& c, const BlockContext& context) {
  ListingIndent();
  c.List("UnloadModule( ");
  c.Next();
  c.Expect(TokenLeftParen, "(");
  c.List(c.token.text);
  c.List(" ");
  Symbol* symbol = LookupSymbol(c.token.text);
  if (!symbol) {
    Report(CompilerMessage::UnknownWord);
    return;
  }
  if (!IsVariable(symbol)) {
    Report(CompilerMessage::InvalidWord);
    return;
  }
  if (TypeCategory(VariableType(symbol)) != kCategoryModule) {
    Report(CompilerMessage::InvalidVariable);
    return;
  }
  c.List(");\n");
  c.Next();
  c.Expect(TokenRightParen, ")");
  c.Expect(TokenSemicolon, ";");
  // The variable is 0 once its module is unloaded.
  EmitLoadVariable(c, symbol);
  c.Emit(OpUnloadModule);
  c.Emit(OpPushImmediate, 0);
  EmitStoreVariable(c, kCategoryModule, symbol);
}

}  // namespace ruk
