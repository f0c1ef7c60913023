/*
 * Plays the host for a plug-in under test: a table of service functions that work on one
 * process-wide state of strings, memory, events and directories. LoadedPlugin opens a plug-in,
 * hands the table to its SetUp and calls exports by name; the test then looks at the state through
 * FakeHost. Switches on FakeHost make string creation, string writes or allocations fail on
 * demand. The event list is the part guarded by a mutex.
 */
#include "fake_host.h"

#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>


namespace ruk::test {
namespace {

// `written` tells a string that was never written from one written as empty: HostStrBuffer gives
// null for the first and a valid pointer for the second.
struct FakeString {
  std::string bytes;
  bool written = false;
};

struct State {
  std::mutex eventMutex;
  std::vector<Event> events;
  std::map<RukWord, std::unique_ptr<FakeString>> strings;
  // Handles run 2, 4, 6 and so on. Zero stays free to mean failure, and a deleted handle is not
  // handed out again, so late uses of it find nothing.
  RukWord nextString = 2;
  // Host memory: a bump arena below 4 GiB, as the real host's heap is.
  char* arena = nullptr;
  size_t arenaSize = 0;
  size_t arenaUsed = 0;
  char curDir[PATH_MAX + 1] = {};
  char plugInDir[PATH_MAX + 1] = {};
};

State& S() {
  static State state;
  return state;
}

// Gives null for zero, deleted or unknown handles. The map owns each string through a pointer, so
// the result stays valid until that handle is deleted.
FakeString* Find(RukString s) {
  auto it = S().strings.find(s);
  return it == S().strings.end() ? nullptr : it->second.get();
}

// A negative memAllocsLeft means no limit. Otherwise it counts down: with 2, two allocations
// succeed and the third fails.
bool TakeAllocation() {
  FakeHost& h = FakeHost::Get();
  if (h.memAllocsLeft == 0) return false;
  if (h.memAllocsLeft > 0) --h.memAllocsLeft;
  return true;
}

void* ArenaAlloc(uint32_t size) {
  State& s = S();
  // Rounds up to a multiple of 16 so that every block stays aligned: 20 becomes 35 and then 32. A
  // size of 0 still takes 16 bytes, which gives each block its own address.
  size_t need = (static_cast<size_t>(size) + 15) & ~size_t{15};
  if (need == 0) need = 16;
  if (s.arenaUsed + need > s.arenaSize) return nullptr;
  void* block = s.arena + s.arenaUsed;
  s.arenaUsed += need;
  return block;
}

RukString HostStrCreate() {
  if (FakeHost::Get().failStrCreate) return 0;
  RukWord h = S().nextString;
  S().nextString += 2;
  S().strings[h] = std::make_unique<FakeString>();
  return h;
}
void HostStrDelete(RukString s) { S().strings.erase(s); }
RukWord HostStrAppend(RukString s, const char* bytes, uint32_t n) {
  FakeString* f = Find(s);
  // An unknown handle returns 0, just as success does. Only the simulated failure returns
  // RUK_NO_MEMORY, and it leaves the string as it was.
  if (f == nullptr) return 0;
  if (FakeHost::Get().failStringWrites) return RUK_NO_MEMORY;
  f->bytes.append(bytes, n);
  f->written = true;
  return 0;
}
RukWord HostStrAppendStr(RukString d, RukString src) {
  FakeString* s = Find(src);
  return s == nullptr ? 0 : HostStrAppend(d, s->bytes.data(), static_cast<uint32_t>(s->bytes.size()));
}
RukWord HostStrSet(RukString s, const char* bytes, uint32_t n) {
  FakeString* f = Find(s);
  if (f == nullptr) return 0;
  if (FakeHost::Get().failStringWrites) return RUK_NO_MEMORY;
  f->bytes.assign(bytes, n);
  f->written = true;
  return 0;
}
RukWord HostStrCopy(RukString d, RukString src) {
  FakeString* s = Find(src);
  // The copy is taken first, so a string can be copied onto itself. A missing source empties the
  // destination, whereas HostStrAppendStr leaves it alone.
  const std::string copy = s == nullptr ? std::string() : s->bytes;
  return HostStrSet(d, copy.data(), static_cast<uint32_t>(copy.size()));
}
uint32_t HostStrLength(RukString s) {
  FakeString* f = Find(s);
  return f == nullptr ? 0 : static_cast<uint32_t>(f->bytes.size());
}
// The pointer leads into the string's own storage, so it holds only until the string is next
// changed or deleted.
char* HostStrBuffer(RukString s) {
  FakeString* f = Find(s);
  return f == nullptr || !f->written ? nullptr : f->bytes.data();
}
void HostRaiseEvent(int32_t code, int32_t argument) {
  std::lock_guard<std::mutex> lock(S().eventMutex);
  S().events.emplace_back(code, argument);
}
int32_t HostCopyText(char* buffer, int32_t size, const char* text, int32_t length) {
  if (length < 0) length = static_cast<int32_t>(std::strlen(text));
  if (buffer == nullptr || size <= 0) return 0;
  // The text must fit whole with its terminating zero, or the buffer is left empty: "abc" needs a
  // size of 4, and a size of 3 yields "" and 0.
  if (length + 1 > size) {
    buffer[0] = 0;
    return 0;
  }
  std::memcpy(buffer, text, static_cast<size_t>(length));
  buffer[length] = 0;
  return length;
}
void* HostMemAlloc(uint32_t size) { return TakeAllocation() ? ArenaAlloc(size) : nullptr; }
void HostMemFree(void*) {}  // the arena is never reused: stale handles stay stale
void HostSetCurDir(const char* path) {
  // chdir moves the whole test process, not just the host's record of it. If it fails, curDir
  // keeps its former value.
  if (chdir(path) == 0 && getcwd(S().curDir, sizeof S().curDir) == nullptr) S().curDir[0] = 0;
}
char* HostGetCurDir() { return S().curDir; }
char* HostGetPlugInDir() { return S().plugInDir; }
char* HostNewCopy(const char* text, int32_t length) {
  if (text == nullptr) return nullptr;
  if (length < 0) length = static_cast<int32_t>(std::strlen(text));  // as rukrun: "" gives null
  if (length == 0) return nullptr;
  // Goes through HostMemAlloc, so each copy counts against memAllocsLeft and can be made to fail.
  char* block = static_cast<char*>(HostMemAlloc(static_cast<uint32_t>(length) + 1));
  if (block == nullptr) return nullptr;
  std::memcpy(block, text, static_cast<size_t>(length));
  block[length] = 0;
  return block;
}
void* HostGetInstance() { return nullptr; }

// Filled by position, so the order must follow the fields of RukHostServices. HostCopyText and
// HostNewCopy each serve two neighbouring slots.
const RukHostServices kTable = {
    HostStrCreate,  HostStrDelete, HostStrAppend,   HostStrAppendStr, HostStrSet,
    HostStrCopy,    HostStrLength, HostStrBuffer,   HostRaiseEvent,   HostCopyText,
    HostCopyText,   HostMemAlloc,  HostMemFree,     HostSetCurDir,    HostGetCurDir,
    HostGetPlugInDir, HostNewCopy, HostNewCopy,     HostGetInstance,
};

}  // namespace

FakeHost::FakeHost() {
  State& s = S();
  s.arenaSize = 64u << 20;
  // MAP_32BIT keeps the arena's addresses low enough to fit in 32 bits, which an ordinary mapping
  // in a 64-bit process would not ensure.
  void* arena = mmap(nullptr, s.arenaSize, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
  if (arena == MAP_FAILED) throw std::runtime_error("no memory below 4 GiB for the fake host");
  s.arena = static_cast<char*>(arena);
  if (getcwd(s.curDir, sizeof s.curDir) == nullptr) s.curDir[0] = 0;
  std::snprintf(s.plugInDir, sizeof s.plugInDir, "%s/PlugIn/", RUK_BUILD_DIR);
}

FakeHost& FakeHost::Get() {
  static FakeHost host;
  return host;
}

const RukHostServices* FakeHost::Table() const { return &kTable; }

std::vector<Event> FakeHost::Events() const {
  std::lock_guard<std::mutex> lock(S().eventMutex);
  // Returns a copy made under the lock, so the caller can go through it while further events
  // arrive.
  return S().events;
}

void FakeHost::ClearEvents() {
  std::lock_guard<std::mutex> lock(S().eventMutex);
  S().events.clear();
}

RukString FakeHost::NewString(const std::string& bytes) {
  RukString s = HostStrCreate();
  // Sets the bytes directly rather than through HostStrSet, so a test can prepare its strings
  // while failStringWrites is on.
  Find(s)->bytes = bytes;
  Find(s)->written = true;
  return s;
}

RukString FakeHost::NewUnwrittenString() { return HostStrCreate(); }

std::string FakeHost::Text(RukString s) const {
  FakeString* f = Find(s);
  return f == nullptr ? std::string() : f->bytes;
}

bool FakeHost::IsLive(RukString s) const { return Find(s) != nullptr; }

size_t FakeHost::LiveStrings() const { return S().strings.size(); }

// Bypasses TakeAllocation, so blocks made by the test itself do not use up memAllocsLeft.
void* FakeHost::Block(uint32_t size) { return ArenaAlloc(size); }

std::string PluginPath(const std::string& name) {
  return std::string(RUK_BUILD_DIR) + "/PlugIn/" + name + ".rkp";
}

LoadedPlugin::LoadedPlugin(const std::string& name, const RukHostServices* host) {
  library_ = dlopen(PluginPath(name).c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library_ == nullptr) {
    error_ = dlerror();
    return;
  }
  auto setUp = reinterpret_cast<RukSetUpFunction>(dlsym(library_, "SetUp"));
  // SetUp must return the very table it was given. Anything else counts as a failed load, and
  // library_ goes back to null with the reason in error_.
  if (setUp == nullptr || setUp(host) != host) {
    error_ = "SetUp missing or did not return the table";
    dlclose(library_);
    library_ = nullptr;
  }
}

LoadedPlugin::~LoadedPlugin() {
  if (library_ != nullptr) dlclose(library_);
}

RukWord LoadedPlugin::Call(const char* function, std::vector<RukWord> args) const {
  auto fn = reinterpret_cast<RukPluginFunction>(dlsym(library_, function));
  if (fn == nullptr) throw std::runtime_error(std::string("no export ") + function);
  // The resize always gives the plug-in a full array: with two arguments, words 0 and 1 are real
  // and the rest hold the filler.
  args.resize(RUK_MAX_ARGUMENTS, 0xDEADBEEFu);  // words beyond the declared ones are garbage
  return fn(args.data());
}

bool LoadedPlugin::Has(const char* function) const {
  // The null test has to come first, because on Linux dlsym with a null handle searches the whole
  // process instead of one library.
  return library_ != nullptr && dlsym(library_, function) != nullptr;
}

}  // namespace ruk::test
