// Declarations: the top-level items other than include. Constants, global
// variables with their initial values, prototypes (also those of plug-in
// functions on module variables) and function definitions, whose bodies go
// to the statement compiler. Each compiler takes the current token and leaves
// the first token after what it consumed.
#pragma once

#include <cstdint>

namespace ruk {

struct Compiler;

// `public` is the current token.
void CompilePublic(Compiler& c);
// Any other token that starts a top-level item (with or without `private`).
void CompilePrivate(Compiler& c);

// The single declarations; `owner` is 0 for public names, otherwise the
// number of the source file being compiled.
void CompileConstant(Compiler& c, uint32_t owner);
void CompileGlobalVariables(Compiler& c, uint32_t owner);
void CompilePrototype(Compiler& c, uint32_t owner);
void CompileFunction(Compiler& c, uint32_t owner);

}  // namespace ruk
