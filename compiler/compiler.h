// The compiler's entry points used by the host and by rukc.
#pragma once

namespace ruk {

// Compiles a project file and, without errors, places the program in the
// machine. 1 when the project file cannot be opened, 0 otherwise.
// `displayPath` is how the user named the project (diagnostics name the
// sources after it); the opened path is used when it is null.
int CompileProject(const char* projectPath, const char* displayPath = nullptr);

}  // namespace ruk
