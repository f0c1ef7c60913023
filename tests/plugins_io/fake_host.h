// A host services table for loading plug-ins inside a test process: host
// strings, memory below 4 GiB, directories and recorded events, with
// switches that make memory run out on purpose.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "ruk_plugin.h"

namespace ruk::test {

using Event = std::pair<int32_t, int32_t>;

class FakeHost {
 public:
  // The one instance (the table's functions are plain C functions).
  static FakeHost& Get();

  const RukHostServices* Table() const;

  // Events raised so far (from any thread), oldest first.
  std::vector<Event> Events() const;
  void ClearEvents();

  // Host strings.
  RukString NewString(const std::string& bytes);
  RukString NewUnwrittenString();
  std::string Text(RukString s) const;  // "" for unknown handles
  bool IsLive(RukString s) const;
  size_t LiveStrings() const;

  // A block of host memory that is no object of any plug-in.
  void* Block(uint32_t size);

  // Out-of-memory switches: StrCreate returns 0; StrSet/StrAppend/StrCopy
  // return 5; MemAlloc (and the conversions that allocate) fail once
  // `memAllocsLeft` further allocations have succeeded (-1: never fail).
  bool failStrCreate = false;
  bool failStringWrites = false;
  int memAllocsLeft = -1;
  void ResetFailures() {
    failStrCreate = false;
    failStringWrites = false;
    memAllocsLeft = -1;
  }

 private:
  FakeHost();
};

// Resets the failure switches and the event list on construction and
// destruction, for one test's scope.
struct FakeHostScope {
  FakeHostScope() { Reset(); }
  ~FakeHostScope() { Reset(); }
  static void Reset() {
    FakeHost::Get().ResetFailures();
    FakeHost::Get().ClearEvents();
  }
};

// A plug-in library loaded from build/PlugIn/<Name>.rkp, set up with a host
// table, unloaded when the object goes.
class LoadedPlugin {
 public:
  LoadedPlugin(const std::string& name, const RukHostServices* host);
  ~LoadedPlugin();
  LoadedPlugin(const LoadedPlugin&) = delete;
  LoadedPlugin& operator=(const LoadedPlugin&) = delete;

  bool loaded() const { return library_ != nullptr; }
  const std::string& error() const { return error_; }
  // Calls an export with a copy of the argument words.
  RukWord Call(const char* function, std::vector<RukWord> args = {}) const;
  bool Has(const char* function) const;

 private:
  void* library_ = nullptr;
  std::string error_;
};

std::string PluginPath(const std::string& name);

}  // namespace ruk::test
