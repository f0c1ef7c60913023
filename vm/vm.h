// The virtual machine: program image, loaders, the run, strings, events.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "ruk_plugin.h"

namespace ruk {

// Loaders: 0, or 1 cannot open / 5 no memory / 9 not a compiled file.
int LoadProgram(const char* path);
int LoadProgramFromMemory(const uint32_t* code, uint32_t codeWords, const uint8_t* data,
                          uint32_t dataBytes);
void ReleaseProgram();
// Runs the loaded program to its end (nothing happens without one);
// LastRunStoppedByMachine tells how it ended.
void RunProgram(void* instance);
// True when the machine stopped the last run: a failed memory, stack, code
// or argument check, or an invalid instruction.
bool LastRunStoppedByMachine();
void* ProgramInstance();

// Events (host service 8); callable from any thread while a program runs.
void RaiseEvent(int32_t code, int32_t argument);

// String objects (host services 0 to 7 and 19) and their list.
RukString StrCreate();
void StrDelete(RukString s);
RukWord StrAppend(RukString s, const char* bytes, uint32_t n);
RukWord StrAppendStr(RukString dst, RukString src);
// StrAppendStr, then StrDelete(src), in one call.
RukWord StrAppendStrAndDelete(RukString dst, RukString src);
RukWord StrSet(RukString s, const char* bytes, uint32_t n);
RukWord StrCopy(RukString dst, RukString src);
// StrCreate, then StrSet or StrCopy from `src`, in one call: the new handle
// (0 when no string could be made) into *made, and the set's or copy's
// result (the string stays, empty, when that fails).
RukWord StrCreateFrom(const char* bytes, uint32_t n, RukString* made);
RukWord StrCreateCopy(RukString src, RukString* made);
uint32_t StrLength(RukString s);
char* StrBuffer(RukString s);
// The buffer (null while there is none) with the length in *length (0 for
// no string): StrBuffer and StrLength in one check.
const char* StrView(RukString s, uint32_t* length);
void PrepareStringList();
void ReleaseAllStrings();
uint32_t LiveStringCount();
// Capacity of a live string's buffer (0 for anything else); for tests.
uint32_t StrCapacity(RukString s);
// True when `s` is the handle of a live string.
bool IsLiveString(RukString s);

// Where a code address came from, for runtime diagnostics on stderr. The
// embedder installs one when the program was compiled in this run; it
// returns an empty text when it knows nothing about the address.
using SourceLocator = std::string (*)(uint32_t pc);

// What the machine needs from the program that embeds it. The machine
// includes nothing above itself: the log, the plug-in directory and the
// services table handed to plug-ins all come in through this struct.
struct MachineConfig {
  // The run's messages (failed checks, events without handler, debug output)
  // as raw bytes; null drops them.
  void (*log)(const char* bytes, size_t length) = nullptr;
  // The directory plug-ins are loaded from, ending in "/"; with null no
  // plug-in can be loaded.
  const char* (*plugInDir)() = nullptr;
  // The table handed to every plug-in's SetUp.
  const RukHostServices* services = nullptr;
  SourceLocator locator = nullptr;
};
// Replaces the whole configuration; the machine starts with an empty one.
void ConfigureMachine(const MachineConfig& config);
const MachineConfig& MachineConfiguration();
// Replaces only the source locator.
void SetSourceLocator(SourceLocator locator);

}  // namespace ruk
