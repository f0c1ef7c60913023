// Hooks for tests and fuzzers that drive the machine inside their own
// process: an instruction budget, a stand-in for the module loader (so a
// fuzzer never opens real libraries), and a switch that makes the end of
// the process on an unhandled event return from RunProgram instead.
//
// A typical fuzzing cycle, repeatable any number of times in one process:
//
//   ruk::testing::SetInstructionBudget(100000);
//   ruk::testing::SetEndProcessReturns(true);
//   ruk::testing::SetModuleLoader(&myFakeLoader);
//   if (ruk::testing::LoadProgramFromBytes(data, size) == 0) {
//     ruk::PrepareStringList();
//     ruk::RunProgram(nullptr);
//   }
//   ruk::ReleaseProgram();
//   ruk::ReleaseAllStrings();   // every string, module-table entry and
//                               // handler of the run is gone afterwards
#pragma once

#include <cstddef>
#include <cstdint>

namespace ruk::testing {

// The run ends (as after an invalid instruction) once `instructions`
// instructions have been executed; 0 means no limit (the default).
void SetInstructionBudget(uint64_t instructions);

// Stand-in for the library loader behind LoadModule, UnloadModule and
// ModuleCall. `load` gets the full plug-in path and returns an opaque
// library pointer or null; `symbol` looks an export up by name; `unload`
// releases a library. Pass null to go back to the platform's loader.
struct ModuleLoader {
  void* (*load)(const char* path) = nullptr;
  void* (*symbol)(void* library, const char* name) = nullptr;
  void (*unload)(void* library) = nullptr;
};
void SetModuleLoader(const ModuleLoader* loader);

// When on, an unhandled event (or anything else that would end the whole
// process) writes its message as usual and then ends the run: RunProgram
// returns instead of the process exiting. Off by default.
void SetEndProcessReturns(bool on);

// How the last run ended.
enum class RunEnd {
  NotRun,          // no image, or the run could not start
  Returned,        // Return with an empty stack
  InvalidCode,     // an opcode of 65 or more
  CheckFailed,     // a memory, stack, code or argument check failed
  UnhandledEvent,  // an event without handler (only with SetEndProcessReturns)
  BudgetSpent,     // the instruction budget ran out
};
RunEnd LastRunEnd();

// The registers when the last run ended, and the memory words of the loaded
// image (null without one); for tests comparing runs.
struct Registers {
  uint32_t pc = 0;
  uint32_t sp = 0;
  uint32_t bp = 0;
  uint32_t temp = 0;
  bool operator==(const Registers&) const = default;
};
Registers LastRegisters();
const uint32_t* ProgramMemory();

// Whether runs use superinstructions (on by default); tests turn them off
// to compare a run with and without.
void SetSuperinstructions(bool on);
// Whether "s = s \"text\"" on a local appends in place (on by default). Its
// string handle differs from the single instructions' new string, so a
// comparison of fused and single runs word by word turns it off.
void SetAppendInPlace(bool on);

// Which tier runs the next program: the environment's choice (RUK_JIT=0
// switches the native tier off), the interpreter alone, or native code
// wherever the processor has it. Takes effect at the next load or run.
enum class Tier { Default, Interpreter, Native };
void SetTier(Tier tier);
// Events queued and not yet delivered.
uint32_t QueuedEventCount();
// True when the loaded image has native code.
bool NativeCodeLoaded();

// Loads a compiled file held in memory exactly as LoadProgram loads it from
// disk: 0, or 5 no memory / 9 not a compiled file.
int LoadProgramFromBytes(const uint8_t* bytes, size_t size);

// Number of modules the program holds loaded (entries of the module table).
uint32_t LiveModuleCount();

}  // namespace ruk::testing
