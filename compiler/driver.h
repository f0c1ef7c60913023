// The compile driver: one compile of a project file from the first source
// line to the linked program, and the state the declaration and statement
// compilers share with it (the source file number that owns private names,
// the global word counter, the prototypes still waiting for a definition).
#pragma once

#include <cstdint>

#include "compiler/compiler.h"

namespace ruk {

struct Compiler;
struct SourceStream;
struct Symbol;

// ---- State shared with the declaration and statement compilers ------------

// Number of the source file being compiled: 1 for the project's first
// source line, 2 for the second, ...; included files keep their includer's.
uint32_t CurrentSourceNumber();
// Reserves `words` global memory words and gives the first one's index.
uint32_t AllocateGlobalWords(uint32_t words);
uint32_t GlobalWordCount();
// A script function declared by a prototype; it must be defined before the
// end of the compile.
void NotePrototype(Symbol* function);

// ---- The steps of one compile ------------------------------------------------

// Sets up one compile. The listing is "_source.log" (or `listingName`),
// written to a file only when `writesListing` is nonzero. False when the code
// generator could not be made (reported as an error; nothing may be compiled).
bool BeginCompile(int writesListing, const char* listingName = nullptr);
void EndCompile();
void SetDebugMode();
// Compiles one source file of the project (the stream may be null: a file
// that could not be opened compiles as an empty one).
void CompileSource(SourceStream* stream);
// The top-level items of an opened and primed stream.
void CompileTopLevel(SourceStream* stream);
// include ( "name" ) ; with `include` as the current token.
void CompileInclude(Compiler& c);
// @Starter, @Terminator, the final checks and the link pass.
void FinishCompile();

}  // namespace ruk
