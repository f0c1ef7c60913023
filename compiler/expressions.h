// Expression compilers: numeric expressions and calls, compile-time constant
// expressions, and the string, handle and module expressions.
//
// Every compiler works on the compile state's current token: it is entered
// with the first token of the expression current and leaves the first token
// it did not consume current. Everything consumed is echoed to the listing;
// expressions never write a newline. Parameters are addressed through the
// state's paramBase.
#pragma once

#include <cstdint>
#include <optional>

namespace ruk {

struct Compiler;
struct SourceStream;
struct Token;
struct Symbol;

// ---- Numeric expressions and calls ---------------------------------------

// Compiles a numeric expression that leaves one word on the machine's stack.
// True when an operand was compiled, false when the current token cannot
// start one (nothing consumed, nothing emitted).
bool CompileNumericExpression(Compiler& c);

// How a variable is read: MemToStack / MemToStackBp, or the bool forms for
// bool variables, with the address (globals, locals) or
// paramBase - address - 3 (parameters) as operand.
struct VariableAccess {
  uint32_t instruction;
  uint32_t operand;
};
VariableAccess VariableLoad(Symbol* variable, int32_t paramBase);

// Compiles a call of the function symbol `name`: the argument list, the call
// and the argument clean-up; the result is left in Temp. The current token is
// the function's name (for a plug-in function: the member name after the
// dot). For a plug-in function `name` is the joined "variable.member" and
// `module` how the module variable is loaded (see VariableLoad). Leaves the
// closing ")" current, not consumed.
void CompileCall(Compiler& c, const char* name,
                 std::optional<VariableAccess> module = std::nullopt);

// The BP-relative or absolute operand of a variable: its address, or
// paramBase - address - 3 for a parameter (negative address). Shared with
// the store side.
uint32_t VariableOperand(Symbol* variable, int32_t paramBase);

// Emits VariableLoad's instruction and operand.
void EmitLoadVariable(Compiler& c, Symbol* variable);

// ---- Constant expressions -------------------------------------------------

// Evaluates a numeric expression while compiling (const declarations and
// initial values of global numbers). The value, or 0 after an error has been
// reported. Comparisons give -1 for true here; ||, && and ! give 1.
int32_t EvaluateConstantExpression(Compiler& c);

// ---- String, handle and module expressions --------------------------------

// Fills the string whose handle the caller has put on the stack top with the
// concatenation of the terms that follow (literals, string constants and
// variables, calls returning strings). An empty expression emits nothing.
void CompileStringExpression(Compiler& c);

// Compiles one term that pushes a handle: hNull, a handle variable, or a
// call of a script or plug-in function returning a handle.
void CompileHandleExpression(Compiler& c);

// initializerMode for CompileModuleExpression.
inline constexpr int kModuleOrdinary = 0;
inline constexpr int kModuleInitializer = 1;

// Ordinary mode: compiles one term that pushes a module handle
// (LoadModule( string expression ) or a module variable) and gives 0.
// Initializer mode: emits nothing and gives the data reference of the
// plug-in name in LoadModule( "literal" ), 0 when there is none (reported).
uint32_t CompileModuleExpression(Compiler& c, int initializerMode);

// ---- Entry points over a bare stream and token ---------------------------------

// The expression compilers above on a compile state made for the stream and
// its current token (for embedders that drive the lexer themselves).
int CompileNumericExpression(SourceStream* stream, Token& token, int32_t paramBase);
int32_t EvaluateConstantExpression(SourceStream* stream, Token& token);
void CompileStringExpression(SourceStream* stream, Token& token, int32_t paramBase);
void CompileHandleExpression(SourceStream* stream, Token& token, int32_t paramBase);
uint32_t CompileModuleExpression(SourceStream* stream, Token& token, int32_t paramBase,
                                 int initializerMode);

// Writes the data item at `dataRef` to the listing as a double-quoted,
// escaped literal followed by a space.
void ListingWriteLiteral(uint32_t dataRef);

}  // namespace ruk
