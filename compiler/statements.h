// Function bodies: the block with its local variable declarations, the
// statements, and the code that opens and closes a function's frame.
//
// Every statement compiler gets the compile state and the block context:
// localWords (memory words of the function's locals, 0 until the body's
// declarations are read), returnType (type id of the function's result) and
// breakLabel (the label `break` jumps to; none outside loops).
#pragma once

#include <cstdint>
#include <optional>

namespace ruk {

struct Compiler;
struct Symbol;

struct BlockContext {
  uint32_t localWords = 0;
  int32_t returnType = 0;
  std::optional<uint32_t> breakLabel;

  // The context of a loop's body.
  BlockContext WithBreakLabel(uint32_t label) const { return {localWords, returnType, label}; }
};

// Compiles statements up to the block's "}" and consumes it. True when the
// block ended at its "}" (or at the end of the input), false when it ended
// with a return statement. At scope level 1 (the function body) it also reads
// the local declarations (localWords is then taken from them) and emits the
// frame's opening and closing.
bool CompileBlock(Compiler& c, BlockContext context);

// The local declarations at the start of a function body; emits the frame's
// opening and gives the number of local words.
uint32_t CompileLocals(Compiler& c, int32_t level);

// An assignment, a function call or a plug-in call (also the first and third
// clause of for).
void CompileSimpleStatement(Compiler& c);

// Emits the store of the stack top into `variable` (the twin of
// EmitLoadVariable); bool variables keep only 0 or 1.
void EmitStoreVariable(Compiler& c, uint32_t category, Symbol* variable);

void CompileWhile(Compiler& c, const BlockContext& context);
void CompileDo(Compiler& c, const BlockContext& context);
void CompileFor(Compiler& c, const BlockContext& context);
void CompileIf(Compiler& c, const BlockContext& context);
void CompileReturn(Compiler& c, const BlockContext& context);
void CompileDebug(Compiler& c, const BlockContext& context);
void CompileDebugStr(Compiler& c, const BlockContext& context);
void CompileRegistExcept(Compiler& c, const BlockContext& context);
void CompileUnregistExcept(Compiler& c, const BlockContext& context);
void CompileUnloadModule(Compiler& c, const BlockContext& context);

}  // namespace ruk
