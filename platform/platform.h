// Our own platform layer: what the handheld's system library gave the host
// and the plug-ins. It is a shared library that rukrun and the plug-ins both
// link against, so they share one set of per-thread message queues, timers
// and event sources.
//
//  - Per-thread message queues: post from any thread, peek-and-remove without
//    waiting, blocking get, dispatch to a window procedure or timer procedure.
//  - Thread timers: a timer delivers a timer message to the thread that set
//    it; dispatching that message calls the timer procedure.
//  - Event sources: a display connection (or anything with a file
//    descriptor) plugs into the same blocking wait, so one wait serves
//    queued messages, timers, display input and event wake-ups.
//  - A "something is pending" word per queue, set by every post, timer
//    expiry and event source wake-up, so a busy loop can test for work with
//    one relaxed atomic load.
//  - Semaphores and library loading by name.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#if defined(__GNUC__)
#define RKP_API __attribute__((visibility("default")))
#else
#define RKP_API
#endif

namespace ruk::platform {

using ThreadId = uint64_t;  // 0 is never a valid thread

// Message numbers that mean something to the layer itself.
// Every path the system builds fits this buffer: at most 259 bytes and the
// terminating zero, as on the handheld.
inline constexpr size_t kPathBufferSize = 260;

inline constexpr uint32_t kMsgQuit = 0x0012;
inline constexpr uint32_t kMsgTimer = 0x0113;
inline constexpr uint32_t kMsgUser = 0x0400;  // first free number; 1024 wakes the machine

using WindowProc = intptr_t (*)(void* window, uint32_t message, uintptr_t wparam, intptr_t lparam);
using TimerProc = void (*)(uint32_t timerId);

struct Message {
  void* window = nullptr;      // target window, null for a thread message
  WindowProc proc = nullptr;   // called by Dispatch when set
  uint32_t message = 0;
  uintptr_t wparam = 0;        // for kMsgTimer: the timer id
  intptr_t lparam = 0;         // for kMsgTimer: the TimerProc, cast
};

// The calling thread's id; creates the thread's queue on first use.
RKP_API ThreadId CurrentThread();

// Posts to the queue of `thread` (any thread may post). False when the
// thread has no queue.
RKP_API bool PostThreadMessage(ThreadId thread, uint32_t message, uintptr_t wparam, intptr_t lparam);
RKP_API bool PostMessage(ThreadId thread, void* window, WindowProc proc, uint32_t message,
                         uintptr_t wparam, intptr_t lparam);

// The calling thread's pending word: nonzero when a message may be waiting,
// a timer may be due or an event source may have input. Test it with a
// relaxed load; PeekMessage clears it when it finds nothing left.
RKP_API const std::atomic<uint32_t>* PendingWord();

// Takes one message of the calling thread without waiting (due timers and
// event sources are polled first). True when `out` was filled.
RKP_API bool PeekMessage(Message* out);
// Waits for the next message of the calling thread and removes it.
RKP_API void GetMessage(Message* out);
// Calls the window procedure or, for a timer message, the timer procedure.
// Returns the procedure's result (0 when there is none).
RKP_API intptr_t DispatchMessage(const Message& msg);

// Thread timers of the calling thread. `proposedId` is used when it is free
// on this thread, otherwise another free id is chosen; returns the id the
// timer got, 0 on failure. The timer fires every `elapseMs` until killed;
// each expiry posts one kMsgTimer (an expiry that finds its previous message
// still queued is merged with it).
RKP_API uint32_t SetTimer(uint32_t proposedId, uint32_t elapseMs, TimerProc proc);
RKP_API bool KillTimer(uint32_t timerId);
// Kills every timer of the calling thread (end of a run, unloading a plug-in).
RKP_API void KillAllTimers();

// An event source plugged into the calling thread's wait. `fd` is polled
// for input in GetMessage (and checked without waiting in PeekMessage);
// `pending` says whether input is already buffered (may be null); `dispatch`
// handles what is there. Returns a source id, 0 on failure.
struct EventSource {
  int fd = -1;
  bool (*pending)(void* context) = nullptr;
  void (*dispatch)(void* context) = nullptr;
  void* context = nullptr;
};
RKP_API uint32_t AddEventSource(const EventSource& source);
RKP_API void RemoveEventSource(uint32_t sourceId);
// Marks the calling thread's pending word and wakes its wait from any
// thread that knows its id (for event sources fed by another thread).
RKP_API void WakeThread(ThreadId thread);

// A counting semaphore.
struct Semaphore;
RKP_API Semaphore* CreateSemaphore(uint32_t initial, uint32_t maximum);
RKP_API void WaitSemaphore(Semaphore* s);
RKP_API bool TryWaitSemaphore(Semaphore* s);
RKP_API void ReleaseSemaphore(Semaphore* s);
RKP_API void CloseSemaphore(Semaphore* s);

// Libraries by path; the error text of the last failure for diagnostics.
RKP_API void* LoadLibrary(const char* path);
RKP_API void* GetProcAddress(void* library, const char* name);
RKP_API void FreeLibrary(void* library);
// Like GetProcAddress, but only for a function the library itself defines:
// null for data and for symbols found in the libraries it depends on (so a
// name such as "exit" never reaches the C library through a plug-in).
RKP_API void* GetOwnFunction(void* library, const char* name);
RKP_API const char* LastLibraryError();

RKP_API void Sleep(uint32_t milliseconds);

}  // namespace ruk::platform
