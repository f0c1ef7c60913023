/*
 * Wraps the host's real services table in one that test code can steer: each counted call passes
 * through TakeAllocation, which may refuse it, and otherwise goes on to the Real() service.
 * Limits, live blocks and recorded events sit in one process-wide State reached through S().
 * LoadedPlugin hands this table to a library's SetUp and keeps the library only if the same
 * pointer comes back. A test then sets a limit, calls exports, and reads strings, blocks and
 * events back through TestHost, whose own string helpers bypass the limit.
 */
#include "test_host.h"

#include <dlfcn.h>

#include <cstdio>
#include <mutex>
#include <unordered_set>

#include "host/host.h"
#include "tests/support/run_rukrun.h"
#include "vm/vm.h"

namespace ruk::test {

namespace {

// rukrun's own services: strings, MemAlloc, directories.
const RukHostServices& Real() { return *ruk::HostServicesTable(); }

struct State {
  std::unordered_set<void*> blocks;
  std::vector<Event> events;
  std::mutex eventLock;
  // While false, allocations are counted but not refused, and remaining is left alone.
  bool limited = false;
  uint64_t remaining = 0;
  uint64_t sinceLimit = 0;
};

State& S() {
  // The string list is prepared before the first State exists, so whatever calls S() first also
  // makes string services usable.
  static State* state = [] {
    ruk::PrepareStringList();
    return new State();  // lives for the whole test process
  }();
  return *state;
}

bool TakeAllocation() {
  State& s = S();
  // Refused attempts count too: with a limit of 2, the third call returns false and leaves
  // sinceLimit at 3.
  ++s.sinceLimit;
  if (!s.limited) return true;
  if (s.remaining == 0) return false;
  --s.remaining;
  return true;
}

RukString HStrCreate() { return TakeAllocation() ? Real().StrCreate() : 0; }

// The write services fail only for live strings, as rukrun's would.
RukWord HStrSet(RukString h, const char* bytes, uint32_t n) {
  // Checked before TakeAllocation, so a dead handle neither uses up the limit nor reports a memory
  // failure.
  if (!ruk::IsLiveString(h)) return 0;
  return TakeAllocation() ? Real().StrSet(h, bytes, n) : RUK_NO_MEMORY;
}

RukWord HStrAppend(RukString h, const char* bytes, uint32_t n) {
  if (!ruk::IsLiveString(h)) return 0;
  return TakeAllocation() ? Real().StrAppend(h, bytes, n) : RUK_NO_MEMORY;
}

RukWord HStrCopy(RukString d, RukString t) {
  // Copying a string onto itself returns before an allocation is counted. HStrAppendStr has no
  // such exit, so appending a string to itself does count.
  if (!ruk::IsLiveString(d) || !ruk::IsLiveString(t) || d == t) return 0;
  return TakeAllocation() ? Real().StrCopy(d, t) : RUK_NO_MEMORY;
}

RukWord HStrAppendStr(RukString d, RukString t) {
  if (!ruk::IsLiveString(d) || !ruk::IsLiveString(t)) return 0;
  return TakeAllocation() ? Real().StrAppendStr(d, t) : RUK_NO_MEMORY;
}

// Making and filling in one call takes the two allocations of StrCreate
// and the write, so a limit fails at the same step either way.
RukWord HStrCreateFrom(const char* bytes, uint32_t n, RukString* made) {
  *made = 0;
  // Refusal of the first step shows as a zero handle with RUK_OK, not as RUK_NO_MEMORY.
  if (!TakeAllocation()) return RUK_OK;
  // With a limit of 1 the creation succeeds and the write fails, so the caller gets a live,
  // unwritten string along with RUK_NO_MEMORY and has to delete it.
  if (!TakeAllocation()) {
    *made = Real().StrCreate();
    return RUK_NO_MEMORY;
  }
  return Real().StrCreateFrom(bytes, n, made);
}

RukWord HStrCreateCopy(RukString src, RukString* made) {
  *made = 0;
  if (!TakeAllocation()) return RUK_OK;
  // A dead source costs one allocation, not two, matching StrCreate followed by a StrCopy that
  // returns before counting.
  if (!ruk::IsLiveString(src)) {
    *made = Real().StrCreate();
    return RUK_OK;
  }
  if (!TakeAllocation()) {
    *made = Real().StrCreate();
    return RUK_NO_MEMORY;
  }
  return Real().StrCreateCopy(src, made);
}

void HRaiseEvent(int32_t code, int32_t argument) {
  std::lock_guard<std::mutex> lock(S().eventLock);
  S().events.emplace_back(code, argument);
}

void* HMemAlloc(uint32_t size) {
  if (!TakeAllocation()) return nullptr;
  void* block = Real().MemAlloc(size);
  // Only blocks the host really delivered are recorded, since MemAlloc itself may return null.
  if (block != nullptr) S().blocks.insert(block);
  return block;
}

void HMemFree(void* block) {
  // Erasing null or an unrecorded pointer changes nothing, so the count stays right for such
  // calls.
  S().blocks.erase(block);
  Real().MemFree(block);
}

char* HNewMultiByte(const RukNativeChar* text, int32_t length) {
  // Counts against the limit, but the result is not entered in blocks, so LiveBlocks does not
  // include it.
  return TakeAllocation() ? Real().WideToNewMultiByte(text, length) : nullptr;
}

RukNativeChar* HNewWide(const char* text, int32_t length) {
  return TakeAllocation() ? Real().MultiByteToNewWide(text, length) : nullptr;
}

const RukHostServices& Table() {
  // The initialisers are positional and must follow the field order of RukHostServices. Being
  // static, the table keeps one address, which LoadedPlugin relies on when it compares pointers.
  static const RukHostServices table = {
      HStrCreate,         Real().StrDelete,       HStrAppend,
      HStrAppendStr,      HStrSet,                HStrCopy,
      Real().StrLength,   Real().StrBuffer,       HRaiseEvent,
      Real().WideToMultiByte, Real().MultiByteToWide, HMemAlloc,
      HMemFree,           Real().SetCurDir,       Real().GetCurDir,
      Real().GetPlugInDir, HNewMultiByte,         HNewWide,
      Real().GetInstance, Real().StrView,         HStrCreateFrom,
      HStrCreateCopy,
  };
  return table;
}

}  // namespace

TestHost& TestHost::Get() {
  static TestHost host;
  return host;
}

const RukHostServices* TestHost::Table() const {
  S();
  return &ruk::test::Table();
}

RukString TestHost::NewString(const std::string& text) {
  S();
  RukString s = Real().StrCreate();
  Real().StrSet(s, text.data(), static_cast<uint32_t>(text.size()));
  return s;
}

RukString TestHost::NewUnwrittenString() {
  S();
  return Real().StrCreate();
}

std::string TestHost::Text(RukString s) const {
  const char* bytes = Real().StrBuffer(s);
  // Building from the length keeps zero bytes inside the text; a string without a buffer reads as
  // empty, so HasBuffer is needed to tell the two apart.
  return bytes == nullptr ? std::string() : std::string(bytes, Real().StrLength(s));
}

bool TestHost::HasBuffer(RukString s) const { return Real().StrBuffer(s) != nullptr; }
bool TestHost::IsLiveString(RukString s) const { return ruk::IsLiveString(s); }
void TestHost::DeleteString(RukString s) { Real().StrDelete(s); }
size_t TestHost::LiveStrings() const { return ruk::LiveStringCount(); }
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

// Leaves sinceLimit untouched, but later allocations go on adding to it.
void TestHost::AllowAllocations() { S().limited = false; }

uint64_t TestHost::AllocationsSinceLimit() const { return S().sinceLimit; }

LoadedPlugin::LoadedPlugin(const std::string& name) {
  const std::string path = BuildDir() + "/PlugIn/" + name + ".rkp";
  // RTLD_NOW makes an unresolved symbol fail here rather than in the middle of a test, and
  // RTLD_LOCAL keeps one plug-in's symbols from resolving another's.
  library_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library_ == nullptr) {
    std::fprintf(stderr, "cannot load %s: %s\n", path.c_str(), dlerror());
    return;
  }
  // A missing SetUp yields null and so fails this comparison too; either way Loaded() turns false.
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
  // Zero-filled, so an export that reads past the given arguments, within the block, sees 0.
  RukWord block[RUK_MAX_ARGUMENTS] = {};
  size_t i = 0;
  for (RukWord w : args) block[i++] = w;
  return fn(block);
}

std::string TakeString(RukString s) {
  // The text is copied out first, because deleting the string ends the life of its buffer.
  std::string text = TestHost::Get().Text(s);
  TestHost::Get().DeleteString(s);
  return text;
}

}  // namespace ruk::test
