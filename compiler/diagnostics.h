// Compiler diagnostics for people: every counted error is also printed as
// "path:line:column: error: message", followed by the source line and a
// caret under the column of the token where the error was found.
#pragma once

#include <cstdint>
#include <string>

#include "compiler/messages.h"

namespace ruk {

struct SourceStream;

// Prints the diagnostic for `message` (a listing message: "ERROR: " and the
// final newline are dropped) at the current token of the current stream, or
// under the fallback path when no stream is being read.
void PrintErrorDiagnostic(const char* message);

// A mistake the lexer found that the counted errors after it would not
// explain (an unterminated or too long literal): shown on the terminal at
// the current token as the statement's first error; not counted.
void NoteLexicalProblem(CompilerMessage problem);

// A stream is closed: errors of later streams never follow from its own.
void ForgetDiagnosticsOf(const SourceStream* stream);

// The end of a compile: the note on errors held back in the last statement.
void FinishDiagnostics();

// The text PrintErrorDiagnostic prints for `stream` (may be null).
std::string FormatErrorDiagnostic(const SourceStream* stream, const char* message);

// The message as printed: without a leading "ERROR: " and trailing newlines.
std::string DiagnosticMessageText(const char* message);

// The line under a source line that puts a caret below the character at
// 1-based `column` (tabs kept, wide characters given two columns).
std::string CaretLine(const std::string& sourceLine, int32_t column, bool utf8);

}  // namespace ruk
