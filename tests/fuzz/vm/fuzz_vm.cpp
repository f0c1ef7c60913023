// Fuzz target: arbitrary bytes as a compiled file, loaded and run by the
// machine in this process, with an instruction budget and a stand-in for
// the module loader. The stand-in serves a few in-process plug-ins whose
// functions hand the program's words straight to the host services, so
// forged string handles and events reach the host as a hostile plug-in
// would send them.
//
// Every input runs in the interpreter alone and with the native tier, and
// again in the interpreter with and without superinstructions (the
// in-place append off, as its handle differs by design); each pair's end
// states must be the same: how the run ended, the
// registers, every memory word, the events still queued, the strings and
// modules left (and the length, capacity and bytes of every string a memory
// word or Temp names), and Log.txt byte for byte. A difference aborts with
// both states described.
//
// The comparison is exact, handles included: string handles are addresses,
// but each run starts the string pool afresh (ReleaseAllStrings), so the
// same creations and deletions give the same handles in both runs, and
// module handles are table entries of the run.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "host/host.h"
#include "ruk_plugin.h"
#include "vm/format.h"
#include "vm/testing.h"
#include "vm/vm.h"

namespace {

const RukHostServices* g_host = nullptr;

// Plug-in functions. Each uses at most the first two argument words.
RukWord Len(RukWord* a) { return g_host->StrLength(a[0]); }
RukWord Peek(RukWord* a) {
  char* buffer = g_host->StrBuffer(a[0]);
  uint32_t length = g_host->StrLength(a[0]);
  return buffer && length ? static_cast<unsigned char>(buffer[length - 1]) : 0;
}
RukWord New(RukWord*) { return g_host->StrCreate(); }
RukWord Del(RukWord* a) {
  g_host->StrDelete(a[0]);
  return 0;
}
RukWord Append(RukWord* a) { return g_host->StrAppendStr(a[0], a[1]); }
RukWord Copy(RukWord* a) { return g_host->StrCopy(a[0], a[1]); }
RukWord Set(RukWord* a) { return g_host->StrSet(a[0], "fuzz", a[1] & 3); }
RukWord Grow(RukWord* a) {
  static const char kBytes[64] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcde";
  return g_host->StrAppend(a[0], kBytes, a[1] & 63);
}
// A string reader (see ReadersList): a checksum of both strings' lengths
// and bytes, through StrView alone.
RukWord View(RukWord* a) {
  uint32_t sum = 0;
  for (int i = 0; i < 2; ++i) {
    uint32_t length = 0;
    const char* bytes = g_host->StrView(a[i], &length);
    sum = sum * 131 + length;
    for (uint32_t k = 0; k < length; ++k) sum = sum * 31 + static_cast<unsigned char>(bytes[k]);
  }
  return sum;
}
RukWord Raise(RukWord* a) {
  g_host->RaiseEvent(static_cast<int32_t>(a[0]), static_cast<int32_t>(a[1]));
  return 0;
}
RukWord Alloc(RukWord* a) {
  void* block = g_host->MemAlloc(a[0] & 0xFFFF);
  g_host->MemFree(block);
  return block ? 2 : 0;
}

struct Export {
  const char* name;
  RukPluginFunction function;
};
const Export kExports[] = {{"Len", Len},       {"Peek", Peek},   {"New", New},     {"Del", Del},
                           {"Append", Append}, {"Copy", Copy},   {"Set", Set},     {"Grow", Grow},
                           {"Raise", Raise},   {"Alloc", Alloc}, {"View", View}};

// The functions that only read their strings: the native tier may pass a
// caller's string in place of a copy made for the call.
const char* const* ReadersList() {
  static const char* const kReaders[] = {"Len", "View", nullptr};
  return kReaders;
}

const RukHostServices* GoodSetUp(const RukHostServices* host) {
  g_host = host;
  return host;
}
const RukHostServices* BadSetUp(const RukHostServices*) { return nullptr; }

// The libraries the stand-in knows, by the file name at the end of the path.
enum Library : uintptr_t { kFuzz = 1, kNoSetUp, kBadSetUp };
Library g_libraries[] = {kFuzz, kNoSetUp, kBadSetUp};

// True when the path's last component is exactly `file`.
bool NamesFile(const char* path, const char* file) {
  size_t n = std::strlen(path), m = std::strlen(file);
  return n >= m && std::memcmp(path + n - m, file, m) == 0 && (n == m || path[n - m - 1] == '/');
}

void* FakeLoad(const char* path) {
  if (NamesFile(path, "Fuzz.rkp")) return &g_libraries[0];
  if (NamesFile(path, "NoSetUp.rkp")) return &g_libraries[1];
  if (NamesFile(path, "BadSetUp.rkp")) return &g_libraries[2];
  return nullptr;
}

void* FakeSymbol(void* library, const char* name) {
  Library which = *static_cast<Library*>(library);
  if (std::strcmp(name, "SetUp") == 0) {
    if (which == kFuzz) return reinterpret_cast<void*>(&GoodSetUp);
    if (which == kBadSetUp) return reinterpret_cast<void*>(&BadSetUp);
    return nullptr;
  }
  if (which != kFuzz) return nullptr;
  if (std::strcmp(name, "RukStringReaders") == 0) return reinterpret_cast<void*>(&ReadersList);
  for (const Export& e : kExports)
    if (std::strcmp(name, e.name) == 0) return reinterpret_cast<void*>(e.function);
  return nullptr;
}

void FakeUnload(void*) {}

// Log.txt goes to the host's current directory: make that a scratch
// directory of this process, removed at exit.
std::string g_scratch;

void MakeScratchDirectory() {
  std::string pattern = (std::filesystem::temp_directory_path() / "ruk-fuzz-vm-XXXXXX").string();
  if (!mkdtemp(pattern.data())) return;
  g_scratch = pattern;
  // The host follows its current directory with chdir; libFuzzer reads its
  // corpus by relative paths, so the process goes back where it was.
  std::error_code ec;
  std::filesystem::path here = std::filesystem::current_path(ec);
  ruk::SetCurDir((g_scratch + "/").c_str());
  if (!ec) std::filesystem::current_path(here, ec);
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(g_scratch, ec);
  });
}

bool SetUpOnce() {
  MakeScratchDirectory();
  ruk::ConnectMachine();
  static const ruk::testing::ModuleLoader loader{FakeLoad, FakeSymbol, FakeUnload};
  ruk::testing::SetInstructionBudget(20000);
  ruk::testing::SetEndProcessReturns(true);
  ruk::testing::SetModuleLoader(&loader);
  return true;
}

// A live string that a memory word or Temp names, as a program can see it.
struct NamedString {
  uint32_t handle = 0;
  uint32_t capacity = 0;
  std::string bytes;
  bool operator==(const NamedString&) const = default;
};

// Everything a run leaves behind that a program or its user can see.
struct EndState {
  bool loaded = false;
  ruk::testing::RunEnd end = ruk::testing::RunEnd::NotRun;
  ruk::testing::Registers registers{};
  std::vector<uint32_t> memory;
  std::vector<NamedString> strings;  // in the order of the words naming them, Temp last
  uint32_t queuedEvents = 0;
  uint32_t liveStrings = 0;
  uint32_t liveModules = 0;
  std::string log;
};

void NoteIfString(uint32_t word, std::vector<NamedString>& strings) {
  if (!ruk::IsLiveString(word)) return;
  const char* buffer = ruk::StrBuffer(word);
  strings.push_back({word, ruk::StrCapacity(word), std::string(buffer ? buffer : "", ruk::StrLength(word))});
}

std::string ReadAndRemoveLog() {
  std::string path = g_scratch + "/Log.txt";
  std::ifstream in(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  std::remove(path.c_str());
  return text;
}

EndState RunOnce(const uint8_t* data, size_t size, ruk::testing::Tier tier) {
  ruk::testing::SetTier(tier);
  EndState state;
  if (ruk::testing::LoadProgramFromBytes(data, size) == 0) {
    state.loaded = true;
    ruk::PrepareStringList();
    ruk::RunProgram(nullptr);
    const uint32_t* memory = ruk::testing::ProgramMemory();
    state.memory.assign(memory, memory + ruk::kMemoryWords);
    for (uint32_t word : state.memory) NoteIfString(word, state.strings);
    NoteIfString(ruk::testing::LastRegisters().temp, state.strings);
    state.queuedEvents = ruk::testing::QueuedEventCount();
    state.liveStrings = ruk::LiveStringCount();
    state.liveModules = ruk::testing::LiveModuleCount();
  }
  state.end = ruk::testing::LastRunEnd();
  state.registers = ruk::testing::LastRegisters();
  ruk::ReleaseProgram();
  ruk::ReleaseAllStrings();
  ruk::CloseRunLog();  // the next run starts Log.txt afresh, so it stays small
  state.log = ReadAndRemoveLog();
  return state;
}

void Describe(const char* tier, const EndState& s) {
  std::fprintf(stderr, "%s: end %d pc %u sp %u bp %u temp %u events %u strings %u modules %u\nlog:\n%s\n", tier,
               static_cast<int>(s.end), s.registers.pc, s.registers.sp, s.registers.bp, s.registers.temp,
               s.queuedEvents, s.liveStrings, s.liveModules, s.log.c_str());
}

void CompareRuns(const EndState& a, const EndState& b, const char* first, const char* second) {
  bool same = a.loaded == b.loaded && a.end == b.end && a.registers == b.registers &&
              a.queuedEvents == b.queuedEvents && a.liveStrings == b.liveStrings &&
              a.liveModules == b.liveModules && a.log == b.log && a.memory == b.memory && a.strings == b.strings;
  if (same) return;
  Describe(first, a);
  Describe(second, b);
  for (size_t i = 0; i < a.memory.size() && i < b.memory.size(); ++i)
    if (a.memory[i] != b.memory[i])
      std::fprintf(stderr, "memory[%zu]: %s 0x%08X %s 0x%08X\n", i, first, a.memory[i], second, b.memory[i]);
  for (size_t i = 0; i < a.strings.size() && i < b.strings.size(); ++i)
    if (!(a.strings[i] == b.strings[i]))
      std::fprintf(stderr, "string %zu: %s 0x%08X (%zu bytes) %s 0x%08X (%zu bytes)\n", i, first,
                   a.strings[i].handle, a.strings[i].bytes.size(), second, b.strings[i].handle,
                   b.strings[i].bytes.size());
  if (a.strings.size() != b.strings.size())
    std::fprintf(stderr, "strings named: %s %zu %s %zu\n", first, a.strings.size(), second,
                 b.strings.size());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = SetUpOnce();
  (void)ready;
  EndState interpreted = RunOnce(data, size, ruk::testing::Tier::Interpreter);
  EndState native = RunOnce(data, size, ruk::testing::Tier::Native);
  CompareRuns(interpreted, native, "interpreter", "native");
  ruk::testing::SetAppendInPlace(false);
  EndState fused = RunOnce(data, size, ruk::testing::Tier::Interpreter);
  ruk::testing::SetSuperinstructions(false);
  EndState single = RunOnce(data, size, ruk::testing::Tier::Interpreter);
  ruk::testing::SetSuperinstructions(true);
  ruk::testing::SetAppendInPlace(true);
  CompareRuns(fused, single, "fused", "single");
  return 0;
}
