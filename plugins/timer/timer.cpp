// The Timer plug-in: one-shot timers that arrive as events, a pause that
// blocks the program, and the local date and time as text.
//
// Timers are thread timers of the machine thread: the platform layer posts
// a timer message to the thread that set the timer, and the machine's
// message pump (between instructions, or while the program waits for an
// event) calls OnTimerExpired, which raises the timer event on that thread.
#include <ctime>
#include <new>
#include <unordered_set>

#include "clock_text.h"
#include "platform.h"
#include "ruk_plugin_support.h"

namespace {

// The code of the event raised when a timer expires; negative, so a program
// that registers no handler for it never notices the timers.
constexpr int32_t kDefaultTimerEventCode = static_cast<int32_t>(0x80001000u);
int32_t g_timerEventCode = kDefaultTimerEventCode;

// The identifier proposed to the platform for the next timer.
uint32_t g_nextTimerId = 1;

// Timers set and not yet expired. They are cancelled at TearDown (the
// library's last handle unloaded, or the end of the run) and when the
// library goes, so no timer of an unloaded Timer ever raises its event.
std::unordered_set<uint32_t>* g_pendingTimers = nullptr;

bool RememberTimer(uint32_t id) {
  try {
    if (g_pendingTimers == nullptr) g_pendingTimers = new std::unordered_set<uint32_t>();
    g_pendingTimers->insert(id);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

void ForgetTimer(uint32_t id) {
  if (g_pendingTimers != nullptr) g_pendingTimers->erase(id);
}

// Called by the platform's message dispatch on the machine thread. Killing
// the timer first makes every timer fire exactly once.
void OnTimerExpired(uint32_t id) {
  ruk::platform::KillTimer(id);
  // A timer message already queued when its timer was cancelled is dropped.
  if (g_pendingTimers == nullptr || g_pendingTimers->count(id) == 0) return;
  ForgetTimer(id);
  ruk::plugin::RaiseEvent(g_timerEventCode, static_cast<int32_t>(id));
}

void CancelPendingTimers() {
  if (g_pendingTimers == nullptr) return;
  for (uint32_t id : *g_pendingTimers) ruk::platform::KillTimer(id);
  delete g_pendingTimers;
  g_pendingTimers = nullptr;
}

// The library is unloaded (UnloadModule) or the process ends.
__attribute__((destructor)) void UnloadTimerLibrary() { CancelPendingTimers(); }

}  // namespace

RUK_PLUGIN_SETUP()

// Cancels every pending timer and restores the initial event code and ids.
RUK_EXPORT void TearDown(void) {
  CancelPendingTimers();
  g_timerEventCode = kDefaultTimerEventCode;
  g_nextTimerId = 1;
}

// Set (milliseconds) → the identifier of the new timer, 0 for 0 ms or when
// the platform refuses the timer.
RUK_EXPORT RukWord Set(RukWord* args) {
  const uint32_t milliseconds = args[0];
  if (milliseconds == 0) return 0;
  const uint32_t id = ruk::platform::SetTimer(g_nextTimerId, milliseconds, OnTimerExpired);
  g_nextTimerId += 2;
  if (id == 0) return 0;
  if (!RememberTimer(id)) {
    ruk::platform::KillTimer(id);
    ruk::plugin::RaiseNoMemory();
    return 0;
  }
  return id;
}

// ExceptCode (kind, code): kind 0 sets the code of the timer event.
RUK_EXPORT RukWord ExceptCode(RukWord* args) {
  if (args[0] == 0) g_timerEventCode = static_cast<int32_t>(args[1]);
  return 0;
}

// Wait (milliseconds): blocks the whole program; no messages are dispatched
// meanwhile, so timers that expire are raised only afterwards.
RUK_EXPORT RukWord Wait(RukWord* args) {
  ruk::platform::Sleep(args[0]);
  return 0;
}

// GetClock () → "YYYY/MM/DD(DAY) hh:mm:ss" in local time.
RUK_EXPORT RukWord GetClock(RukWord*) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[64];
  const std::size_t length = ruk::timer::FormatClockText(local, text, sizeof text);
  return ruk::plugin::NewResultString(text, static_cast<uint32_t>(length));
}
