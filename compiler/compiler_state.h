// The state of one compile of one source file, passed as one reference to
// every declaration, statement and expression compiler: the stream with its
// current token, the code generator the code goes to, and the context of the
// function being compiled.
//
// Every compiler is entered with the first token of what it compiles current
// and leaves the first token it did not consume current; Next() is the one
// place a token is read.
#pragma once

#include <cstdint>

#include "compiler/codegen.h"
#include "compiler/lexer.h"

namespace ruk {

struct Compiler {
  Compiler(SourceStream* source, Token& current, int32_t parameterBase = 0)
      : stream(source), token(current), gen(CurrentGenerator()), paramBase(parameterBase) {}
  Compiler(const Compiler&) = delete;
  Compiler& operator=(const Compiler&) = delete;

  SourceStream* stream;
  Token& token;
  CodeGenerator* gen;
  // Minus the number of parameter words of the function being compiled (0
  // outside functions); turns a parameter's negative address into its BP
  // offset.
  int32_t paramBase;

  // Reads the next token into `token`.
  void Next() { ReadToken(stream, token); }
  // True when the current token has `code`; otherwise reports
  // "ERROR: '<text>' が見つからない". Reads the next token either way.
  bool Expect(int32_t code, const char* text);

  void Emit(uint32_t word) { EmitWord(gen, word); }
  void Emit(uint32_t opcode, uint32_t operand) {
    EmitWord(gen, opcode);
    EmitWord(gen, operand);
  }

  // Echoes to the listing.
  void List(const char* text) { ListingWrite(text); }
  // `text`, then the separating blank.
  void ListWord(const char* text) {
    ListingWrite(text);
    ListingWrite(" ");
  }
  void ListToken() { ListWord(token.text); }
};

}  // namespace ruk
