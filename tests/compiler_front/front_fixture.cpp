/*
 * Gives each front test a fresh compile state and lexes texts for it. Set-up resets the state
 * before creating the symbols and the current generator; teardown frees both before resetting
 * again.
 */
#include "front_fixture.h"

#include "tests/support/run_rukrun.h"

namespace ruk::test {

void FrontTest::SetUp() {
  ShowEveryReportedMessageInProcess();
  ResetCompilerState();
  SetDiagnosticStream(nullptr);
  InitSymbols();
  gen_ = CreateCodeGenerator();
  ASSERT_NE(gen_, nullptr);
  SetCurrentGenerator(gen_);
}

void FrontTest::TearDown() {
  DestroyCodeGenerator(gen_);
  FreeSymbols();
  ResetCompilerState();
  SetDiagnosticStream(stderr);
}

ListingSink ListingInto(std::string* text) {
  // The string is reached through the untyped target pointer, so it must outlive the sink.
  return {text, [](void* target, const char* bytes, size_t length) {
            static_cast<std::string*>(target)->append(bytes, length);
          }};
}

std::vector<Token> FrontTest::Lex(const std::string& text) {
  SourceStream* s = OpenSourceText(text, "t.src");
  SourceRead(s);
  std::vector<Token> tokens;
  // A token per source byte at most, plus the end: a bound against loops.
  for (size_t i = 0; i <= text.size() + 1; ++i) {
    tokens.push_back(ReadToken(s));
    if (tokens.back().code == TokenEnd) break;
  }
  CloseSource(s);
  return tokens;
}

std::string FrontTest::LiteralBytes(const Token& token) {
  // The explicit length keeps NUL bytes inside the literal.
  return std::string(reinterpret_cast<const char*>(token.literal), token.literalLength);
}

}  // namespace ruk::test
