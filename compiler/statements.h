// Function bodies: the block with its local variable declarations, the
// statements, and the code that opens and closes a function's frame.
//
// Every statement compiler gets the block context: localWords (memory words
// of the function's locals, 0 until the body's declarations are read),
// returnType (type id of the function's result), paramBase (minus the number
// of parameter words) and breakLabel (the label `break` jumps to, 0 outside
// loops: no label ever has the id 0, which belongs to StartUp).
#pragma once

#include <cstdint>

namespace ruk {

struct SourceStream;
struct Symbol;
struct Token;

struct BlockContext {
  uint32_t localWords;
  int32_t returnType;
  int32_t paramBase;
  uint32_t breakLabel;
};

// Compiles statements up to the block's "}" and consumes it. 1 when the block
// ended at its "}" (or at the end of the input), 0 when it ended with a
// return statement. At scope level 1 (the function body) it also reads the
// local declarations and emits the frame's opening and closing.
int CompileBlock(SourceStream* stream, Token& token, uint32_t localWords, int32_t returnType,
                 int32_t paramBase, uint32_t breakLabel);

// The local declarations at the start of a function body; emits the frame's
// opening and gives the number of local words.
uint32_t CompileLocals(SourceStream* stream, Token& token, int32_t level);

// An assignment, a function call or a plug-in call (also the first and third
// clause of for).
void CompileSimpleStatement(SourceStream* stream, Token& token, int32_t paramBase);

// Emits the store of the stack top into `variable` (the twin of
// EmitLoadVariable); bool variables keep only 0 or 1.
void EmitStoreVariable(uint32_t category, Symbol* variable, int32_t paramBase);

void CompileWhile(SourceStream* stream, Token& token, const BlockContext& context);
void CompileDo(SourceStream* stream, Token& token, const BlockContext& context);
void CompileFor(SourceStream* stream, Token& token, const BlockContext& context);
void CompileIf(SourceStream* stream, Token& token, const BlockContext& context);
void CompileReturn(SourceStream* stream, Token& token, const BlockContext& context);
void CompileDebug(SourceStream* stream, Token& token, const BlockContext& context);
void CompileDebugStr(SourceStream* stream, Token& token, const BlockContext& context);
void CompileRegistExcept(SourceStream* stream, Token& token, const BlockContext& context);
void CompileUnregistExcept(SourceStream* stream, Token& token, const BlockContext& context);
void CompileUnloadModule(SourceStream* stream, Token& token, const BlockContext& context);

}  // namespace ruk
