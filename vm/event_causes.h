// Why the machine raised its own (3,0) or (4,0) event, kept so that an
// unhandled one can be explained on stderr in words, at the instruction
// that raised it (for a global module variable that is the LoadModule of
// its initialiser, not the first event check of StartUp).
#pragma once

#include <cstdint>
#include <string>

#include "vm/vm.h"

namespace ruk::internal {

// The machine raises `code` itself (from LoadModule or a module call);
// what follows fills in why.
void NoteRaisedEvent(int32_t code);
// LoadModule found no loadable plug-in `name`; `path` is the file it tried.
void NoteMissingPlugIn(const std::string& name, const std::string& path);
// A module call named a function the plug-in does not export.
void NoteMissingFunction(const std::string& plugIn, const std::string& function);
// The code address of the instruction that raised the noted event.
void NoteCauseAddress(uint32_t pc);
// The run ends or starts: nothing is noted.
void ForgetEventCause();

// The explanation of an unhandled event (code, argument) in the terminal's
// language. `*pc` is the address the event was delivered at; it becomes the
// address of the instruction that raised it when that is known.
std::string ExplainUnhandledEvent(int32_t code, int32_t argument, uint32_t* pc);

}  // namespace ruk::internal
