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
// also leaves a message waiting for the machine); no other function.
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
  return nullptr;
}
void CallsUnload(void*) {}
const testing::ModuleLoader kCallsLoader{CallsLoad, CallsSymbol, CallsUnload};

}  // namespace
}  // namespace ruk
