// Shared set-up for the compiler front tests: a fresh compile state with a
// code generator, silent diagnostics, and helpers to lex a text.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compiler/codegen.h"
#include "compiler/lexer.h"
#include "compiler/symbols.h"

namespace ruk::test {

class FrontTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Every token of `text` up to and including the first end of input.
  std::vector<Token> Lex(const std::string& text);
  // The bytes a string token carries.
  static std::string LiteralBytes(const Token& token);

  CodeGenerator* gen_ = nullptr;
};

// A listing that collects its text in `text`.
ListingSink ListingInto(std::string* text);

}  // namespace ruk::test
