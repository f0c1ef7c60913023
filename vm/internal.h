// Shared between the parts of the machine; not for plug-ins or tools.
#pragma once

#include <cstdint>

#include "ruk_plugin.h"

namespace ruk::internal {

// ---- modules (modules.cpp) ----
// Loads PlugIn/<name>.rkp for the string `name` and runs its SetUp; raises
// (3, 0) or (4, 0) and returns 0 on failure, else a module handle (even,
// non-zero, 32 bits).
RukWord LoadModuleNamed(RukString name);
// Unloads the module; 0, forged and stale handles do nothing.
void UnloadModuleHandle(RukWord handle);
// Resolves the function named by the data item at `nameOffset` (a length
// word and the bytes `name`) in the module. Null for a handle that is not a
// loaded module (no event: such a handle is "no module") and, after raising
// (4, 0), for a missing function. `*known` tells which.
RukPluginFunction ModuleFunction(RukWord handle, uint32_t nameOffset, const char* name, uint32_t length,
                                 bool* isModule);
// Changes whenever a module is unloaded or forgotten: a function found for
// a handle stays valid while the count is the same, so a call site may keep
// what it found.
uint32_t ModuleEpoch();
// Forgets every module of the run (end of a program image): a stand-in
// loader's libraries are released, real libraries stay loaded for the rest
// of the process as plug-in threads may still run in them.
void ForgetModules();
// True once a plug-in was loaded for the current image (even if unloaded
// since: its threads and timers may still raise events).
bool AnyModuleLoaded();

}  // namespace ruk::internal
