// The native tier where there is none (a processor other than x86-64, or a
// build without the assembler library): every program runs in the
// interpreter.
#include "vm/native.h"

namespace ruk::native {

class Program {};

bool Enabled() { return false; }
void SetOverride(std::optional<bool>) {}
Program* Compile(const uint32_t*, uint32_t, const uint8_t*, uint32_t, bool) { return nullptr; }
void Release(Program* program) { delete program; }
bool Counted(const Program*) { return false; }
bool HasCode(const Program*, uint32_t) { return false; }
void Run(const Program*, State&) {}

}  // namespace ruk::native
