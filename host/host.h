// The host: run flow, log objects, the run's log, directories and the host
// services table handed to plug-ins.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "compiler/compiler.h"
#include "ruk_plugin.h"

namespace ruk {

// The body of rukrun's entry: picks the file, compiles or loads it, runs it.
// `commandLine` is the arguments after the program name joined by spaces.
int RunFlow(void* instance, const char* commandLine);

// Log objects ("hLog"): results that are either an object or 5 / 9.
struct LogObject;
uintptr_t LogCreate(const char* name, int writesFile);  // object pointer, or 5 / 9
void LogPrint(LogObject* log, const char* format, ...) __attribute__((format(printf, 2, 3)));
void LogPrintV(LogObject* log, const char* format, va_list args);
// False when a write, a flush or the close failed (the file is incomplete).
bool LogClose(LogObject* log);
uint32_t LogLineCount(const LogObject* log);

// The run's log "Log.txt", created in the current directory at the first
// message.
void LogMessage(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Copies everything later written to the run's log to `stream` as well
// (null stops copying); the log file itself is unchanged.
void SetRunLogCopy(std::FILE* stream);
void CloseRunLog();
// Raw bytes to a log (a zero byte is written like any other); they add no
// lines to the count, as a "%c" format would not.
void LogWriteBytes(LogObject* log, const char* bytes, size_t count);
void LogMessageBytes(const char* bytes, size_t count);

// Blocks below 4 GiB (host services 11 and 12); MemFree ignores null and
// anything MemAlloc did not hand out from its region.
void* MemAlloc(uint32_t size);
void MemFree(void* block);

// Directories (host services 13 to 15). Paths use "/"; the root is "/".
void SetCurDir(const char* path);
char* GetCurDir();
char* GetPlugInDir();

// The table handed to every plug-in's SetUp.
const RukHostServices* HostServicesTable();

// ---- Joining the machine and the compiler ----

// Gives the machine the host's run log, plug-in directory and services
// table. rukrun does it before every run; tests that drive the machine in
// their own process do it once.
void ConnectMachine();
// The compiler's environment in the host: the current and plug-in
// directories, messages to Log.txt (`messagesToLog`, else stderr) and a
// listing written as a log object relative to the current directory.
CompilerEnvironment HostCompilerEnvironment(bool messagesToLog);
// Compiles a project and, without errors, places the program in the
// machine with its line table as the source locator. False when the
// project file cannot be opened. `displayPath` is how the user named
// the project (diagnostics name the sources after it); the opened path is
// used when it is null.
bool CompileProject(const char* projectPath, const char* displayPath = nullptr,
                    ProjectOutcome* outcome = nullptr);

}  // namespace ruk
