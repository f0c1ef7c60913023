// The symbol tables. Each scope keeps its symbols in insertion order (walks
// go from the most recent back) and a hash index by name; a scope never
// holds two symbols of one name, so the index gives exactly what a walk over
// the scope would find first. Function and label addresses sit in a vector
// indexed by id, types in a vector indexed by type id.
#include "compiler/symbols.h"

#include <cassert>
#include <cstring>
#include <new>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace ruk {

// One nesting level and the symbols it owns. Both containers hold the same symbols, so an addition
// must go to both.
struct Scope {
  int32_t level = 0;
  std::vector<Symbol*> symbols;  // oldest first
  std::unordered_map<std::string_view, Symbol*> index;
};

namespace {

constexpr int32_t kRootLevel = -2;

struct Tables {
  std::vector<Scope*> scopes;              // outermost first; the root is implicit
  // Slots outlive their function's scope: PopScope leaves them, and only FreeSymbols clears them,
  // so ids are not reused until then.
  std::vector<uint32_t> functionAddresses;  // by function id
  std::vector<Symbol*> typesById;           // null once the type's scope is gone
};

Tables& tables() {
  static Tables t;
  return t;
}

// Deletes the symbol with the detail it owns. A type's slot is nulled rather than erased, so
// TypeById gives null instead of a dangling pointer and later types keep their ids.
void FreeSymbol(Symbol* symbol) {
  if (symbol->type && symbol->type->id >= 0 &&
      static_cast<size_t>(symbol->type->id) < tables().typesById.size() &&
      tables().typesById[symbol->type->id] == symbol) {
    tables().typesById[symbol->type->id] = nullptr;
  }
  delete symbol->type;
  delete symbol->variable;
  delete symbol->function;
  delete symbol;
}

void FreeScope(Scope* scope) {
  for (Symbol* s : scope->symbols) FreeSymbol(s);
  delete scope;
}

Scope* ScopeAtLevel(int32_t level) {
  auto& scopes = tables().scopes;
  if (level < kPublicLevel) return nullptr;
  // PushScope numbers levels upward from -1 without gaps, so level -1 sits at index 0 and level 1
  // at index 2.
  size_t i = static_cast<size_t>(level + 1);
  return i < scopes.size() ? scopes[i] : nullptr;
}

bool HasDetail(const Symbol* s) { return s->type || s->variable || s->function; }

}  // namespace

// Leaves no scope open: ScopeLevel is -2, and AddSymbol finds no scope for any level until
// PushScope opens the public one.
void InitSymbols() {
  FreeSymbols();
}

void FreeSymbols() {
  auto& t = tables();
  t.functionAddresses.clear();
  while (!t.scopes.empty()) PopScope();
  // Emptying the vector makes the next type start again at id 0, which the fixed ids of the
  // built-in types rely on.
  t.typesById.clear();
}

int PushScope() {
  Scope* scope = new (std::nothrow) Scope;
  if (!scope) return kSymbolNoMemory;
  scope->level = ScopeLevel() + 1;
  tables().scopes.push_back(scope);
  return kSymbolOk;
}

void PopScope() {
  auto& scopes = tables().scopes;
  if (scopes.empty()) return;
  Scope* scope = scopes.back();
  scopes.pop_back();
  FreeScope(scope);
}

int32_t ScopeLevel() {
  auto& scopes = tables().scopes;
  return scopes.empty() ? kRootLevel : scopes.back()->level;
}

// Creates a symbol without detail; a Make function attaches that later. The level may be an outer
// one, so a public name can be added while a function is open. Duplicates are refused only within
// the target scope; a name repeated in an inner scope hides the outer one from LookupSymbol.
Symbol* AddSymbol(const char* name, int32_t level, uint32_t owner, int* error) {
  auto fail = [error](int code) -> Symbol* {
    if (error) *error = code;
    return nullptr;
  };
  size_t length = strnlen(name, kSymbolNameSize);
  // strnlen stops at 64: a 63-character name passes with room for its zero, while a longer one
  // yields 64 and is refused.
  if (length >= static_cast<size_t>(kSymbolNameSize)) return fail(kSymbolNameTooLong);
  if (level > ScopeLevel()) return fail(kSymbolWrongState);
  Scope* scope = ScopeAtLevel(level);
  if (!scope) return fail(kSymbolWrongState);
  std::string_view key(name, length);
  if (scope->index.count(key)) return fail(kSymbolDuplicate);
  Symbol* symbol = new (std::nothrow) Symbol{};
  if (!symbol) return fail(kSymbolNoMemory);
  std::memcpy(symbol->name, name, length);
  symbol->name[length] = '\0';
  symbol->kind = SymbolKind::None;
  symbol->level = level;
  symbol->owner = owner;
  symbol->scope = scope;
  scope->symbols.push_back(symbol);
  // The key must view the symbol's own copy of the name; a view of the caller's buffer would
  // dangle once that buffer goes.
  scope->index.emplace(std::string_view(symbol->name, length), symbol);
  if (error) *error = kSymbolOk;
  return symbol;
}

Symbol* LookupSymbol(const char* name) {
  // A longer name is cut to 64 characters, which matches nothing because stored names have at most
  // 63.
  std::string_view key(name, strnlen(name, kSymbolNameSize));
  auto& scopes = tables().scopes;
  for (size_t i = scopes.size(); i-- > 0;) {
    Scope* scope = scopes[i];
    if (scope->symbols.empty()) continue;
    auto it = scope->index.find(key);
    if (it != scope->index.end()) return it->second;
  }
  return nullptr;
}

// ---- Types ---------------------------------------------------------------------

int MakeType(Symbol* symbol, uint32_t size, uint32_t category) {
  // A symbol takes one detail; a second Make call of any kind is refused, so kind and record stay
  // in step.
  if (!symbol || HasDetail(symbol)) return kSymbolWrongState;
  TypeInfo* info = new (std::nothrow) TypeInfo;
  if (!info) return kSymbolNoMemory;
  auto& types = tables().typesById;
  // The id is the slot the symbol is about to take, so it is read before push_back: with seven
  // types present, the new one gets 7.
  info->id = static_cast<int32_t>(types.size());
  info->size = size;
  info->category = category;
  types.push_back(symbol);
  symbol->type = info;
  symbol->kind = SymbolKind::Type;
  return kSymbolOk;
}

int32_t TypeId(const Symbol* s) { return IsType(s) ? s->type->id : -1; }
int32_t TypeSize(const Symbol* s) { return IsType(s) ? static_cast<int32_t>(s->type->size) : -1; }
uint32_t TypeCategory(const Symbol* s) { return IsType(s) ? s->type->category : 0; }

Symbol* TypeById(int32_t typeId) {
  auto& types = tables().typesById;
  if (typeId < 0 || static_cast<size_t>(typeId) >= types.size()) return nullptr;
  return types[typeId];
}

// ---- Variables and constants ---------------------------------------------------------

namespace {
// The type id is stored unchecked; an unknown one shows up later as null from VariableType.
int MakeVariableRecord(Symbol* symbol, int32_t typeId, bool constant) {
  if (!symbol || HasDetail(symbol)) return kSymbolWrongState;
  VariableInfo* info = new (std::nothrow) VariableInfo{constant, typeId, 0, 0};
  if (!info) return kSymbolNoMemory;
  symbol->variable = info;
  symbol->kind = SymbolKind::Variable;
  return kSymbolOk;
}
}  // namespace

int MakeVariable(Symbol* symbol, int32_t typeId) { return MakeVariableRecord(symbol, typeId, false); }
int MakeConstant(Symbol* symbol, int32_t typeId) { return MakeVariableRecord(symbol, typeId, true); }

void SetAddress(Symbol* s, int32_t address) {
  if (IsVariable(s)) s->variable->addressOrValue = address;
}
int32_t Address(const Symbol* s) { return IsVariable(s) ? s->variable->addressOrValue : -1; }
// The caller must pass a constant: the value shares its word with a variable's address, which it
// would overwrite.
void SetConstantValue(Symbol* s, int32_t value) {
  assert(IsConstant(s));
  if (IsVariable(s)) s->variable->addressOrValue = value;
}
int32_t ConstantValue(const Symbol* s) {
  assert(IsConstant(s));
  return IsVariable(s) ? s->variable->addressOrValue : 0;
}
uint32_t IsConstant(const Symbol* s) { return IsVariable(s) && s->variable->constant ? 1 : 0; }
void SetInitialValue(Symbol* s, uint32_t value) {
  if (IsVariable(s)) s->variable->initialValue = value;
}
uint32_t InitialValue(const Symbol* s) { return IsVariable(s) ? s->variable->initialValue : 0; }
Symbol* VariableType(const Symbol* s) { return IsVariable(s) ? TypeById(s->variable->typeId) : nullptr; }

// ---- Functions and labels --------------------------------------------------------------

int MakeFunction(Symbol* symbol) {
  if (!symbol || HasDetail(symbol)) return kSymbolWrongState;
  FunctionInfo* info = new (std::nothrow) FunctionInfo{};
  if (!info) return kSymbolNoMemory;
  auto& addresses = tables().functionAddresses;
  try {
    // The address stays 0 until SetFunctionAddress. The slot is taken before the symbol is
    // touched, so after a failure the symbol still has no detail and can be tried again.
    addresses.push_back(0);
  } catch (const std::bad_alloc&) {
    delete info;
    return kSymbolNoMemory;
  }
  info->id = static_cast<uint32_t>(addresses.size() - 1);
  symbol->function = info;
  symbol->kind = SymbolKind::Function;
  return kSymbolOk;
}

int32_t FunctionId(const Symbol* s) { return IsFunction(s) ? static_cast<int32_t>(s->function->id) : -1; }
int32_t IsDefined(const Symbol* s) { return IsFunction(s) ? static_cast<int32_t>(s->function->defined) : -1; }
int32_t ReturnType(const Symbol* s) { return IsFunction(s) ? s->function->returnType : -1; }

void MarkDefined(Symbol* s) {
  if (IsFunction(s)) s->function->defined = 1;
}
void SetReturnType(Symbol* s, int32_t typeId) {
  if (IsFunction(s)) s->function->returnType = typeId;
}
// Writes to the table by id, not to the symbol, so FunctionAddress still answers after the
// function's scope is popped.
void SetFunctionAddress(Symbol* s, uint32_t address) {
  if (!IsFunction(s)) return;
  auto& addresses = tables().functionAddresses;
  if (s->function->id < addresses.size()) addresses[s->function->id] = address;
}

int AddParameter(Symbol* s, int32_t typeId) {
  if (!IsFunction(s)) return -1;
  FunctionInfo* f = s->function;
  // The count is also the next free slot: the 64th type goes to index 63, and a 65th call writes
  // nothing.
  if (f->parameterCount >= static_cast<uint32_t>(kMaxParameters)) return -2;
  f->parameterTypes[f->parameterCount++] = typeId;
  return 0;
}

int32_t ParameterType(const Symbol* s, uint32_t index) {
  if (!IsFunction(s)) return -1;
  if (index >= s->function->parameterCount) return -2;
  return s->function->parameterTypes[index];
}

uint32_t FunctionAddress(uint32_t id) {
  auto& addresses = tables().functionAddresses;
  return id < addresses.size() ? addresses[id] : 0xFFFFFFFFu;
}

uint32_t FunctionCount() { return static_cast<uint32_t>(tables().functionAddresses.size()); }

// ---- Walks -------------------------------------------------------------------------------

namespace {
// Levels are unique among open scopes, so the first match is the only one.
Scope* FindScopeByLevel(int32_t level) {
  for (Scope* scope : tables().scopes) {
    if (scope->level == level) return scope;
  }
  return nullptr;
}
}  // namespace

// The action may add symbols (they are not visited); indexes stay valid
// where iterators would not.
void ForEachVariable(int32_t level, uint32_t category, uint32_t owner,
                     const std::function<void(Symbol*)>& action) {
  Scope* scope = FindScopeByLevel(level);
  if (!scope) return;
  // The start index is fixed before the first call, so symbols the action appends lie above it.
  // The action must not pop this scope, whose pointer the loop keeps. Three symbols are visited as
  // 2, 1, 0.
  for (size_t i = scope->symbols.size(); i-- > 0;) {
    Symbol* s = scope->symbols[i];
    if (!IsVariable(s) || s->variable->constant || s->owner != owner) continue;
    Symbol* type = VariableType(s);
    // The null test matters: TypeCategory gives 0 for null, which equals kCategoryUnsigned, so a
    // variable whose type is gone would otherwise match that category.
    if (!type || TypeCategory(type) != category) continue;
    action(s);
  }
}

// Also passes constants, types, functions and symbols still without detail. The action may add
// symbols here too, but must not pop the scope.
void ForEachSymbol(int32_t level, const std::function<void(Symbol*)>& action) {
  Scope* scope = FindScopeByLevel(level);
  if (!scope) return;
  for (size_t i = scope->symbols.size(); i-- > 0;) action(scope->symbols[i]);
}

}  // namespace ruk
