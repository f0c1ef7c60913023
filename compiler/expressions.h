// Expression compilers: numeric expressions and calls, compile-time constant
// expressions, and the string, handle and module expressions.
//
// Every compiler works on the one current token: it is entered with the first
// token of the expression current and leaves the first token it did not
// consume current. Everything consumed is echoed to the listing with
// ListingWrite; expressions never write a newline.
//
// paramBase is minus the number of parameter words of the function being
// compiled (0 outside functions); it turns a parameter's negative address
// into its BP offset.
#pragma once

#include <cstdint>

namespace ruk {

struct SourceStream;
struct Token;
struct Symbol;

// ---- Numeric expressions and calls ---------------------------------------

// Compiles a numeric expression that leaves one word on the machine's stack.
// 1 when an operand was compiled, 0 when the current token cannot start one
// (nothing consumed, nothing emitted).
int CompileNumericExpression(SourceStream* stream, Token& token, int32_t paramBase);

// Compiles a call of the function symbol `name`: the argument list, the call
// and the argument clean-up; the result is left in Temp. The current token is
// the function's name (for a plug-in function: the member name after the
// dot). For a plug-in function `name` is the joined "variable.member" and
// moduleLoad / moduleOperand are the load instruction and operand of the
// module variable (see VariableLoad); otherwise both are 0. Leaves the
// closing ")" current, not consumed.
void CompileCall(SourceStream* stream, const char* name, Token& token, int32_t paramBase,
                 uint32_t moduleLoad, uint32_t moduleOperand);

// 1 when the current token has `code`; otherwise reports
// "ERROR: '<text>' が見つからない" and gives 0. Reads the next token either way.
int ExpectToken(SourceStream* stream, Token& token, int32_t code, const char* text);

// How a variable is read: MemToStack / MemToStackBp, or the bool forms for
// bool variables, with the address (globals, locals) or
// paramBase - address - 3 (parameters) as operand.
struct VariableAccess {
  uint32_t instruction;
  uint32_t operand;
};
VariableAccess VariableLoad(Symbol* variable, int32_t paramBase);

// The BP-relative or absolute operand of a variable: its address, or
// paramBase - address - 3 for a parameter (negative address). Shared with
// the store side.
uint32_t VariableOperand(Symbol* variable, int32_t paramBase);

// Emits VariableLoad's instruction and operand.
void EmitLoadVariable(Symbol* variable, int32_t paramBase);

// ---- Constant expressions -------------------------------------------------

// Evaluates a numeric expression while compiling (const declarations and
// initial values of global numbers). The value, or 0 after an error has been
// reported. Comparisons give -1 for true here; ||, && and ! give 1.
int32_t EvaluateConstantExpression(SourceStream* stream, Token& token);

// ---- String, handle and module expressions --------------------------------

// Fills the string whose handle the caller has put on the stack top with the
// concatenation of the terms that follow (literals, string constants and
// variables, calls returning strings). An empty expression emits nothing.
void CompileStringExpression(SourceStream* stream, Token& token, int32_t paramBase);

// Compiles one term that pushes a handle: hNull, a handle variable, or a
// call of a script or plug-in function returning a handle.
void CompileHandleExpression(SourceStream* stream, Token& token, int32_t paramBase);

// initializerMode for CompileModuleExpression.
inline constexpr int kModuleOrdinary = 0;
inline constexpr int kModuleInitializer = 1;

// Ordinary mode: compiles one term that pushes a module handle
// (LoadModule( string expression ) or a module variable) and gives 0.
// Initializer mode: emits nothing and gives the data reference of the
// plug-in name in LoadModule( "literal" ), 0 when there is none (reported).
uint32_t CompileModuleExpression(SourceStream* stream, Token& token, int32_t paramBase,
                                 int initializerMode);

// Writes the data item at `dataRef` to the listing as a double-quoted,
// escaped literal followed by a space.
void ListingWriteLiteral(uint32_t dataRef);

}  // namespace ruk
