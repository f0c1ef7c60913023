// rukrun's host services table for calling plug-in exports in-process:
// strings and MemAlloc are the host's own, wrapped so that every RaiseEvent
// is recorded instead of queued for a machine, the blocks a plug-in holds
// are counted, and allocation failures can be provoked at any point.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "ruk_plugin.h"

namespace ruk::test {

using Event = std::pair<int32_t, int32_t>;

class TestHost {
 public:
  static TestHost& Get();
  const RukHostServices* Table() const;

  // Strings as a program would pass them.
  RukString NewString(const std::string& text);
  RukString NewUnwrittenString();  // created, never written (no buffer)
  std::string Text(RukString s) const;
  bool HasBuffer(RukString s) const;
  bool IsLiveString(RukString s) const;
  void DeleteString(RukString s);
  size_t LiveStrings() const;

  // Blocks handed out by MemAlloc and not yet returned.
  size_t LiveBlocks() const;

  // Events raised since the last call.
  std::vector<Event> TakeEvents();

  // After `successes` more successful allocations (MemAlloc, StrCreate and
  // string writes each count as one), every allocation fails until
  // AllowAllocations(). Returns how many allocations happened since the
  // last limit was set.
  void LimitAllocations(uint64_t successes);
  void AllowAllocations();
  uint64_t AllocationsSinceLimit() const;
};

// A plug-in library loaded from the build's PlugIn directory, set up with
// the test host.
class LoadedPlugin {
 public:
  explicit LoadedPlugin(const std::string& name);
  ~LoadedPlugin();
  LoadedPlugin(const LoadedPlugin&) = delete;
  LoadedPlugin& operator=(const LoadedPlugin&) = delete;

  bool Loaded() const { return library_ != nullptr; }
  bool HasExport(const char* name) const;
  // Calls an export with a fresh argument block holding `args`.
  RukWord Call(const char* function, std::initializer_list<RukWord> args = {}) const;
  int32_t CallInt(const char* function, std::initializer_list<RukWord> args = {}) const {
    return static_cast<int32_t>(Call(function, args));
  }
  // Calls SetUp again, as a second LoadModule of the same library does.
  const RukHostServices* SetUpAgain() const;

 private:
  void* library_ = nullptr;
};

// Reads a result string and deletes it, as compiled code does.
std::string TakeString(RukString s);

}  // namespace ruk::test
