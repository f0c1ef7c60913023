// Declarations. Apart from function bodies they emit no code: globals get
// their memory words and initial values here, and "@Starter" turns the
// initial values into code at the end of the compile.
#include "compiler/declarations.h"

#include <cassert>
#include <cstdio>
#include <cstring>

#include "compiler/codegen.h"
#include "compiler/compiler_state.h"
#include "compiler/driver.h"
#include "compiler/expressions.h"
#include "compiler/lexer.h"
#include "compiler/statements.h"
#include "compiler/symbols.h"
#include "vm/opcodes.h"

namespace ruk {
namespace {

int32_t LevelFor(uint32_t owner) { return owner != 0 ? kPrivateLevel : kPublicLevel; }

uint32_t WordsOf(int32_t size) { return (static_cast<uint32_t>(size) + 3u) / 4u; }

// The type symbol named by `name`, or null when the name is unknown or not a type.
Symbol* FindType(const char* name) {
  Symbol* symbol = LookupSymbol(name);
  return IsType(symbol) ? symbol : nullptr;
}

// Reports a failed AddSymbol: a duplicate with `duplicateMessage`, anything
// else as lack of memory.
void ReportAddFailure(int error, CompilerMessage duplicateMessage) {
  Report(error == kSymbolDuplicate ? duplicateMessage : CompilerMessage::OutOfMemory);
}

// A parameter's type: its id and size. Unknown names and void are reported
// and read as int, so that the list can still be followed.
struct ParamType {
  int32_t id;
  int32_t size;
};

ParamType ReadParameterType(const char* name) {
  Symbol* type = FindType(name);
  if (!type) {
    Report(CompilerMessage::UnknownParameterType);
    return {kTypeInt, 4};
  }
  if (TypeSize(type) == 0) {
    // A void parameter would take no frame word while every call pushes one
    // for it, so the frame would be misread.
    Report(CompilerMessage::VoidParameter);
    return {kTypeInt, 4};
  }
  return {TypeId(type), TypeSize(type)};
}

// Dispatches a declaration after its visibility prefix; false when the
// current token starts none.
bool CompileDeclaration(Compiler& c, uint32_t owner) {
  switch (c.token.code) {
    case TokenFunction:
      c.List("function ");
      CompileFunction(c, owner);
      return true;
    case TokenPrototype:
      c.List("prototype ");
      CompilePrototype(c, owner);
      return true;
    case TokenConst:
      CompileConstant(c, owner);
      return true;
    case TokenIdentifier:
      CompileGlobalVariables(c, owner);
      return true;
    default:
      return false;
  }
}

// The parameter list of a definition, from the first token after "(" to the
// token that ends it. With a prototype (`checkAgainstPrototype`) the types
// must repeat the prototype's; otherwise each is added to the function.
// Gives paramBase.
int32_t CompileDefinitionParameters(Compiler& c, Symbol* function,
                                    uint32_t owner, bool checkAgainstPrototype) {
  int32_t paramBase = 0;
  uint32_t index = 0;
  if (c.token.code != TokenRightParen) {
    for (;;) {
      c.ListWord(c.token.text);
      ParamType type = ReadParameterType(c.token.text);
      if (checkAgainstPrototype) {
        if (ParameterType(function, index) != type.id) {
          Report(CompilerMessage::ParametersDiffer);
          break;
        }
        ++index;
      } else if (AddParameter(function, type.id) != 0) {
        Report(CompilerMessage::TooManyParameters);
        break;
      }
      c.Next();
      if (c.token.code != TokenIdentifier) {
        Report(CompilerMessage::ParameterNameMissing);
        break;
      }
      c.ListWord(c.token.text);
      int error = 0;
      Symbol* parameter = AddSymbol(c.token.text, ScopeLevel(), owner, &error);
      if (!parameter) {
        ReportAddFailure(error, CompilerMessage::ParameterDeclared);
        break;
      }
      if (MakeVariable(parameter, type.id) != 0) {
        Report(CompilerMessage::OutOfMemory);
        break;
      }
      paramBase -= static_cast<int32_t>(WordsOf(type.size));
      SetAddress(parameter, paramBase);
      c.Next();
      if (c.token.code == TokenRightParen) break;
      c.List(", ");
      if (c.token.code != TokenComma) Report(CompilerMessage::CommaMissing);
      c.Next();
      if (c.token.code == TokenRightParen) break;
    }
  }
  // The prototype has parameters the definition did not get to.
  if (checkAgainstPrototype && ParameterType(function, index) >= 0) Report(CompilerMessage::ParametersDiffer);
  return paramBase;
}

// The body of a definition: the function starts at the next code word.
void CompileFunctionBody(Compiler& c, Symbol* function,
                         int32_t returnType, int32_t paramBase) {
  MarkDefined(function);
  SetFunctionAddress(function, CodeWordCount(CurrentGenerator()));
  c.List(") {\n");
  c.Expect(TokenRightParen, ")");
  c.Expect(TokenLeftBrace, "{");
  assert(c.paramBase == 0);  // function definitions do not nest
  c.paramBase = paramBase;
  if (CompileBlock(c, BlockContext{0, returnType, std::nullopt})) c.Emit(OpReturn);
  c.paramBase = 0;
  PopScope();
  ListingIndent();
  c.List("}\n");
}

// The parameter types of a prototype, from the first token after "(".
void CompilePrototypeParameters(Compiler& c, Symbol* function) {
  if (c.token.code == TokenRightParen) return;
  for (;;) {
    c.ListWord(c.token.text);
    ParamType type = ReadParameterType(c.token.text);
    if (AddParameter(function, type.id) != 0) {
      Report(CompilerMessage::TooManyParameters);
      return;
    }
    c.Next();
    if (c.token.code == TokenIdentifier) {  // an optional parameter name
      c.ListWord(c.token.text);
      c.Next();
    }
    if (c.token.code == TokenRightParen) return;
    c.List(", ");
    if (c.token.code != TokenComma) Report(CompilerMessage::CommaMissing);
    c.Next();
    if (c.token.code == TokenRightParen) return;
  }
}

// The symbol a prototype declares: a new script function, or the joined
// "variable.member" of a plug-in function. Null after an error (reported).
Symbol* DeclarePrototypeName(Compiler& c, uint32_t owner) {
  Symbol* found = LookupSymbol(c.token.text);
  if (!found) {
    Symbol* function = AddSymbol(c.token.text, LevelFor(owner), owner);
    if (!function || MakeFunction(function) != 0) {
      Report(CompilerMessage::OutOfMemory);
      return nullptr;
    }
    NotePrototype(function);
    return function;
  }
  if (IsFunction(found)) {
    Report(CompilerMessage::PrototypeOfDefined);
    return nullptr;
  }
  if (!IsVariable(found) || TypeCategory(VariableType(found)) != kCategoryModule) {
    Report(CompilerMessage::NotAFunctionName);
    return nullptr;
  }
  // A plug-in function declared on a module variable.
  c.Next();
  c.Expect(TokenDot, ".");
  c.List(".");
  char joined[2 * kSymbolNameSize + 2];
  std::snprintf(joined, sizeof joined, "%s.%s", found->name, c.token.text);
  c.List(c.token.text);
  if (std::strlen(joined) > kSymbolNameSize - 1) {
    Report(CompilerMessage::NameTooLong);
    return nullptr;
  }
  if (LookupSymbol(joined)) {
    Report(CompilerMessage::PrototypeOfDefined);
    return nullptr;
  }
  Symbol* function = AddSymbol(joined, ScopeLevel(), owner);
  if (!function || MakeFunction(function) != 0) {
    Report(CompilerMessage::OutOfMemory);
    return nullptr;
  }
  return function;
}

}  // namespace

void CompilePublic(Compiler& c) {
  c.List("public ");
  c.Next();
  if (!CompileDeclaration(c, 0)) {
    Report(CompilerMessage::BadPublic);
    c.Next();
  }
}

void CompilePrivate(Compiler& c) {
  c.List("private ");
  if (c.token.code == TokenPrivate) c.Next();
  if (!CompileDeclaration(c, CurrentSourceNumber())) {
    Report(CompilerMessage::BadPrivate);
    c.Next();
  }
}

void CompileConstant(Compiler& c, uint32_t owner) {
  c.List("const ");
  c.Next();

  // An optional type name; without one the constant is an int.
  int32_t typeId = kTypeInt;
  Symbol* named = LookupSymbol(c.token.text);
  if (!named) {
    c.List("int ");
  } else {
    c.ListWord(named->name);
    c.Next();
    if (IsType(named)) {
      typeId = TypeId(named);
    } else {
      Report(CompilerMessage::BadTypeName);
    }
  }

  c.ListWord(c.token.text);
  int error = 0;
  Symbol* constant = AddSymbol(c.token.text, LevelFor(owner), owner, &error);
  if (!constant) {
    ReportAddFailure(error, CompilerMessage::VariableDeclared);
    return;
  }
  c.Next();
  c.Expect(TokenAssign, "=");
  c.List("= ");

  int32_t value = 0;
  if (TypeCategory(TypeById(typeId)) == kCategoryString) {
    uint32_t dataRef = 0;
    if (c.token.code == TokenString) {
      dataRef = PoolConstantBytes(c.token.literal, c.token.literalLength);
    } else {
      Report(CompilerMessage::NotAString);
    }
    ListingWriteLiteral(dataRef);
    value = static_cast<int32_t>(dataRef);
    c.Next();
  } else {
    if (TypeCategory(TypeById(typeId)) >= kCategoryModule) {
      Report(CompilerMessage::NoConstantOfType);
      typeId = kTypeInt;
    }
    value = EvaluateConstantExpression(c);
  }

  if (MakeConstant(constant, typeId) != 0) {
    Report(CompilerMessage::OutOfMemory);
    return;
  }
  SetConstantValue(constant, value);
  c.Expect(TokenSemicolon, ";");
  c.List(";\n");
}

void CompileGlobalVariables(Compiler& c, uint32_t owner) {
  c.ListWord(c.token.text);
  Symbol* type = FindType(c.token.text);
  if (!type || TypeSize(type) == 0) {
    Report(CompilerMessage::BadTypeName);
    c.Next();
    return;
  }
  const int32_t typeId = TypeId(type);
  const uint32_t category = TypeCategory(type);
  const uint32_t words = WordsOf(TypeSize(type));

  c.Next();
  c.List(c.token.text);
  if (c.token.code != TokenIdentifier) {
    Report(CompilerMessage::BadVariableName);
    return;
  }
  for (;;) {
    int error = 0;
    Symbol* variable = AddSymbol(c.token.text, LevelFor(owner), owner, &error);
    if (!variable) {
      ReportAddFailure(error, CompilerMessage::VariableDeclared);
      return;
    }
    if (MakeVariable(variable, typeId) != 0) {
      Report(CompilerMessage::OutOfMemory);
      return;
    }
    SetAddress(variable, static_cast<int32_t>(AllocateGlobalWords(words)));

    c.Next();
    if (c.token.code == TokenAssign) {
      c.List(" = ");
      c.Next();
      if (category < kCategoryModule) {
        SetInitialValue(variable, static_cast<uint32_t>(EvaluateConstantExpression(c)));
      } else if (category == kCategoryModule) {
        // The plug-in name's data reference plus one: 0 keeps meaning "none".
        NoteDeclarationPlace(variable);
        uint32_t nameRef = CompileModuleExpression(c, kModuleInitializer);
        SetInitialValue(variable, nameRef + 1);
      } else {
        Report(CompilerMessage::InitialValueNotAllowed);
      }
    }
    if (c.token.code != TokenComma) {
      c.Expect(TokenSemicolon, ";");
      c.List(";\n");
      return;
    }
    c.List(", ");
    c.Next();
    c.List(c.token.text);
    if (c.token.code != TokenIdentifier) {
      Report(CompilerMessage::BadVariableName);
      return;
    }
  }
}

// Reads and lists the return type after "function" or "prototype"; an
// unknown type is reported and taken as int.
int32_t ReadReturnType(Compiler& c) {
  c.Next();
  c.ListWord(c.token.text);
  if (Symbol* type = FindType(c.token.text)) return TypeId(type);
  Report(CompilerMessage::UnknownReturnType);
  return kTypeInt;
}

void CompileFunction(Compiler& c, uint32_t owner) {
  int32_t returnType = ReadReturnType(c);

  c.Next();
  c.List(c.token.text);
  c.List("( ");
  Symbol* function = LookupSymbol(c.token.text);
  const bool declared = function != nullptr;
  if (declared) {
    // A prototype, or the predeclared StartUp.
    if (!IsFunction(function)) {
      Report(CompilerMessage::NotAFunctionName);
      return;
    }
    if (IsDefined(function)) {
      Report(CompilerMessage::DefinedTwice);
      return;
    }
    if (ReturnType(function) != returnType) {
      Report(CompilerMessage::ReturnTypeDiffers);
      return;
    }
  } else {
    function = AddSymbol(c.token.text, LevelFor(owner), owner);
    if (!function || MakeFunction(function) != 0) {
      Report(CompilerMessage::OutOfMemory);
      return;
    }
    SetReturnType(function, returnType);
  }
  if (PushScope() != 0) {
    Report(CompilerMessage::OutOfMemory);
    return;
  }
  c.Next();
  c.Expect(TokenLeftParen, "(");
  int32_t paramBase = CompileDefinitionParameters(c, function, owner, declared);
  CompileFunctionBody(c, function, returnType, paramBase);
}

void CompilePrototype(Compiler& c, uint32_t owner) {
  int32_t returnType = ReadReturnType(c);

  c.Next();
  c.List(c.token.text);
  Symbol* function = DeclarePrototypeName(c, owner);
  if (!function) return;
  SetReturnType(function, returnType);

  c.Next();
  c.Expect(TokenLeftParen, "(");
  c.List("( ");
  CompilePrototypeParameters(c, function);
  c.List(");\n");
  c.Next();
  c.Expect(TokenSemicolon, ";");
}

}  // namespace ruk
