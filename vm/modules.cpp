// Plug-in modules: loading, unloading and calls by name.
//
// A program holds a module as a 32-bit word. The word is not the library
// handle (a 64-bit pointer) but an entry of the module table: bit 0 is 0,
// bits 1 to 16 the slot number plus one, bits 17 to 31 the slot's
// generation, so the word is even and non-zero, and a word from an unloaded
// module, or one a program made up, matches no live entry.
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform.h"
#include "vm/event_causes.h"
#include "vm/internal.h"
#include "vm/testing.h"
#include "vm/vm.h"

namespace ruk {
namespace {

constexpr uint32_t kMaxSlots = 0xFFFF;
constexpr size_t kPathBuffer = platform::kPathBufferSize;
constexpr uint32_t kNameBuffer = 256;  // function names of 256 bytes or more are not found
// LoadModule's result when no module was loaded (the event tells why).
constexpr RukWord kNoModule = 0;
// The event of a plug-in path (directory + name + ".rkp") of 260 bytes or
// more: the code plug-ins use for a missing argument.
constexpr int32_t kPathTooLongEvent = RUK_EVENT_MISSING_ARGUMENT;

struct ModuleEntry {
  void* library = nullptr;
  RukTearDownFunction tearDown = nullptr;  // the plug-in's optional unload notification
  uint32_t generation = 1;
  bool used = false;
  std::string name;  // as LoadModule was given it, for explanations
  // The names of the functions that only read their string arguments (the
  // plug-in's RukStringReaders list; null without one).
  const char* const* stringReaders = nullptr;
  // Exports found so far, by the data offset of the name (dropped on unload
  // and with the program image, whose data the offsets refer to).
  struct Export {
    RukPluginFunction function;
    bool readsStrings;
  };
  std::unordered_map<uint32_t, Export> exports;
};

std::vector<ModuleEntry> gModules;
std::vector<uint32_t> gFreeSlots;
testing::ModuleLoader gLoader;  // all null: the platform's loader
bool gAnyLoaded = false;        // a plug-in was loaded since the image was made

void* LoadLibrary(const char* path) {
  return gLoader.load ? gLoader.load(path) : platform::LoadLibrary(path);
}
// Only functions the plug-in itself defines: a name never reaches a
// library the plug-in depends on.
void* FindSymbol(void* library, const char* name) {
  return gLoader.load ? (gLoader.symbol ? gLoader.symbol(library, name) : nullptr)
                      : platform::GetOwnFunction(library, name);
}
void FreeLibrary(void* library) {
  if (gLoader.load) {
    if (gLoader.unload) gLoader.unload(library);
  } else {
    platform::FreeLibrary(library);
  }
}

RukWord HandleOf(uint32_t slot) { return (gModules[slot].generation << 17) | ((slot + 1) << 1); }

ModuleEntry* Resolve(RukWord handle) {
  if (handle == 0 || (handle & 1)) return nullptr;
  uint32_t slotPlusOne = (handle >> 1) & 0xFFFF;
  if (slotPlusOne == 0 || slotPlusOne > gModules.size()) return nullptr;
  ModuleEntry& e = gModules[slotPlusOne - 1];
  return e.used && e.generation == (handle >> 17) ? &e : nullptr;
}

// A table slot for a new module; kMaxSlots when the table is full.
uint32_t TakeSlot() {
  if (!gFreeSlots.empty()) {
    uint32_t slot = gFreeSlots.back();
    gFreeSlots.pop_back();
    return slot;
  }
  if (gModules.size() >= kMaxSlots) return kMaxSlots;
  gModules.emplace_back();
  return static_cast<uint32_t>(gModules.size() - 1);
}

void ReleaseSlot(uint32_t slot) {
  ++internal::gModuleEpoch;
  ModuleEntry& e = gModules[slot];
  e.used = false;
  e.library = nullptr;
  e.stringReaders = nullptr;
  e.exports.clear();
  e.name.clear();
  e.generation = (e.generation + 1) & 0x7FFF;
  if (e.generation == 0) e.generation = 1;
  gFreeSlots.push_back(slot);
}

// True when another live entry holds the same library (a module loaded
// twice shares one mapped library and one plug-in state).
bool LibraryStillUsed(const void* library, const ModuleEntry* except) {
  for (const ModuleEntry& e : gModules)
    if (&e != except && e.used && e.library == library) return true;
  return false;
}

// Tells the plug-in that its last handle goes: it cancels timers, closes
// files, releases locks and returns to its initial state.
void NotifyUnload(const ModuleEntry& e) {
  if (e.tearDown && !LibraryStillUsed(e.library, &e)) e.tearDown();
}

// The names of the contract itself, which a program may not call.
bool IsContractName(const char* name, uint32_t length) {
  return (length == 5 && std::memcmp(name, "SetUp", 5) == 0) ||
         (length == 8 && std::memcmp(name, "TearDown", 8) == 0) ||
         (length == 16 && std::memcmp(name, "RukStringReaders", 16) == 0);
}

// True when `name` is on the plug-in's list of string readers.
bool ListsReader(const char* const* readers, const char* name) {
  for (uint32_t i = 0; readers && readers[i] && i < kMaxSlots; ++i)
    if (std::strcmp(readers[i], name) == 0) return true;
  return false;
}

// Raises one of the machine's own events and notes it, so an unhandled one
// can be explained.
void Fail(int32_t event) {
  internal::NoteRaisedEvent(event);
  RaiseEvent(event, 0);
}

// (4, 0) from LoadModule: no plug-in of that name could be loaded.
void FailPlugIn(const std::string& name, const std::string& path) {
  Fail(RUK_EVENT_NOT_FOUND);
  internal::NoteMissingPlugIn(name, path);
}

}  // namespace

namespace internal {

RukWord LoadModuleNamed(RukString name) {
  if (!IsLiveString(name)) {  // no name to load
    Fail(RUK_EVENT_NOT_FOUND);
    return kNoModule;
  }
  uint32_t length = 0;
  const char* bytes = StrView(name, &length);  // null (length 0) while never written
  const MachineConfig& config = MachineConfiguration();
  if (!config.plugInDir) {
    Fail(RUK_EVENT_NOT_FOUND);
    return kNoModule;
  }
  const char* dir = config.plugInDir();
  if (uint64_t(length) + std::strlen(dir) + 4 >= kPathBuffer) {
    Fail(kPathTooLongEvent);
    return kNoModule;
  }
  if (length && std::memchr(bytes, '\0', length)) {
    Fail(RUK_EVENT_NOT_FOUND);
    return kNoModule;
  }
  std::string path = std::string(dir) + std::string(bytes ? bytes : "", length) + ".rkp";

  void* library = LoadLibrary(path.c_str());
  if (!library) {
    FailPlugIn(std::string(bytes, length), path);
    return kNoModule;
  }
  auto setUp = reinterpret_cast<RukSetUpFunction>(FindSymbol(library, "SetUp"));
  const RukHostServices* table = config.services;
  if (!setUp || setUp(table) != table) {
    FreeLibrary(library);
    FailPlugIn(std::string(bytes, length), path);
    return kNoModule;
  }
  uint32_t slot;
  try {
    slot = TakeSlot();
  } catch (const std::bad_alloc&) {
    slot = kMaxSlots;
  }
  if (slot == kMaxSlots) {
    FreeLibrary(library);
    Fail(RUK_EVENT_NO_MEMORY);
    return kNoModule;
  }
  gModules[slot].library = library;
  gModules[slot].tearDown = reinterpret_cast<RukTearDownFunction>(FindSymbol(library, "TearDown"));
  const auto readers = reinterpret_cast<RukStringReadersFunction>(FindSymbol(library, "RukStringReaders"));
  gModules[slot].stringReaders = readers ? readers() : nullptr;
  gModules[slot].used = true;
  try {
    gModules[slot].name.assign(bytes ? bytes : "", length);
  } catch (const std::bad_alloc&) {
    // Only explanations miss the name.
  }
  gAnyLoaded = true;
  return HandleOf(slot);
}

// The handle is forgotten at once and the plug-in is told (TearDown) when
// this was the library's last handle; the library's code stays mapped until
// the process ends, so a window procedure or thread that still calls into
// it never meets unmapped code. (A stand-in loader's library is released:
// it has no code of its own.)
void UnloadModuleHandle(RukWord handle) {
  ModuleEntry* e = Resolve(handle);
  if (!e) return;
  NotifyUnload(*e);
  void* library = e->library;
  ReleaseSlot(static_cast<uint32_t>(e - gModules.data()));
  if (gLoader.load) FreeLibrary(library);
}

RukPluginFunction ModuleFunction(RukWord handle, uint32_t nameOffset, const char* name, uint32_t length,
                                 bool* isModule, bool* readsStrings) {
  ModuleEntry* e = Resolve(handle);
  *isModule = e != nullptr;
  if (readsStrings) *readsStrings = false;
  if (!e) return nullptr;
  auto cached = e->exports.find(nameOffset);
  if (cached != e->exports.end()) {
    if (readsStrings) *readsStrings = cached->second.readsStrings;
    return cached->second.function;
  }
  // SetUp and TearDown are the contract, not functions a program may call:
  // SetUp would take the argument block for the services table, and a
  // program's TearDown would pull the plug-in's state from under the host.
  if (length >= kNameBuffer || IsContractName(name, length) || std::memchr(name, '\0', length)) {
    Fail(RUK_EVENT_NOT_FOUND);
    return nullptr;
  }
  char text[kNameBuffer];
  std::memcpy(text, name, length);
  text[length] = '\0';
  auto fn = reinterpret_cast<RukPluginFunction>(FindSymbol(e->library, text));
  if (!fn) {
    Fail(RUK_EVENT_NOT_FOUND);  // not cached: every call raises again
    internal::NoteMissingFunction(e->name, text);
    return nullptr;
  }
  const bool reader = ListsReader(e->stringReaders, text);
  if (readsStrings) *readsStrings = reader;
  try {
    e->exports.emplace(nameOffset, ModuleEntry::Export{fn, reader});
  } catch (const std::bad_alloc&) {
    // Found all the same; only the cache missed out.
  }
  return fn;
}

uint32_t gModuleEpoch = 0;

// The end of the run: every plug-in still loaded is told once, newest
// handle first, while the run's strings still exist.
void ForgetModules() {
  ++internal::gModuleEpoch;
  for (size_t i = gModules.size(); i-- > 0;) {
    ModuleEntry& e = gModules[i];
    if (!e.used) continue;
    NotifyUnload(e);
    e.used = false;  // later entries of the same library see it gone
    if (gLoader.load) FreeLibrary(e.library);
  }
  gModules.clear();
  gFreeSlots.clear();
  gAnyLoaded = false;
}

bool AnyModuleLoaded() { return gAnyLoaded; }

}  // namespace internal

namespace testing {

void SetModuleLoader(const ModuleLoader* loader) { gLoader = loader ? *loader : ModuleLoader{}; }

uint32_t LiveModuleCount() {
  uint32_t n = 0;
  for (const ModuleEntry& e : gModules) n += e.used;
  return n;
}

}  // namespace testing
}  // namespace ruk
