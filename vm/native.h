// The native tier: a program's code translated to machine code when it is
// loaded, run beside the interpreter on the same registers and memory.
//
// Native code runs from an instruction boundary until it meets something it
// leaves to the interpreter (an instruction kind it does not translate, a
// check that would fail, a pending message, the last instruction of a
// budget); it then hands the registers back with the PC of an instruction
// the interpreter is to execute itself. The interpreter stays the reference:
// every failure message, event and end of run comes from it.
#pragma once

#include <cstdint>
#include <optional>

namespace ruk::native {

// What native code and the interpreter share. Field order is fixed: the
// generated code addresses the fields by their offsets.
struct State {
  uint32_t pc;
  uint32_t sp;
  uint32_t bp;
  uint32_t temp;
  uint64_t left;                  // instructions left under a budget
  uint32_t* memory;               // the machine's memory words
  const uint32_t* pending;        // non-zero while messages wait
  const uint32_t* handlerReturn;  // SP at which a Return ends a handler
  const uint32_t* eventCount;     // events queued
  uint32_t exit;                  // an Exit, set when native code returns
};

enum Exit : uint32_t {
  kInterpret = 0,  // execute the instruction at pc in the interpreter
  kPump = 1,       // pump one message first, then the same
};

class Program;

// True unless switched off (RUK_JIT=0 in the environment, or a test's
// choice) or the processor has no native tier.
bool Enabled();

// Translates the code; null when the tier is off or translation fails (the
// interpreter then runs everything). `counted` code keeps the instruction
// budget in `State::left`. The data area (constant strings, module function
// names) must stay in place as long as the translation lives.
Program* Compile(const uint32_t* code, uint32_t codeWords, const uint8_t* data, uint32_t dataBytes,
                 bool counted);
void Release(Program* program);
bool Counted(const Program* program);
// True when native code starts at code position `pc`.
bool HasCode(const Program* program, uint32_t pc);
// Runs native code from `state.pc`, which must have code, until it hands
// over to the interpreter.
void Run(const Program* program, State& state);

// For tests: force the tier on (true) or off (false), or follow the
// environment (nullopt).
void SetOverride(std::optional<bool> on);

}  // namespace ruk::native
