// The stand-in module "Calls" that the machine's tests load through the
// testing hooks' module loader (kCallsLoader), instead of a plug-in file.
#pragma once

#include <string>

#include "ruk_plugin.h"
#include "vm/testing.h"
#include "vm/vm.h"

namespace ruk {
namespace {

// The stand-in module "Calls": Add (a + b), Unused (its third and last
// argument words, which the machine cleared), Scribble (writes over its
// whole block, returns 7), Raise (raises event a with argument 1, which
// also leaves a message waiting for the machine), Text (a checksum of the
// lengths and bytes of strings a and b, and its module's one string
// reader); no other function.
const RukHostServices* CallsSetUp(const RukHostServices* host) { return host; }
RukWord CallsAdd(RukWord* a) { return a[0] + a[1]; }
RukWord CallsUnused(RukWord* a) { return a[2] + a[63]; }
RukWord CallsScribble(RukWord* a) {
  for (int i = 0; i < RUK_MAX_ARGUMENTS; ++i) a[i] = 0xDEAD0000u + i;
  return 7;
}
RukWord CallsRaise(RukWord* a) {
  RaiseEvent(static_cast<int32_t>(a[0]), 1);
  return 0;
}
RukWord CallsText(RukWord* a) {
  uint32_t sum = 0;
  for (int i = 0; i < 2; ++i) {
    uint32_t length = 0;
    const char* bytes = StrView(a[i], &length);
    sum = sum * 131 + length;
    for (uint32_t k = 0; k < length; ++k) sum = sum * 31 + static_cast<unsigned char>(bytes[k]);
  }
  return sum;
}
const char* const* CallsReaders() {
  static const char* const kReaders[] = {"Text", nullptr};
  return kReaders;
}
int gCallsLibrary;
void* CallsLoad(const char* path) {
  std::string p(path);
  return p.size() >= 10 && p.compare(p.size() - 10, 10, "/Calls.rkp") == 0 ? &gCallsLibrary : nullptr;
}
void* CallsSymbol(void*, const char* name) {
  std::string n(name);
  if (n == "SetUp") return reinterpret_cast<void*>(&CallsSetUp);
  if (n == "Add") return reinterpret_cast<void*>(&CallsAdd);
  if (n == "Unused") return reinterpret_cast<void*>(&CallsUnused);
  if (n == "Scribble") return reinterpret_cast<void*>(&CallsScribble);
  if (n == "Raise") return reinterpret_cast<void*>(&CallsRaise);
  if (n == "Text") return reinterpret_cast<void*>(&CallsText);
  if (n == "RukStringReaders") return reinterpret_cast<void*>(&CallsReaders);
  return nullptr;
}
void CallsUnload(void*) {}
const testing::ModuleLoader kCallsLoader{CallsLoad, CallsSymbol, CallsUnload};

}  // namespace
}  // namespace ruk
