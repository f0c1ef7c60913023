// Symbol tables: scopes and levels, lookup order, the error codes, type and
// function ids, parameters, addresses and the variable walk.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "front_fixture.h"

namespace ruk::test {
namespace {

// Checks the symbol tables through their free functions, which share one global state. The table
// starts at the root, level -2; the fixture pushes the public scope, -1, and the private scope, 0,
// and registers seven built-in types before each test. A test then adds bare symbols with
// AddSymbol, turns each into a type, variable, constant or function with one Make call, and reads
// it back through the accessors.
class SymbolsTest : public FrontTest {
 protected:
  // The order of the built-in types is fixed, because type ids are handed out in order of creation
  // and tests pick types by constant: kTypeUint must lead to the symbol "uint". The assertions are
  // fatal, and GoogleTest then skips the test body, so no test runs on a half-filled table.
  void SetUp() override {
    FrontTest::SetUp();
    ASSERT_EQ(PushScope(), 0);  // public
    ASSERT_EQ(PushScope(), 0);  // private
    const struct {
      const char* name;
      uint32_t size, category;
    } builtins[] = {{"int", 4, 1}, {"uint", 4, 0},    {"bool", 1, 2},  {"void", 0, 0},
                    {"module", 4, 16}, {"string", 4, 32}, {"handle", 4, 48}};
    for (const auto& b : builtins) {
      Symbol* s = AddSymbol(b.name, kPublicLevel, 0);
      ASSERT_NE(s, nullptr);
      ASSERT_EQ(MakeType(s, b.size, b.category), 0);
    }
  }

  // Adds a symbol and gives it its variable or constant detail in one step. It uses EXPECT because
  // GoogleTest's ASSERT macros need a function returning void. A refused symbol is reported by
  // name and comes back as null.
  Symbol* Variable(const char* name, int32_t level, uint32_t owner, int32_t type, bool constant = false) {
    Symbol* s = AddSymbol(name, level, owner);
    EXPECT_NE(s, nullptr) << name;
    if (s) {
      EXPECT_EQ(constant ? MakeConstant(s, type) : MakeVariable(s, type), 0);
    }
    return s;
  }
};

// The fixture leaves the level at 0. Two pushes and two pops return to it, two more pops remove
// the private and public scopes, and the root at -2 cannot be popped.
TEST_F(SymbolsTest, LevelsFollowPushesAndPops) {
  EXPECT_EQ(ScopeLevel(), 0);
  PushScope();
  EXPECT_EQ(ScopeLevel(), 1);
  PushScope();
  EXPECT_EQ(ScopeLevel(), 2);
  PopScope();
  PopScope();
  EXPECT_EQ(ScopeLevel(), 0);
  PopScope();
  PopScope();
  EXPECT_EQ(ScopeLevel(), -2);
  PopScope();  // nothing happens at the root
  EXPECT_EQ(ScopeLevel(), -2);
}

// The cases run in order on the same table, so the third fails because the first has already added
// "x" at level 0; the second is accepted because it is on another level. Names may have 63
// characters. The root level -2 takes no symbols even though it lies below the current level.
TEST_F(SymbolsTest, AddSymbolErrorCodes) {
  struct Case {
    std::string name;
    int32_t level;
    int error;
  } cases[] = {
      {"x", 0, kSymbolOk},
      {"x", -1, kSymbolOk},
      {"x", 0, kSymbolDuplicate},
      {"x", 1, kSymbolWrongState},                    // deeper than the current level
      {std::string(64, 'n'), 0, kSymbolNameTooLong},  // checked first
      {std::string(64, 'n'), 5, kSymbolNameTooLong},
      {std::string(63, 'n'), 0, kSymbolOk},
      {"y", -2, kSymbolWrongState},
  };
  for (const Case& c : cases) {
    // A value the cases do not expect, so that success too must be written by the call.
    int error = -1;
    Symbol* s = AddSymbol(c.name.c_str(), c.level, 0, &error);
    EXPECT_EQ(error, c.error) << c.name << " at " << c.level;
    EXPECT_EQ(s != nullptr, c.error == kSymbolOk);
  }
}

TEST_F(SymbolsTest, LookupFindsTheInnermostScopeFirst) {
  Symbol* pub = Variable("x", kPublicLevel, 0, kTypeInt);
  EXPECT_EQ(LookupSymbol("x"), pub);
  Symbol* priv = Variable("x", kPrivateLevel, 1, kTypeInt);
  EXPECT_EQ(LookupSymbol("x"), priv);
  PushScope();
  Symbol* local = Variable("x", kFunctionLevel, 1, kTypeInt);
  EXPECT_EQ(LookupSymbol("x"), local);
  PushScope();  // an empty block scope changes nothing
  EXPECT_EQ(LookupSymbol("x"), local);
  PopScope();
  PopScope();
  EXPECT_EQ(LookupSymbol("x"), priv);
  EXPECT_EQ(LookupSymbol("nothing"), nullptr);
  EXPECT_EQ(LookupSymbol("X"), nullptr);  // case-sensitive
}

// Popping a scope drops its symbols, so the same name can be added on that level again without
// counting as a duplicate.
TEST_F(SymbolsTest, PoppedNamesCanBeReused) {
  PushScope();
  Variable("p", kFunctionLevel, 1, kTypeInt);
  Variable("q", kFunctionLevel, 1, kTypeString);
  PopScope();
  EXPECT_EQ(LookupSymbol("p"), nullptr);
  PushScope();
  EXPECT_NE(AddSymbol("p", kFunctionLevel, 2), nullptr);
  PopScope();
}

TEST_F(SymbolsTest, TypesHaveIdsInCreationOrder) {
  const char* names[] = {"int", "uint", "bool", "void", "module", "string", "handle"};
  for (int32_t id = 0; id < 7; ++id) {
    Symbol* t = LookupSymbol(names[id]);
    EXPECT_EQ(TypeId(t), id);
    EXPECT_EQ(TypeById(id), t);
  }
  EXPECT_EQ(TypeSize(LookupSymbol("void")), 0);
  EXPECT_EQ(TypeCategory(LookupSymbol("handle")), 48u);
  EXPECT_EQ(TypeById(7), nullptr);
  EXPECT_EQ(TypeById(-1), nullptr);
}

// Asking a symbol of the wrong kind is allowed and gives -1, 0 or null. The size uses -1 because 0
// is the real size of void. A category or initial value of 0 can also be genuine, so it does not
// tell the kind of a symbol.
TEST_F(SymbolsTest, AccessorsGiveNeutralValuesForOtherKinds) {
  Symbol* v = Variable("v", 0, 1, kTypeInt);
  Symbol* f = AddSymbol("f", 0, 1);
  ASSERT_EQ(MakeFunction(f), 0);
  Symbol* t = LookupSymbol("int");
  EXPECT_EQ(TypeId(v), -1);
  EXPECT_EQ(TypeSize(f), -1);
  EXPECT_EQ(TypeCategory(v), 0u);
  EXPECT_EQ(Address(f), -1);
  EXPECT_EQ(IsConstant(t), 0u);
  EXPECT_EQ(InitialValue(f), 0u);
  EXPECT_EQ(VariableType(f), nullptr);
  EXPECT_EQ(FunctionId(v), -1);
  EXPECT_EQ(IsDefined(t), -1);
  EXPECT_EQ(ReturnType(v), -1);
  EXPECT_EQ(AddParameter(v, kTypeInt), -1);
  EXPECT_EQ(ParameterType(t, 0), -1);
  // A second detail record is refused.
  EXPECT_EQ(MakeVariable(v, kTypeInt), kSymbolWrongState);
  EXPECT_EQ(MakeFunction(v), kSymbolWrongState);
  EXPECT_EQ(MakeType(f, 4, 0), kSymbolWrongState);
}

TEST_F(SymbolsTest, VariablesAndConstants) {
  Symbol* v = Variable("v", 0, 1, kTypeUint);
  SetAddress(v, 7);
  SetInitialValue(v, 42);
  EXPECT_EQ(Address(v), 7);
  EXPECT_EQ(InitialValue(v), 42u);
  EXPECT_EQ(IsConstant(v), 0u);
  EXPECT_EQ(VariableType(v), LookupSymbol("uint"));
  Symbol* c = Variable("c", 0, 1, kTypeInt, true);
  // Addresses are signed, and a constant carries one just as a variable does.
  SetAddress(c, -5);
  EXPECT_EQ(IsConstant(c), 1u);
  EXPECT_EQ(Address(c), -5);
}

// Ids count up from 0. For FunctionAddress, 0 means that no address has been set yet and
// 0xFFFFFFFF that there is no such id, so id 4 and id 10 give different answers.
TEST_F(SymbolsTest, FunctionIdsAndAddresses) {
  std::vector<Symbol*> f;
  for (int i = 0; i < 10; ++i) {
    f.push_back(AddSymbol(("f" + std::to_string(i)).c_str(), 0, 1));
    ASSERT_EQ(MakeFunction(f.back()), 0);
    EXPECT_EQ(FunctionId(f.back()), i);
    EXPECT_EQ(IsDefined(f.back()), 0);
  }
  SetFunctionAddress(f[3], 1234);
  EXPECT_EQ(FunctionAddress(3), 1234u);
  EXPECT_EQ(FunctionAddress(4), 0u);
  EXPECT_EQ(FunctionAddress(10), 0xFFFFFFFFu);
  EXPECT_EQ(FunctionAddress(0xFFFFFFFFu), 0xFFFFFFFFu);
  EXPECT_EQ(FunctionCount(), 10u);
  MarkDefined(f[2]);
  SetReturnType(f[2], kTypeString);
  EXPECT_EQ(IsDefined(f[2]), 1);
  EXPECT_EQ(ReturnType(f[2]), kTypeString);
}

TEST_F(SymbolsTest, SixtyFourParametersAtMost) {
  Symbol* f = AddSymbol("f", 0, 1);
  ASSERT_EQ(MakeFunction(f), 0);
  // The remainder keeps the types within the seven registered ids, 0 to 6. The last parameter, 63,
  // gets type 0 again, as 63 is nine times seven.
  for (int i = 0; i < kMaxParameters; ++i) ASSERT_EQ(AddParameter(f, i % 7), 0) << i;
  EXPECT_EQ(AddParameter(f, kTypeInt), -2);
  EXPECT_EQ(ParameterType(f, 0), 0);
  EXPECT_EQ(ParameterType(f, 63), 63 % 7);
  EXPECT_EQ(ParameterType(f, 64), -2);
  Symbol* g = AddSymbol("g", 0, 1);
  ASSERT_EQ(MakeFunction(g), 0);
  // The limit is the number of parameters added, not the 64 places, so index 0 of a function
  // without parameters is already out of range. That gives -2, unlike the -1 for a symbol that is
  // no function.
  EXPECT_EQ(ParameterType(g, 0), -2);
}

TEST_F(SymbolsTest, ForEachVariableWalksMatchingVariablesMostRecentFirst) {
  Variable("s1", 0, 1, kTypeString);
  Variable("k", 0, 1, kTypeString, true);  // a constant: skipped
  Variable("n", 0, 1, kTypeInt);           // another category: skipped
  Variable("s2", 0, 2, kTypeString);       // another owner: skipped
  Variable("s3", 0, 1, kTypeString);
  Symbol* f = AddSymbol("fn", 0, 1);
  MakeFunction(f);
  std::vector<std::string> seen;
  // The walk filters by level, category and owner. The symbols added by the callback get no
  // variable detail, and the result below shows that they are not visited.
  ForEachVariable(0, kCategoryString, 1, [&](Symbol* s) {
    seen.push_back(s->name);
    // Adding symbols while walking is allowed.
    AddSymbol(("added_" + std::string(s->name)).c_str(), 0, 1);
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"s3", "s1"}));
  seen.clear();
  // No scope has been pushed at level 5, so the walk finds nothing and does not fail.
  ForEachVariable(5, kCategoryString, 1, [&](Symbol* s) { seen.push_back(s->name); });
  EXPECT_TRUE(seen.empty());
}

TEST_F(SymbolsTest, ForEachSymbolVisitsEveryKindMostRecentFirst) {
  Variable("v", 0, 1, kTypeInt);
  Symbol* f = AddSymbol("f", 0, 1);
  MakeFunction(f);
  AddSymbol("bare", 0, 1);
  std::vector<std::string> seen;
  ForEachSymbol(0, [&](Symbol* s) { seen.push_back(s->name); });
  EXPECT_EQ(seen, (std::vector<std::string>{"bare", "f", "v"}));
}

TEST_F(SymbolsTest, FreeSymbolsEmptiesEverything) {
  Symbol* f = AddSymbol("f", 0, 1);
  MakeFunction(f);
  FreeSymbols();
  EXPECT_EQ(ScopeLevel(), -2);
  EXPECT_EQ(FunctionCount(), 0u);
  EXPECT_EQ(TypeById(0), nullptr);
  EXPECT_EQ(LookupSymbol("int"), nullptr);
}

TEST_F(SymbolsTest, ManySymbolsStayExact) {
  for (int i = 0; i < 50000; ++i) {
    Symbol* s = AddSymbol(("g" + std::to_string(i)).c_str(), i % 2 ? 0 : -1, 1);
    ASSERT_NE(s, nullptr);
    MakeVariable(s, kTypeInt);
    SetAddress(s, i);
  }
  // The step is odd, so the samples alternate between even numbers, stored in the public scope,
  // and odd ones in the private scope. The 51 lookups run from 0 to 49850.
  for (int i = 0; i < 50000; i += 997) EXPECT_EQ(Address(LookupSymbol(("g" + std::to_string(i)).c_str())), i);
}

}  // namespace
}  // namespace ruk::test
