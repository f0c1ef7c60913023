// Shared helpers of the compiler's end-to-end tests: small projects written
// to a fresh directory and run by the real rukrun or compiled by rukc.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/run_rukrun.h"

namespace ruk::test {

// name -> content. A project without a file ending in ".IN" gets "main.IN"
// listing "main.src".
using ProjectFiles = std::vector<std::pair<std::string, std::string>>;

// Writes the files and gives the project file's name.
std::string WriteProject(const TempDir& dir, const ProjectFiles& files);

// The line Debug writes for a number.
std::string DebugLine(int32_t value);
// The summary line of a compile with errors.
std::string Summary(int errors);

// The environment settings under which the compiler prints every error it
// reports, in its original (Japanese) text.
extern const std::vector<std::string> kEveryReportedMessage;

// Runs rukrun on the project in `dir`. These two show every error the
// compiler reports, in its original (Japanese) text, on stderr.
RunResult RunProject(const TempDir& dir, const ProjectFiles& files);

// Compiles with rukc; `extra` are further arguments.
RunResult CompileProject(const TempDir& dir, const ProjectFiles& files,
                         const std::vector<std::string>& extra = {});

// The code words of a compiled file ("" on a bad file: empty vector).
std::vector<uint32_t> CodeWords(const std::string& compiledFile);

// The "error: ..." messages of rukc/rukrun diagnostics, in order.
std::vector<std::string> ErrorMessages(const std::string& stderrText);

}  // namespace ruk::test
