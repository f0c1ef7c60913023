// A compile set up for expression snippets: the built-in types, a few
// globals, constants, locals, parameters, script functions and module
// members, a source stream over the snippet, and the emitted code rendered
// as readable text ("PushImmediate 1, MemToStack 0, Add").
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "compiler/codegen.h"
#include "compiler/expressions.h"
#include "compiler/lexer.h"
#include "compiler/symbols.h"

namespace ruk::test {

// What one snippet compiled to.
struct Compiled {
  std::string code;         // rendered instructions
  std::vector<uint32_t> words;
  int errors = 0;           // errors counted while compiling the snippet
  std::string diagnostics;  // what was printed for them
  Token rest;               // the first token not consumed
  int64_t result = 0;       // what the compiler gave
};

class ExpressionFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Declarations of the environment every case sees (see SetUp).
  Symbol* Global(const char* name, int32_t type, int32_t address);
  Symbol* Local(const char* name, int32_t type, int32_t address);
  Symbol* Constant(const char* name, int32_t type, int32_t value);
  Symbol* Function(const char* name, int32_t returnType, std::vector<int32_t> parameters);

  // Compiles `source` with `compile`, which gets the stream and the current
  // token (primed with the snippet's first token).
  Compiled Run(const std::string& source,
               const std::function<int64_t(SourceStream*, Token&)>& compile);

  Compiled Numeric(const std::string& source, int32_t paramBase = -2);
  Compiled Constant(const std::string& source);
  Compiled String(const std::string& source, int32_t paramBase = -2);
  Compiled Handle(const std::string& source, int32_t paramBase = -2);
  Compiled Module(const std::string& source, int initializerMode, int32_t paramBase = -2);

  // The data reference of the item holding `text`, or 0xFFFFFFFF.
  uint32_t Ref(const std::string& text) const;
  std::string Render(const std::vector<uint32_t>& words) const;

  CodeGenerator* gen_ = nullptr;
  std::map<uint32_t, std::string> functionNames_;  // id -> name
  std::FILE* diagnostics_ = nullptr;
  char* diagnosticsBuffer_ = nullptr;
  size_t diagnosticsSize_ = 0;
};

}  // namespace ruk::test
