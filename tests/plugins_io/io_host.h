// The plug-in test host (rukrun's own services table, wrapped to record
// events and provoke out of memory) as the File, Timer and System tests use
// it: events are kept until cleared, so a test can look at them while it
// waits for timers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/plugins_core/test_host.h"

namespace ruk::test {

class IoHost {
 public:
  static IoHost& Get();
  const RukHostServices* Table() const { return TestHost::Get().Table(); }

  // Every event raised since the last ClearEvents, oldest first.
  std::vector<Event> Events();
  void ClearEvents();

  RukString NewString(const std::string& text) { return TestHost::Get().NewString(text); }
  RukString NewUnwrittenString() { return TestHost::Get().NewUnwrittenString(); }
  std::string Text(RukString s) const { return TestHost::Get().Text(s); }
  bool IsLive(RukString s) const { return TestHost::Get().IsLiveString(s); }
  size_t LiveStrings() const { return TestHost::Get().LiveStrings(); }

  // A block of host memory that is no object of any plug-in.
  void* Block(uint32_t size) { return Table()->MemAlloc(size); }

  // Out of memory after `successes` more allocations (MemAlloc, StrCreate,
  // string writes and the conversions each count as one).
  void FailAfter(uint64_t successes) { TestHost::Get().LimitAllocations(successes); }
  void AllowAllocations() { TestHost::Get().AllowAllocations(); }

 private:
  std::vector<Event> kept_;
};

// Allows allocations and clears the events on entry and exit of a test.
struct IoHostScope {
  IoHostScope() { Reset(); }
  ~IoHostScope() { Reset(); }
  static void Reset() {
    IoHost::Get().AllowAllocations();
    IoHost::Get().ClearEvents();
  }
};

}  // namespace ruk::test
