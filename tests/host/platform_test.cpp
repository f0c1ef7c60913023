// The platform layer: queues, pending word, timers, event sources,
// semaphores and libraries. Waits are for the event itself; a deadline only
// turns a broken wake-up into a failure instead of a hang.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "platform.h"
#include "tests/support/run_rukrun.h"

namespace ruk::platform {
namespace {

using namespace std::chrono_literals;

// Spins on the calling thread's pending word until it is set.
bool PendingSoon() {
  auto deadline = std::chrono::steady_clock::now() + 30s;
  // Relaxed order is enough, because the loop looks only at the word itself and reads no other
  // data on the strength of it.
  while (!PendingWord()->load(std::memory_order_relaxed))
    if (std::chrono::steady_clock::now() > deadline) return false;
  return true;
}

// Peeks until the queue reports empty. That last, failing peek also clears the pending word, so a
// test that drains first starts with no stale messages and a word of 0.
void Drain() {
  Message m;
  while (PeekMessage(&m)) {
  }
}

TEST(Queues, PostFromAnotherThreadWakesGetMessage) {
  // The id is taken here and captured, since CurrentThread() called inside the lambda would name
  // the poster instead.
  ThreadId self = CurrentThread();
  Drain();
  std::thread poster([self] { PostThreadMessage(self, kMsgUser, 5, -6); });
  Message m;
  // The post may land before or after this call; GetMessage must return the message in both
  // orders.
  GetMessage(&m);
  poster.join();
  EXPECT_EQ(m.message, kMsgUser);
  EXPECT_EQ(m.wparam, 5u);
  EXPECT_EQ(m.lparam, -6);
}

TEST(Queues, PendingWordSetByPostClearedByEmptyPeek) {
  ThreadId self = CurrentThread();
  Drain();
  EXPECT_EQ(PendingWord()->load(), 0u);
  // Joining before the check means the post is complete, so the word can be read at once without
  // spinning.
  std::thread([self] { PostThreadMessage(self, kMsgUser + 3, 0, 0); }).join();
  EXPECT_TRUE(PendingWord()->load());
  Message m;
  EXPECT_TRUE(PeekMessage(&m));
  EXPECT_EQ(m.message, kMsgUser + 3);
  EXPECT_FALSE(PeekMessage(&m));
  EXPECT_EQ(PendingWord()->load(), 0u);
}

TEST(Queues, MessagesKeepTheirOrderAndDispatchToTheWindowProcedure) {
  Drain();
  // The lambda below captures nothing, so it can reach this string only because it is static. A
  // static keeps its text when the test is repeated in one process, hence the clear().
  static std::string seen;
  seen.clear();
  WindowProc proc = [](void* window, uint32_t message, uintptr_t wparam, intptr_t) -> intptr_t {
    seen += static_cast<char>(wparam);
    // Returning the message number only for a non-null window lets the one result of
    // DispatchMessage show that the window pointer arrived and that the procedure's return value
    // is passed back.
    return window ? message : 0;
  };
  int window;
  for (char c : std::string("abc")) PostMessage(CurrentThread(), &window, proc, kMsgUser + 9, c, 0);
  Message m;
  while (PeekMessage(&m)) EXPECT_EQ(DispatchMessage(m), kMsgUser + 9);
  EXPECT_EQ(seen, "abc");
  EXPECT_FALSE(PostThreadMessage(0, kMsgUser, 0, 0));  // no such thread
}

std::atomic<int> gTicks{0};

TEST(Timers, FireRepeatedlyUntilKilled) {
  Drain();
  gTicks = 0;
  // The callback captures nothing, so it counts in a global, which the test resets before the
  // timer starts.
  uint32_t id = SetTimer(77, 1, [](uint32_t) { ++gTicks; });
  EXPECT_EQ(id, 77u);
  EXPECT_NE(SetTimer(77, 1000, [](uint32_t) {}), 77u);  // taken: another id
  Message m;
  while (gTicks < 3) {
    GetMessage(&m);
    DispatchMessage(m);
  }
  EXPECT_TRUE(KillTimer(id));
  EXPECT_FALSE(KillTimer(id));
  // A tick may still be queued when the timer is killed. Dispatching what is left must not run the
  // callback, so the count stays where it was.
  int before = gTicks;
  while (PeekMessage(&m)) DispatchMessage(m);
  EXPECT_EQ(gTicks, before);
  // Also ends the second timer, whose id was compared but not kept.
  KillAllTimers();
}

TEST(Timers, DueTimerSetsPendingWhileComputing) {
  Drain();
  SetTimer(0, 1, [](uint32_t) {});
  // Nothing is peeked between setting the timer and this spin, so the word has to be set without
  // this thread's help.
  EXPECT_TRUE(PendingSoon());
  Message m;
  EXPECT_TRUE(PeekMessage(&m));
  EXPECT_EQ(m.message, kMsgTimer);
  // The timers go first; drained the other way round, a late tick could be left in the queue for
  // the next test.
  KillAllTimers();
  Drain();
}

// The context handed to the source's callbacks. fds[0] is the pipe's read end and fds[1] its write
// end; the flags are atomic because a test sets buffered from another thread.
struct PipeSource {
  int fds[2];
  std::atomic<int> dispatched{0};
  std::atomic<bool> buffered{false};
};

TEST(EventSources, InputWakesTheWaitAndTheBusyLoop) {
  Drain();
  PipeSource ps;
  ASSERT_EQ(pipe(ps.fds), 0);
  EventSource src;
  src.fd = ps.fds[0];
  src.context = &ps;
  src.dispatch = [](void* c) {
    auto* p = static_cast<PipeSource*>(c);
    char byte;
    // Takes exactly one byte per dispatch, so the count matches the bytes written and the pipe is
    // no longer readable afterwards.
    if (read(p->fds[0], &byte, 1) == 1) ++p->dispatched;
  };
  uint32_t id = AddEventSource(src);
  ASSERT_NE(id, 0u);
  Drain();
  // Blocking wait.
  std::thread([&ps] { ASSERT_EQ(write(ps.fds[1], "x", 1), 1); }).join();
  Message m;
  GetMessage(&m);
  DispatchMessage(m);
  EXPECT_EQ(ps.dispatched, 1);
  // Busy loop: the service thread marks the pending word.
  Drain();
  std::thread([&ps] { ASSERT_EQ(write(ps.fds[1], "y", 1), 1); }).join();
  EXPECT_TRUE(PendingSoon());
  ASSERT_TRUE(PeekMessage(&m));
  DispatchMessage(m);
  EXPECT_EQ(ps.dispatched, 2);
  // The source is removed before its descriptor is closed and before ps, which it points to,
  // leaves scope.
  RemoveEventSource(id);
  close(ps.fds[0]);
  close(ps.fds[1]);
}

TEST(EventSources, BufferedInputAndWakeThread) {
  Drain();
  PipeSource ps;
  ASSERT_EQ(pipe(ps.fds), 0);
  EventSource src;
  src.fd = ps.fds[0];
  src.context = &ps;
  // Nothing is ever written to this pipe, so the descriptor stays unreadable and this callback is
  // the one sign that input is waiting.
  src.pending = [](void* c) { return static_cast<PipeSource*>(c)->buffered.load(); };
  src.dispatch = [](void* c) {
    auto* p = static_cast<PipeSource*>(c);
    p->buffered = false;
    ++p->dispatched;
  };
  uint32_t id = AddEventSource(src);
  Drain();
  ThreadId self = CurrentThread();
  std::thread([&ps, self] {
    // The flag is set before the wake, so the woken thread finds it when it asks the source.
    ps.buffered = true;
    WakeThread(self);
  }).join();
  Message m;
  GetMessage(&m);
  DispatchMessage(m);
  EXPECT_EQ(ps.dispatched, 1);
  RemoveEventSource(id);
  close(ps.fds[0]);
  close(ps.fds[1]);
}

TEST(Semaphores, CountAndMaximum) {
  Semaphore* s = CreateSemaphore(1, 1);
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(TryWaitSemaphore(s));
  EXPECT_FALSE(TryWaitSemaphore(s));
  ReleaseSemaphore(s);
  // The count goes from 0 to 1 and stays at 1, so of the next two tries the first succeeds and the
  // second fails.
  ReleaseSemaphore(s);  // beyond the maximum: no effect
  EXPECT_TRUE(TryWaitSemaphore(s));
  EXPECT_FALSE(TryWaitSemaphore(s));
  std::thread releaser([s] { ReleaseSemaphore(s); });
  // The count is 0 here, so this returns only through the releaser's release, whether that comes
  // before or during the wait.
  WaitSemaphore(s);
  releaser.join();
  CloseSemaphore(s);
  EXPECT_EQ(CreateSemaphore(2, 1), nullptr);
}

TEST(Libraries, LoadLookUpFree) {
  EXPECT_EQ(LoadLibrary("/nonexistent/x.rkp"), nullptr);
  EXPECT_STRNE(LastLibraryError(), "");
  void* lib = LoadLibrary((test::TestHostDir() + "/PlugIn/TestPlug.rkp").c_str());
  ASSERT_NE(lib, nullptr) << LastLibraryError();
  EXPECT_NE(GetProcAddress(lib, "SetUp"), nullptr);
  EXPECT_NE(GetProcAddress(lib, "Add"), nullptr);
  EXPECT_EQ(GetProcAddress(lib, "NotThere"), nullptr);
  EXPECT_EQ(GetProcAddress(nullptr, "SetUp"), nullptr);
  // GetOwnFunction is narrower than GetProcAddress: it finds a name only if the library itself
  // defines it and it is a function. Data, and names reached through another library, give null.
  EXPECT_NE(GetOwnFunction(lib, "Add"), nullptr);
  EXPECT_NE(GetProcAddress(lib, "ExportedData"), nullptr);
  EXPECT_EQ(GetOwnFunction(lib, "ExportedData"), nullptr);  // data
  EXPECT_NE(GetProcAddress(lib, "exit"), nullptr);          // found through the C library
  EXPECT_EQ(GetOwnFunction(lib, "exit"), nullptr);
  FreeLibrary(lib);
}

}  // namespace
}  // namespace ruk::platform
