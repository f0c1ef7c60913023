// The Timer plug-in loaded into the test process. The test thread plays the
// machine thread: it pumps its platform queue and waits for the timer
// events, never for a fixed time.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "clock_text.h"
#include "io_host.h"
#include "platform.h"

namespace ruk::test {
namespace {

namespace platform = ruk::platform;

constexpr int32_t kDefaultTimerCode = static_cast<int32_t>(0x80001000u);

std::atomic<bool> g_guardExpired{false};

// Pumps the calling thread's messages, as the machine does while it waits,
// until `done` holds. A guard timer of a minute keeps a broken timer from
// hanging the test.
bool PumpUntil(const std::function<bool()>& done) {
  g_guardExpired = false;
  const uint32_t guard = platform::SetTimer(0x7FFF0000u, 60000, [](uint32_t id) {
    platform::KillTimer(id);
    g_guardExpired = true;
  });
  while (!done() && !g_guardExpired) {
    platform::Message message;
    platform::GetMessage(&message);
    platform::DispatchMessage(message);
  }
  platform::KillTimer(guard);
  return done();
}

bool HasEvents(size_t count) { return IoHost::Get().Events().size() >= count; }

class TimerPlugin : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(timer.Loaded()); }

  IoHostScope scope;
  IoHost& host = IoHost::Get();
  LoadedPlugin timer{"Timer"};
};

TEST_F(TimerPlugin, SetOfZeroStartsNothing) {
  EXPECT_EQ(timer.Call("Set", {0}), 0u);
  // No identifier was used up: the first real timer still gets 1.
  const RukWord id = timer.Call("Set", {5});
  EXPECT_EQ(id, 1u);
  ASSERT_TRUE(PumpUntil([] { return HasEvents(1); }));
  EXPECT_EQ(host.Events(), (std::vector<Event>{{kDefaultTimerCode, 1}}));
}

TEST_F(TimerPlugin, TwoTimersFireOnceEachWithTheirIdentifiers) {
  const RukWord slow = timer.Call("Set", {40});
  const RukWord fast = timer.Call("Set", {10});
  EXPECT_EQ(slow, 1u);  // identifiers proposed 1, 3, 5, ...
  EXPECT_EQ(fast, 3u);
  ASSERT_TRUE(PumpUntil([] { return HasEvents(2); }));
  std::vector<Event> events = host.Events();
  std::sort(events.begin(), events.end());
  EXPECT_EQ(events, (std::vector<Event>{{kDefaultTimerCode, static_cast<int32_t>(slow)},
                                        {kDefaultTimerCode, static_cast<int32_t>(fast)}}));
  // Each timer was killed when it fired, so neither can fire again.
  EXPECT_FALSE(platform::KillTimer(slow));
  EXPECT_FALSE(platform::KillTimer(fast));
}

TEST_F(TimerPlugin, ExceptCodeOfKindZeroChangesTheEventCode) {
  timer.Call("ExceptCode", {1, 200});  // other kinds change nothing
  EXPECT_EQ(timer.Call("ExceptCode", {0, 100}), 0u);
  timer.Call("ExceptCode", {1, 300});
  const RukWord id = timer.Call("Set", {5});
  ASSERT_NE(id, 0u);
  ASSERT_TRUE(PumpUntil([] { return HasEvents(1); }));
  EXPECT_EQ(host.Events(), (std::vector<Event>{{100, static_cast<int32_t>(id)}}));

  // The code current when the timer fires counts, not the one at Set.
  host.ClearEvents();
  const RukWord later = timer.Call("Set", {5});
  timer.Call("ExceptCode", {0, 0xFFFFFFF0u});
  ASSERT_TRUE(PumpUntil([] { return HasEvents(1); }));
  EXPECT_EQ(host.Events(), (std::vector<Event>{{-16, static_cast<int32_t>(later)}}));
}

TEST_F(TimerPlugin, WaitDoesNotDispatch) {
  const RukWord id = timer.Call("Set", {1});
  ASSERT_NE(id, 0u);
  EXPECT_EQ(timer.Call("Wait", {50}), 0u);
  // Nothing was dispatched while waiting, so no event can have been raised.
  EXPECT_TRUE(host.Events().empty());
  ASSERT_TRUE(PumpUntil([] { return HasEvents(1); }));
  EXPECT_EQ(host.Events(), (std::vector<Event>{{kDefaultTimerCode, static_cast<int32_t>(id)}}));
}

TEST(TimerPluginUnload, PendingTimersAreCancelledAtUnload) {
  IoHostScope scope;
  RukWord id = 0;
  {
    LoadedPlugin timer("Timer");
    ASSERT_TRUE(timer.Loaded());
    id = timer.Call("Set", {600000});
    ASSERT_NE(id, 0u);
  }
  EXPECT_FALSE(platform::KillTimer(id));  // already gone
  // The queue still works and holds nothing for the unloaded procedure.
  platform::Message message;
  while (platform::PeekMessage(&message)) {
    EXPECT_FALSE(message.message == platform::kMsgTimer && message.wparam == id);
  }
}

// ---- The clock ---------------------------------------------------------------

TEST_F(TimerPlugin, GetClockGivesTheLocalTimeAsText) {
  const RukWord a = timer.Call("GetClock");
  const RukWord b = timer.Call("GetClock");
  ASSERT_NE(a, 0u);
  ASSERT_NE(b, 0u);
  EXPECT_NE(a, b);  // a new string at every call
  const std::string text = host.Text(a);
  EXPECT_EQ(text.size(), 24u);
  EXPECT_TRUE(std::regex_match(
      text, std::regex(R"(\d{4}/\d{2}/\d{2}\((SUN|MON|TUE|WED|THU|FRY|SAT)\) \d{2}:\d{2}:\d{2})")))
      << text;
  EXPECT_TRUE(host.Events().empty());
}

TEST_F(TimerPlugin, GetClockOutOfMemoryRaisesTheEvent) {
  const size_t before = host.LiveStrings();
  for (uint64_t successes : {0, 1}) {  // no string; the string cannot be written
    IoHostScope::Reset();
    host.FailAfter(successes);
    EXPECT_EQ(timer.Call("GetClock"), 0u);
    EXPECT_EQ(host.Events(), (std::vector<Event>{{2, 0}}));
  }
  IoHostScope::Reset();
  EXPECT_EQ(host.LiveStrings(), before);
}

std::tm Time(int year, int month, int day, int weekday, int hour, int minute, int second) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_wday = weekday;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return t;
}

TEST(ClockText, FormatsDateDayNameAndTime) {
  struct Case {
    std::tm time;
    const char* text;
  };
  const std::vector<Case> cases = {
      {Time(2003, 10, 17, 5, 7, 15, 56), "2003/10/17(FRY) 07:15:56"},
      {Time(2000, 1, 2, 0, 0, 0, 0), "2000/01/02(SUN) 00:00:00"},
      {Time(2024, 2, 29, 4, 23, 59, 59), "2024/02/29(THU) 23:59:59"},
      {Time(1999, 12, 31, 6, 12, 0, 1), "1999/12/31(SAT) 12:00:01"},
      {Time(12345, 1, 1, 1, 0, 0, 0), "12345/01/01(MON) 00:00:0"},  // first 24 bytes
  };
  for (const Case& c : cases) {
    char out[64];
    const size_t n = ruk::timer::FormatClockText(c.time, out, sizeof out);
    EXPECT_EQ(std::string(out, n), c.text);
  }
  const char* names[7] = {"SUN", "MON", "TUE", "WED", "THU", "FRY", "SAT"};
  for (int day = 0; day < 7; ++day) {
    char out[64];
    const size_t n = ruk::timer::FormatClockText(Time(2003, 10, 12 + day, day, 1, 2, 3), out, sizeof out);
    EXPECT_EQ(std::string(out, n).substr(11, 3), names[day]);
  }
}

}  // namespace
}  // namespace ruk::test
