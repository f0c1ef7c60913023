/*
 * Moves events from the shared TestHost into a kept list, so repeated calls see them all.
 */
#include "io_host.h"

namespace ruk::test {

IoHost& IoHost::Get() {
  static IoHost host;
  return host;
}

std::vector<Event> IoHost::Events() {
  for (const Event& e : TestHost::Get().TakeEvents()) kept_.push_back(e);
  return kept_;
}

void IoHost::ClearEvents() {
  TestHost::Get().TakeEvents();
  kept_.clear();
}

}  // namespace ruk::test
