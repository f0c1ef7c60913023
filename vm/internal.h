// Shared between the parts of the machine; not for plug-ins or tools.
#pragma once

#include <cstdint>

#include "ruk_plugin.h"

namespace ruk::internal {

// ---- module calls ----
// Clears a plug-in call's argument block (the words past the arguments read
// as 0). Written as sixteen 16-byte stores: a plain memset of this size
// becomes `rep stos`, whose start-up costs more than the whole call.
inline void ClearArgumentBlock(RukWord (&block)[RUK_MAX_ARGUMENTS]) {
  using Words4 = RukWord __attribute__((vector_size(16)));
  constexpr unsigned kStores = RUK_MAX_ARGUMENTS * sizeof(RukWord) / sizeof(Words4);
  static_assert(kStores * sizeof(Words4) == sizeof block);
  const Words4 zero = {0, 0, 0, 0};
#pragma GCC unroll 16
  for (unsigned i = 0; i < kStores; ++i)
    __builtin_memcpy(reinterpret_cast<char*>(block) + i * sizeof(Words4), &zero, sizeof zero);
}

// ---- strings (strings.cpp), for native code ----
// The string pool's words, for native code to do three things without a
// call. A handle names a live string when it is a multiple of slotBytes
// whose 64 KiB piece of the low 4 GiB has its bit in slabBits and its slot
// holds `tag` in its first word; the string is kept in its slot when
// inlineBit is set in the word at capacityOffset, and has no buffer either
// when that word is 0.
// - Passing a local's short string to a plug-in that only reads its strings
//   instead of a copy made for the call: the handle StrCreateCopy(src)
//   would make, when src is kept in its slot and a freed slot is ready, is
//   *nextFreed (the slot the next string takes, null when none is freed).
//   The copy then needs no memory, and its create and delete leave the
//   strings as they were.
// - Deleting a string with no buffer, as StrDelete does: its slot's first
//   word becomes the old *nextFreed, *nextFreed the slot, *liveCount one
//   less, and then, when it is not null, afterRelease(slot) (it marks the
//   slot unused for AddressSanitizer).
// - Making a string of n < 8 bytes from a constant in a freed slot, as
//   StrCreateFrom does: the slot is taken off the list (*nextFreed becomes
//   its first word), beforeTake(slot) is called when it is not null (it
//   marks the slot in use for AddressSanitizer), then the slot gets `tag`,
//   the capacity ShortTextCapacity(n), the length n at lengthOffset and
//   the text word at textOffset (the bytes, then zeros), and *liveCount
//   one more.
// The addresses hold for the whole process.
struct StringPoolLayout {
  const uint64_t* slabBits;  // bit (h >> 16) for every slab
  void** nextFreed;
  uint32_t* liveCount;
  void (*afterRelease)(void* slot);
  void (*beforeTake)(void* slot);
  const char* tag;
  uint32_t slotBytes;
  uint32_t capacityOffset;
  uint32_t lengthOffset;
  uint32_t textOffset;
  uint32_t inlineBit;
};
StringPoolLayout StringPoolForNativeCode();
// The capacity word (inline bit included) of a new string set to n < 16
// bytes kept in its slot.
uint32_t ShortTextCapacity(uint32_t n);

// ---- event handlers (machine.cpp) ----
// RegistExcept and UnregistExcept: registering raises (2, 0) when memory is
// short.
void RegisterEventHandler(int32_t code, uint32_t address);
void UnregisterEventHandler(int32_t code);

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
// (4, 0), for a missing function. `*isModule` tells which; `*readsStrings`
// whether the plug-in lists the function among its string readers.
RukPluginFunction ModuleFunction(RukWord handle, uint32_t nameOffset, const char* name, uint32_t length,
                                 bool* isModule, bool* readsStrings = nullptr);
// Changes whenever a module is unloaded or forgotten: a function found for
// a handle stays valid while the count is the same, so a call site may keep
// what it found.
extern uint32_t gModuleEpoch;
inline uint32_t ModuleEpoch() { return gModuleEpoch; }
// The word ModuleEpoch reads, for native code that tests it in place.
inline const uint32_t* ModuleEpochWord() { return &gModuleEpoch; }
// Forgets every module of the run (end of a program image): a stand-in
// loader's libraries are released, real libraries stay loaded for the rest
// of the process as plug-in threads may still run in them.
void ForgetModules();
// True once a plug-in was loaded for the current image (even if unloaded
// since: its threads and timers may still raise events).
bool AnyModuleLoaded();

}  // namespace ruk::internal
