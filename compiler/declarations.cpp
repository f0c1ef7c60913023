// Declarations. Apart from function bodies they emit no code: globals get
// their memory words and initial values here, and "@Starter" turns the
// initial values into code at the end of the compile.
#include "compiler/declarations.h"

#include <cstdio>
#include <cstring>

#include "compiler/codegen.h"
#include "compiler/driver.h"
#include "compiler/expressions.h"
#include "compiler/lexer.h"
#include "compiler/statements.h"
#include "compiler/symbols.h"
#include "vm/opcodes.h"

namespace ruk {
namespace {

constexpr char kOutOfMemory[] = "ERROR: メモリ不足\n";
constexpr char kBadTypeName[] = "ERROR: 不正な変数型名\n";
constexpr char kAlreadyDeclared[] = "ERROR: すでに宣言済みの変数\n";
constexpr char kBadVariableName[] = "ERROR: 不正な変数名\n";
constexpr char kUnknownReturnType[] = "ERROR: 関数の返値型として未定義の型名が指定された\n";
constexpr char kNotAFunctionName[] = "ERROR: すでに関数以外の名前として宣言済みの名前\n";
constexpr char kUnknownParameterType[] = "ERROR: 関数パラメータに未知の型が使用されている\n";
constexpr char kParametersDiffer[] = "ERROR: パラメータがプロトタイプ宣言と一致しない\n";
constexpr char kTooManyParameters[] = "ERROR: 関数パラメータ数が多すぎます\n";
constexpr char kCommaMissing[] = "ERROR: ',' が見つからない\n";
constexpr char kPrototypeOfDeclared[] = "ERROR: 宣言済み関数のプロトタイプ宣言\n";
// A void parameter would take no frame word while every call pushes one for
// it, so the frame would be misread; it is rejected and read as int.
constexpr char kVoidParameter[] = "ERROR: 関数パラメータに void 型は使用できない\n";

constexpr int32_t kNoMoreParameters = -2;

void Next(SourceStream* stream, Token& token) { ReadToken(stream, token); }

void Write(const char* text) { ListingWrite(text); }

void WriteWithSpace(const char* text) {
  ListingWrite(text);
  ListingWrite(" ");
}

int32_t LevelFor(uint32_t owner) { return owner != 0 ? kPrivateLevel : kPublicLevel; }

uint32_t WordsOf(int32_t size) { return (static_cast<uint32_t>(size) + 3u) / 4u; }

// The type symbol named by `name`, or null when the name is unknown or not a type.
Symbol* FindType(const char* name) {
  Symbol* symbol = LookupSymbol(name);
  return IsType(symbol) ? symbol : nullptr;
}

// Reports a failed AddSymbol: a duplicate with `duplicateMessage`, anything
// else as lack of memory.
void ReportAddFailure(int error, const char* duplicateMessage) {
  ReportError(error == kSymbolDuplicate ? duplicateMessage : kOutOfMemory);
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
    ReportError(kUnknownParameterType);
    return {kTypeInt, 4};
  }
  if (TypeSize(type) == 0) {
    ReportError(kVoidParameter);
    return {kTypeInt, 4};
  }
  return {TypeId(type), TypeSize(type)};
}

// Dispatches a declaration after its visibility prefix; false when the
// current token starts none.
bool CompileDeclaration(SourceStream* stream, Token& token, uint32_t owner) {
  switch (token.code) {
    case TokenFunction:
      Write("function ");
      CompileFunction(stream, token, owner);
      return true;
    case TokenPrototype:
      Write("prototype ");
      CompilePrototype(stream, token, owner);
      return true;
    case TokenConst:
      CompileConstant(stream, token, owner);
      return true;
    case TokenIdentifier:
      CompileGlobalVariables(stream, token, owner);
      return true;
    default:
      return false;
  }
}

// The parameter list of a definition, from the first token after "(" to the
// token that ends it. With a prototype (`checkAgainstPrototype`) the types
// must repeat the prototype's; otherwise each is added to the function.
// Gives paramBase.
int32_t CompileDefinitionParameters(SourceStream* stream, Token& token, Symbol* function,
                                    uint32_t owner, bool checkAgainstPrototype) {
  int32_t paramBase = 0;
  uint32_t index = 0;
  if (token.code != TokenRightParen) {
    for (;;) {
      WriteWithSpace(token.text);
      ParamType type = ReadParameterType(token.text);
      if (checkAgainstPrototype) {
        if (ParameterType(function, index) != type.id) {
          ReportError(kParametersDiffer);
          break;
        }
        ++index;
      } else if (AddParameter(function, type.id) != 0) {
        ReportError(kTooManyParameters);
        break;
      }
      Next(stream, token);
      if (token.code != TokenIdentifier) {
        ReportError("ERROR: 引数名が未定義\n");
        break;
      }
      WriteWithSpace(token.text);
      int error = 0;
      Symbol* parameter = AddSymbol(token.text, ScopeLevel(), owner, &error);
      if (!parameter) {
        ReportAddFailure(error, "ERROR: すでに宣言済みの引数名\n");
        break;
      }
      if (MakeVariable(parameter, type.id) != 0) {
        ReportError(kOutOfMemory);
        break;
      }
      paramBase -= static_cast<int32_t>(WordsOf(type.size));
      SetAddress(parameter, paramBase);
      Next(stream, token);
      if (token.code == TokenRightParen) break;
      Write(", ");
      if (token.code != TokenComma) ReportError(kCommaMissing);
      Next(stream, token);
      if (token.code == TokenRightParen) break;
    }
  }
  // The prototype has parameters the definition did not get to.
  if (checkAgainstPrototype && ParameterType(function, index) >= 0) ReportError(kParametersDiffer);
  return paramBase;
}

// The body of a definition: the function starts at the next code word.
void CompileFunctionBody(SourceStream* stream, Token& token, Symbol* function,
                         int32_t returnType, int32_t paramBase) {
  MarkDefined(function);
  SetFunctionAddress(function, CodeWordCount(CurrentGenerator()));
  Write(") {\n");
  ExpectToken(stream, token, TokenRightParen, ")");
  ExpectToken(stream, token, TokenLeftBrace, "{");
  if (CompileBlock(stream, token, 0, returnType, paramBase, 0) == 1) Emit(OpReturn);
  PopScope();
  ListingIndent();
  Write("}\n");
}

// The parameter types of a prototype, from the first token after "(".
void CompilePrototypeParameters(SourceStream* stream, Token& token, Symbol* function) {
  if (token.code == TokenRightParen) return;
  for (;;) {
    WriteWithSpace(token.text);
    ParamType type = ReadParameterType(token.text);
    if (AddParameter(function, type.id) != 0) {
      ReportError(kTooManyParameters);
      return;
    }
    Next(stream, token);
    if (token.code == TokenIdentifier) {  // an optional parameter name
      WriteWithSpace(token.text);
      Next(stream, token);
    }
    if (token.code == TokenRightParen) return;
    Write(", ");
    if (token.code != TokenComma) ReportError(kCommaMissing);
    Next(stream, token);
    if (token.code == TokenRightParen) return;
  }
}

// The symbol a prototype declares: a new script function, or the joined
// "variable.member" of a plug-in function. Null after an error (reported).
Symbol* DeclarePrototypeName(SourceStream* stream, Token& token, uint32_t owner) {
  Symbol* found = LookupSymbol(token.text);
  if (!found) {
    Symbol* function = AddSymbol(token.text, LevelFor(owner), owner);
    if (!function || MakeFunction(function) != 0) {
      ReportError(kOutOfMemory);
      return nullptr;
    }
    NotePrototype(function);
    return function;
  }
  if (IsFunction(found)) {
    ReportError(kPrototypeOfDeclared);
    return nullptr;
  }
  if (!IsVariable(found) || TypeCategory(VariableType(found)) != kCategoryModule) {
    ReportError(kNotAFunctionName);
    return nullptr;
  }
  // A plug-in function declared on a module variable.
  Next(stream, token);
  ExpectToken(stream, token, TokenDot, ".");
  Write(".");
  char joined[2 * kSymbolNameSize + 2];
  std::snprintf(joined, sizeof joined, "%s.%s", found->name, token.text);
  Write(token.text);
  if (std::strlen(joined) > kSymbolNameSize - 1) {
    ReportError("ERROR: 名前が長すぎるため処理できない\n");
    return nullptr;
  }
  if (LookupSymbol(joined)) {
    ReportError(kPrototypeOfDeclared);
    return nullptr;
  }
  Symbol* function = AddSymbol(joined, ScopeLevel(), owner);
  if (!function || MakeFunction(function) != 0) {
    ReportError(kOutOfMemory);
    return nullptr;
  }
  return function;
}

}  // namespace

void CompilePublic(SourceStream* stream, Token& token) {
  Write("public ");
  Next(stream, token);
  if (!CompileDeclaration(stream, token, 0)) {
    ReportError("ERROR: 不正な public 宣言\n");
    Next(stream, token);
  }
}

void CompilePrivate(SourceStream* stream, Token& token) {
  Write("private ");
  if (token.code == TokenPrivate) Next(stream, token);
  if (!CompileDeclaration(stream, token, CurrentSourceNumber())) {
    ReportError("ERROR: 不正な private 宣言\n");
    Next(stream, token);
  }
}

void CompileConstant(SourceStream* stream, Token& token, uint32_t owner) {
  Write("const ");
  Next(stream, token);

  // An optional type name; without one the constant is an int.
  int32_t typeId = kTypeInt;
  Symbol* named = LookupSymbol(token.text);
  if (!named) {
    Write("int ");
  } else {
    WriteWithSpace(named->name);
    Next(stream, token);
    if (IsType(named)) {
      typeId = TypeId(named);
    } else {
      ReportError(kBadTypeName);
    }
  }

  WriteWithSpace(token.text);
  int error = 0;
  Symbol* constant = AddSymbol(token.text, LevelFor(owner), owner, &error);
  if (!constant) {
    ReportAddFailure(error, kAlreadyDeclared);
    return;
  }
  Next(stream, token);
  ExpectToken(stream, token, TokenAssign, "=");
  Write("= ");

  int32_t value = 0;
  if (TypeCategory(TypeById(typeId)) == kCategoryString) {
    uint32_t dataRef = 0;
    if (token.code == TokenString) {
      dataRef = PoolConstantBytes(token.literal, token.literalLength);
    } else {
      ReportError("ERROR: 文字列があるべきところに文字列以外がある\n");
    }
    ListingWriteLiteral(dataRef);
    value = static_cast<int32_t>(dataRef);
    Next(stream, token);
  } else {
    if (TypeCategory(TypeById(typeId)) >= kCategoryModule) {
      ReportError("ERROR: 定数定義出来ない型名\n");
      typeId = kTypeInt;
    }
    value = EvaluateConstantExpression(stream, token);
  }

  if (MakeConstant(constant, typeId) != 0) {
    ReportError(kOutOfMemory);
    return;
  }
  SetAddress(constant, value);
  ExpectToken(stream, token, TokenSemicolon, ";");
  Write(";\n");
}

void CompileGlobalVariables(SourceStream* stream, Token& token, uint32_t owner) {
  WriteWithSpace(token.text);
  Symbol* type = FindType(token.text);
  if (!type || TypeSize(type) == 0) {
    ReportError(kBadTypeName);
    Next(stream, token);
    return;
  }
  const int32_t typeId = TypeId(type);
  const uint32_t category = TypeCategory(type);
  const uint32_t words = WordsOf(TypeSize(type));

  Next(stream, token);
  Write(token.text);
  if (token.code != TokenIdentifier) {
    ReportError(kBadVariableName);
    return;
  }
  for (;;) {
    int error = 0;
    Symbol* variable = AddSymbol(token.text, LevelFor(owner), owner, &error);
    if (!variable) {
      ReportAddFailure(error, kAlreadyDeclared);
      return;
    }
    if (MakeVariable(variable, typeId) != 0) {
      ReportError(kOutOfMemory);
      return;
    }
    SetAddress(variable, static_cast<int32_t>(AllocateGlobalWords(words)));

    Next(stream, token);
    if (token.code == TokenAssign) {
      Write(" = ");
      Next(stream, token);
      if (category < kCategoryModule) {
        SetInitialValue(variable, static_cast<uint32_t>(EvaluateConstantExpression(stream, token)));
      } else if (category == kCategoryModule) {
        // The plug-in name's data reference plus one: 0 keeps meaning "none".
        NoteDeclarationPlace(variable);
        uint32_t nameRef = CompileModuleExpression(stream, token, 0, kModuleInitializer);
        SetInitialValue(variable, nameRef + 1);
      } else {
        ReportError("ERROR: 初期値を設定できない変数に対して初期値を設定した\n");
      }
    }
    if (token.code != TokenComma) {
      ExpectToken(stream, token, TokenSemicolon, ";");
      Write(";\n");
      return;
    }
    Write(", ");
    Next(stream, token);
    Write(token.text);
    if (token.code != TokenIdentifier) {
      ReportError(kBadVariableName);
      return;
    }
  }
}

// Reads and lists the return type after "function" or "prototype"; an
// unknown type is reported and taken as int.
int32_t ReadReturnType(SourceStream* stream, Token& token) {
  Next(stream, token);
  WriteWithSpace(token.text);
  if (Symbol* type = FindType(token.text)) return TypeId(type);
  ReportError(kUnknownReturnType);
  return kTypeInt;
}

void CompileFunction(SourceStream* stream, Token& token, uint32_t owner) {
  int32_t returnType = ReadReturnType(stream, token);

  Next(stream, token);
  Write(token.text);
  Write("( ");
  Symbol* function = LookupSymbol(token.text);
  const bool declared = function != nullptr;
  if (declared) {
    // A prototype, or the predeclared StartUp.
    if (!IsFunction(function)) {
      ReportError(kNotAFunctionName);
      return;
    }
    if (IsDefined(function)) {
      ReportError("ERROR: 関数の二重定義\n");
      return;
    }
    if (ReturnType(function) != returnType) {
      ReportError("ERROR: プロトタイプ宣言と返値型が一致しない\n");
      return;
    }
  } else {
    function = AddSymbol(token.text, LevelFor(owner), owner);
    if (!function || MakeFunction(function) != 0) {
      ReportError(kOutOfMemory);
      return;
    }
    SetReturnType(function, returnType);
  }
  if (PushScope() != 0) {
    ReportError(kOutOfMemory);
    return;
  }
  Next(stream, token);
  ExpectToken(stream, token, TokenLeftParen, "(");
  int32_t paramBase = CompileDefinitionParameters(stream, token, function, owner, declared);
  CompileFunctionBody(stream, token, function, returnType, paramBase);
}

void CompilePrototype(SourceStream* stream, Token& token, uint32_t owner) {
  int32_t returnType = ReadReturnType(stream, token);

  Next(stream, token);
  Write(token.text);
  Symbol* function = DeclarePrototypeName(stream, token, owner);
  if (!function) return;
  SetReturnType(function, returnType);

  Next(stream, token);
  ExpectToken(stream, token, TokenLeftParen, "(");
  Write("( ");
  CompilePrototypeParameters(stream, token, function);
  Write(");\n");
  Next(stream, token);
  ExpectToken(stream, token, TokenSemicolon, ";");
}

}  // namespace ruk
