// The symbol tables: built-in types, variables and constants, functions with
// their parameter lists, module member functions and the labels of the code
// buffer, in nested scopes searched from the innermost outward. One set per
// process, created at the start of a compile and freed at its end.
//
// Scope levels: -1 public, 0 private (all top-level names not declared
// public, module member functions, labels), 1 the function being compiled,
// 2 and up nested blocks. A fixed root of level -2 closes the scope chain.
//
// Lookups keep the observable order of a walk from the most recent symbol of
// the innermost scope outward, but go through hash indexes, so large
// projects stay fast.
#pragma once

#include <cstdint>
#include <functional>

namespace ruk {

// Result codes of the table operations (odd, like every error code).
enum SymbolError : int {
  kSymbolOk = 0,
  kSymbolNotFound = 1,
  kSymbolNoMemory = 5,
  kSymbolWrongState = 9,
  kSymbolDuplicate = 11,
  kSymbolNameTooLong = 13,
};

inline constexpr int kSymbolNameSize = 64;  // at most 63 characters + zero
inline constexpr int kMaxParameters = 64;
inline constexpr int32_t kPublicLevel = -1;
inline constexpr int32_t kPrivateLevel = 0;
inline constexpr int32_t kFunctionLevel = 1;

enum class SymbolKind : uint32_t { None = 0, Variable, Type, Function };

// Type categories.
inline constexpr uint32_t kCategoryUnsigned = 0;
inline constexpr uint32_t kCategorySigned = 1;
inline constexpr uint32_t kCategoryBool = 2;
inline constexpr uint32_t kCategoryModule = 16;
inline constexpr uint32_t kCategoryString = 32;
inline constexpr uint32_t kCategoryHandle = 48;

// Ids of the built-in types (created in this order by the driver).
inline constexpr int32_t kTypeInt = 0;
inline constexpr int32_t kTypeUint = 1;
inline constexpr int32_t kTypeBool = 2;
inline constexpr int32_t kTypeVoid = 3;
inline constexpr int32_t kTypeModule = 4;
inline constexpr int32_t kTypeString = 5;
inline constexpr int32_t kTypeHandle = 6;

struct TypeInfo {
  int32_t id;
  uint32_t size;
  uint32_t category;
};

struct VariableInfo {
  bool constant;
  int32_t typeId;
  // A variable's storage address (negative for parameters), or a
  // constant's value; a symbol is one or the other, so they share the word.
  int32_t addressOrValue;
  uint32_t initialValue;  // globals: the declared initial value
};

struct FunctionInfo {
  uint32_t id;            // shared by functions and labels
  uint32_t defined;
  int32_t returnType;
  uint32_t parameterCount;
  int32_t parameterTypes[kMaxParameters];
};

struct Scope;

struct Symbol {
  char name[kSymbolNameSize];
  SymbolKind kind;
  int32_t level;
  uint32_t owner;  // 0 built-in/public; source file number otherwise; labels 1
  // The detail record matching kind; at most one is attached.
  TypeInfo* type;
  VariableInfo* variable;
  FunctionInfo* function;
  Scope* scope;
};

inline bool IsVariable(const Symbol* s) { return s && s->kind == SymbolKind::Variable; }
inline bool IsType(const Symbol* s) { return s && s->kind == SymbolKind::Type; }
inline bool IsFunction(const Symbol* s) { return s && s->kind == SymbolKind::Function; }

// ---- Tables and scopes --------------------------------------------------------

void InitSymbols();
void FreeSymbols();
int PushScope();          // 0, or 5
void PopScope();          // frees the current scope with its symbols; not the root
int32_t ScopeLevel();     // -2 at the root

// The new symbol (no detail yet), or null with 13, 9, 11 or 5 (checked in
// this order) stored in *error when given.
Symbol* AddSymbol(const char* name, int32_t level, uint32_t owner, int* error = nullptr);
// The most recent symbol of that name, innermost scope first; null when none.
Symbol* LookupSymbol(const char* name);

// ---- Types ---------------------------------------------------------------------

int MakeType(Symbol* symbol, uint32_t size, uint32_t category);  // 0, 9 or 5
int32_t TypeId(const Symbol* symbol);         // -1 for other kinds
int32_t TypeSize(const Symbol* symbol);       // -1 for other kinds
uint32_t TypeCategory(const Symbol* symbol);  // 0 for other kinds
Symbol* TypeById(int32_t typeId);             // null when none

// ---- Variables and constants ---------------------------------------------------------

int MakeVariable(Symbol* symbol, int32_t typeId);  // 0, 9 or 5
int MakeConstant(Symbol* symbol, int32_t typeId);  // 0, 9 or 5
void SetAddress(Symbol* symbol, int32_t address);
int32_t Address(const Symbol* symbol);            // -1 for other kinds
// A constant's value (a number, or a string constant's data reference).
void SetConstantValue(Symbol* symbol, int32_t value);
int32_t ConstantValue(const Symbol* symbol);      // 0 for other kinds
uint32_t IsConstant(const Symbol* symbol);        // 0 for other kinds
void SetInitialValue(Symbol* symbol, uint32_t value);
uint32_t InitialValue(const Symbol* symbol);      // 0 for other kinds
Symbol* VariableType(const Symbol* symbol);       // null for other kinds

// ---- Functions and labels --------------------------------------------------------------

int MakeFunction(Symbol* symbol);                  // 0, 9 or 5; takes the next id
int32_t FunctionId(const Symbol* symbol);          // -1 for other kinds
int32_t IsDefined(const Symbol* symbol);           // -1 for other kinds
int32_t ReturnType(const Symbol* symbol);          // -1 for other kinds
void MarkDefined(Symbol* symbol);
void SetReturnType(Symbol* symbol, int32_t typeId);
void SetFunctionAddress(Symbol* symbol, uint32_t address);
int AddParameter(Symbol* symbol, int32_t typeId);  // 0; -2 when full; -1 other kinds
int32_t ParameterType(const Symbol* symbol, uint32_t index);  // -2 past the end; -1 other kinds
uint32_t FunctionAddress(uint32_t id);             // 0xFFFFFFFF for an unknown id
uint32_t FunctionCount();                          // ids handed out so far

// Calls action for each symbol of the scope with that level, most recent
// first, that is a variable (not a constant) with that owner whose type has
// that category.
void ForEachVariable(int32_t level, uint32_t category, uint32_t owner,
                     const std::function<void(Symbol*)>& action);
// Calls action for every symbol of the scope with that level, most recent
// first (for checks over all names, such as functions never defined).
void ForEachSymbol(int32_t level, const std::function<void(Symbol*)>& action);

}  // namespace ruk
