#include "test_host.h"

#include <dlfcn.h>
#include <sys/mman.h>

#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <unordered_map>

#include "tests/support/run_rukrun.h"

namespace ruk::test {

namespace {

// A bump arena mapped below 2 GiB: blocks are never reused, so a freed
// object's handle stays stale for the rest of the test run.
class LowArena {
 public:
  LowArena() {
    // Tried at a few fixed places below 2 GiB (where the address
    // sanitizer leaves ordinary memory) until one is free.
    void* base = MAP_FAILED;
    for (uintptr_t at = 0x10000000; at + kSize <= 0x7FFF0000 && base == MAP_FAILED;
         at += 0x08000000) {
      base = mmap(reinterpret_cast<void*>(at), kSize, PROT_READ | PROT_WRITE,
                  MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
    }
    if (base == MAP_FAILED) {
      std::perror("mmap low arena");
      std::abort();
    }
    base_ = static_cast<char*>(base);
  }
  void* Allocate(size_t size) {
    size = (size + 15) & ~size_t{15};
    if (size == 0) size = 16;
    if (used_ + size > kSize) return nullptr;
    void* block = base_ + used_;
    used_ += size;
    return block;
  }

 private:
  static constexpr size_t kSize = size_t{1} << 29;
  char* base_ = nullptr;
  size_t used_ = 0;
};

struct StringObject {
  const char* tag;
  std::string bytes;
  bool hasBuffer = false;
};

const char kStringTag[] = "hString";

struct State {
  LowArena arena;
  std::unordered_map<RukWord, StringObject*> strings;
  std::unordered_map<void*, size_t> blocks;
  std::vector<Event> events;
  std::mutex eventLock;
  bool limited = false;
  uint64_t remaining = 0;
  uint64_t sinceLimit = 0;
};

State& S() {
  static State* state = new State();  // lives for the whole test process
  return *state;
}

bool TakeAllocation() {
  State& s = S();
  ++s.sinceLimit;
  if (!s.limited) return true;
  if (s.remaining == 0) return false;
  --s.remaining;
  return true;
}

StringObject* Lookup(RukString h) {
  auto it = S().strings.find(h);
  return it == S().strings.end() ? nullptr : it->second;
}

RukWord WordOf(const void* p) { return static_cast<RukWord>(reinterpret_cast<uintptr_t>(p)); }

RukString HStrCreate() {
  if (!TakeAllocation()) return 0;
  void* block = S().arena.Allocate(sizeof(StringObject));
  if (block == nullptr) return 0;
  auto* object = new (block) StringObject{kStringTag, {}, false};
  S().strings[WordOf(object)] = object;
  return WordOf(object);
}

void HStrDelete(RukString h) {
  StringObject* object = Lookup(h);
  if (object == nullptr) return;
  S().strings.erase(h);
  object->~StringObject();
}

RukWord HStrSet(RukString h, const char* bytes, uint32_t n) {
  StringObject* object = Lookup(h);
  if (object == nullptr) return 0;
  if (!TakeAllocation()) return RUK_NO_MEMORY;
  object->bytes.assign(bytes == nullptr ? "" : bytes, bytes == nullptr ? 0 : n);
  object->hasBuffer = true;
  return 0;
}

RukWord HStrAppend(RukString h, const char* bytes, uint32_t n) {
  StringObject* object = Lookup(h);
  if (object == nullptr) return 0;
  if (!TakeAllocation()) return RUK_NO_MEMORY;
  object->bytes.append(bytes == nullptr ? "" : bytes, bytes == nullptr ? 0 : n);
  object->hasBuffer = true;
  return 0;
}

RukWord HStrCopy(RukString d, RukString t) {
  StringObject* source = Lookup(t);
  if (source == nullptr || d == t) return 0;
  const std::string copy = source->bytes;
  return HStrSet(d, copy.data(), static_cast<uint32_t>(copy.size()));
}

RukWord HStrAppendStr(RukString d, RukString t) {
  StringObject* source = Lookup(t);
  if (source == nullptr) return 0;
  const std::string copy = source->bytes;
  return HStrAppend(d, copy.data(), static_cast<uint32_t>(copy.size()));
}

uint32_t HStrLength(RukString h) {
  StringObject* object = Lookup(h);
  return object == nullptr ? 0 : static_cast<uint32_t>(object->bytes.size());
}

char* HStrBuffer(RukString h) {
  StringObject* object = Lookup(h);
  if (object == nullptr || !object->hasBuffer) return nullptr;
  return object->bytes.data();
}

void HRaiseEvent(int32_t code, int32_t argument) {
  std::lock_guard<std::mutex> lock(S().eventLock);
  S().events.emplace_back(code, argument);
}

int32_t CopyBytes(char* buffer, int32_t size, const char* text, int32_t length) {
  if (buffer == nullptr || size <= 0) return 0;
  if (length < 0) length = static_cast<int32_t>(std::strlen(text));
  if (length + 1 > size) {
    buffer[0] = 0;
    return 0;
  }
  std::memcpy(buffer, text, static_cast<size_t>(length));
  buffer[length] = 0;
  return length;
}

void* HMemAlloc(uint32_t size) {
  if (!TakeAllocation()) return nullptr;
  void* block = S().arena.Allocate(size);
  if (block != nullptr) S().blocks[block] = size;
  return block;
}

void HMemFree(void* block) {
  if (block != nullptr) S().blocks.erase(block);
}

char g_curDir[260] = "/";
void HSetCurDir(const char* path) { std::snprintf(g_curDir, sizeof g_curDir, "%s", path); }
char* HGetCurDir() { return g_curDir; }
char* HGetPlugInDir() {
  static char dir[260];
  std::snprintf(dir, sizeof dir, "%s/PlugIn/", BuildDir().c_str());
  return dir;
}

char* NewCopy(const char* text, int32_t length) {
  if (length < 0) length = static_cast<int32_t>(std::strlen(text));
  if (length == 0) return nullptr;
  char* block = static_cast<char*>(HMemAlloc(static_cast<uint32_t>(length) + 1));
  if (block == nullptr) return nullptr;
  std::memcpy(block, text, static_cast<size_t>(length));
  block[length] = 0;
  return block;
}

void* HGetInstance() { return nullptr; }

const RukHostServices kTable = {
    HStrCreate, HStrDelete, HStrAppend, HStrAppendStr, HStrSet, HStrCopy, HStrLength,
    HStrBuffer, HRaiseEvent, CopyBytes, CopyBytes, HMemAlloc, HMemFree, HSetCurDir,
    HGetCurDir, HGetPlugInDir, NewCopy, NewCopy, HGetInstance,
};

}  // namespace

TestHost& TestHost::Get() {
  static TestHost host;
  return host;
}

const RukHostServices* TestHost::Table() const { return &kTable; }

RukString TestHost::NewString(const std::string& text) {
  AllowAllocations();
  RukString s = HStrCreate();
  HStrSet(s, text.data(), static_cast<uint32_t>(text.size()));
  return s;
}

RukString TestHost::NewUnwrittenString() {
  AllowAllocations();
  return HStrCreate();
}

std::string TestHost::Text(RukString s) const {
  StringObject* object = Lookup(s);
  return object == nullptr ? std::string() : object->bytes;
}

bool TestHost::HasBuffer(RukString s) const {
  StringObject* object = Lookup(s);
  return object != nullptr && object->hasBuffer;
}

bool TestHost::IsLiveString(RukString s) const { return Lookup(s) != nullptr; }
void TestHost::DeleteString(RukString s) { HStrDelete(s); }
size_t TestHost::LiveStrings() const { return S().strings.size(); }
size_t TestHost::LiveBlocks() const { return S().blocks.size(); }

std::vector<Event> TestHost::TakeEvents() {
  std::lock_guard<std::mutex> lock(S().eventLock);
  std::vector<Event> events;
  events.swap(S().events);
  return events;
}

void TestHost::LimitAllocations(uint64_t successes) {
  S().limited = true;
  S().remaining = successes;
  S().sinceLimit = 0;
}

void TestHost::AllowAllocations() { S().limited = false; }

uint64_t TestHost::AllocationsSinceLimit() const { return S().sinceLimit; }

LoadedPlugin::LoadedPlugin(const std::string& name) {
  const std::string path = BuildDir() + "/PlugIn/" + name + ".rkp";
  library_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library_ == nullptr) {
    std::fprintf(stderr, "cannot load %s: %s\n", path.c_str(), dlerror());
    return;
  }
  if (SetUpAgain() != TestHost::Get().Table()) {
    dlclose(library_);
    library_ = nullptr;
  }
}

LoadedPlugin::~LoadedPlugin() {
  if (library_ != nullptr) dlclose(library_);
}

bool LoadedPlugin::HasExport(const char* name) const {
  return library_ != nullptr && dlsym(library_, name) != nullptr;
}

const RukHostServices* LoadedPlugin::SetUpAgain() const {
  auto setUp = reinterpret_cast<RukSetUpFunction>(dlsym(library_, "SetUp"));
  return setUp == nullptr ? nullptr : setUp(TestHost::Get().Table());
}

RukWord LoadedPlugin::Call(const char* function, std::initializer_list<RukWord> args) const {
  auto fn = reinterpret_cast<RukPluginFunction>(dlsym(library_, function));
  if (fn == nullptr) {
    std::fprintf(stderr, "no export %s\n", function);
    std::abort();
  }
  RukWord block[RUK_MAX_ARGUMENTS] = {};
  size_t i = 0;
  for (RukWord w : args) block[i++] = w;
  return fn(block);
}

std::string TakeString(RukString s) {
  std::string text = TestHost::Get().Text(s);
  TestHost::Get().DeleteString(s);
  return text;
}

}  // namespace ruk::test
