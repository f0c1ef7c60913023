// The platform layer on Linux.
//
// Each thread that uses the layer gets a queue: a list of posted messages
// under a mutex, an eventfd that wakes its blocking wait, its event sources
// and an atomic pending word. One service thread, started with the first
// timer or event source, keeps the thread timers and watches the event
// sources' descriptors while their owners are busy computing: a due timer
// posts one kMsgTimer to the thread that set it, and a source with input
// marks its owner's pending word. So a busy loop learns of new work from
// one relaxed load, and a blocked GetMessage sleeps in poll(2) until a post,
// a timer message or source input arrives.
#include "platform.h"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ruk::platform {
namespace {

using Clock = std::chrono::steady_clock;

// Internal message number: input is waiting on an event source (wparam =
// source id). Outside the range the host and plug-ins use.
constexpr uint32_t kMsgSourceInput = 0x7FFF0001u;

struct Source {
  uint32_t id = 0;
  EventSource source;
  bool armed = true;  // watched by the service thread until it reports input
};

struct Queue {
  ThreadId id = 0;
  std::mutex mutex;
  std::deque<Message> messages;
  std::atomic<uint32_t> pending{0};
  int wakeFd = -1;
  // Touched under `mutex`: read by the service thread, changed by the owner.
  std::vector<Source> sources;

  ~Queue() {
    if (wakeFd >= 0) close(wakeFd);
  }
  void Wake() {
    pending.store(1, std::memory_order_release);
    uint64_t one = 1;
    ssize_t r = write(wakeFd, &one, sizeof one);
    (void)r;  // a full counter already wakes the reader
  }
  void DrainWake() {
    uint64_t value;
    ssize_t r = read(wakeFd, &value, sizeof value);
    (void)r;
  }
};

// Every queue by thread id. Kept alive by shared pointers so a thread that
// posts to a queue whose thread is ending never touches freed memory.
struct Registry {
  std::mutex mutex;
  std::map<ThreadId, std::shared_ptr<Queue>> queues;
  ThreadId nextId = 1;
};

Registry& TheRegistry() {
  static Registry* registry = new Registry;  // never destroyed: threads may outlive exit handlers
  return *registry;
}

std::shared_ptr<Queue> FindQueue(ThreadId thread) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto it = r.queues.find(thread);
  return it == r.queues.end() ? nullptr : it->second;
}

// Removes the thread's queue from the registry when the thread ends.
struct QueueOwner {
  std::shared_ptr<Queue> queue;
  ~QueueOwner();
};

thread_local QueueOwner tQueue;

Queue& OwnQueue() {
  if (!tQueue.queue) {
    auto q = std::make_shared<Queue>();
    q->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    q->id = r.nextId++;
    r.queues[q->id] = q;
    tQueue.queue = q;
  }
  return *tQueue.queue;
}

// ---- service thread: timers and event-source watching ---------------------

struct Timer {
  ThreadId thread = 0;
  uint32_t id = 0;
  uint32_t periodMs = 0;
  TimerProc proc = nullptr;
  Clock::time_point due;
};

struct Service {
  std::mutex mutex;
  std::vector<Timer> timers;
  bool started = false;
  int kickFd = -1;  // wakes the service thread to re-read timers and sources

  void Kick() {
    uint64_t one = 1;
    ssize_t r = write(kickFd, &one, sizeof one);
    (void)r;
  }
};

Service& TheService() {
  static Service* service = new Service;  // never destroyed, like the registry
  return *service;
}

// Posts a timer message unless one for the same timer is still queued (an
// expiry then merges with it).
void PostTimerMessage(Queue& q, uint32_t timerId, TimerProc proc) {
  std::lock_guard<std::mutex> lock(q.mutex);
  for (const Message& m : q.messages)
    if (m.message == kMsgTimer && m.window == nullptr && m.wparam == timerId) return;
  Message m;
  m.message = kMsgTimer;
  m.wparam = timerId;
  m.lparam = reinterpret_cast<intptr_t>(proc);
  q.messages.push_back(m);
  q.Wake();
}

// Fires due timers; returns the wait until the next one (-1: none). Posts
// under the timer lock, so a timer killed on its thread never posts after
// KillTimer has dropped its queued messages.
int FireDueTimers() {
  Service& s = TheService();
  int waitMs = -1;
  std::lock_guard<std::mutex> lock(s.mutex);
  Clock::time_point now = Clock::now();
  for (Timer& t : s.timers) {
    if (t.due <= now) {
      if (auto q = FindQueue(t.thread)) PostTimerMessage(*q, t.id, t.proc);
      t.due += std::chrono::milliseconds(t.periodMs);
      if (t.due <= now) t.due = now + std::chrono::milliseconds(t.periodMs);  // no bursts after a stall
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t.due - now).count() + 1;
    if (waitMs < 0 || left < waitMs) waitMs = static_cast<int>(std::max<int64_t>(left, 0));
  }
  return waitMs;
}

// True while the calling thread's timer `id` exists.
bool TimerAlive(ThreadId thread, uint32_t id) {
  Service& s = TheService();
  std::lock_guard<std::mutex> lock(s.mutex);
  return std::any_of(s.timers.begin(), s.timers.end(),
                     [&](const Timer& t) { return t.thread == thread && t.id == id; });
}

// Collects the armed event sources of every queue for one poll round.
struct Watched {
  std::shared_ptr<Queue> queue;
  uint32_t sourceId;
};

void ServiceLoop() {
  Service& s = TheService();
  std::vector<pollfd> fds;
  std::vector<Watched> watched;
  for (;;) {
    int waitMs = FireDueTimers();
    fds.assign(1, pollfd{s.kickFd, POLLIN, 0});
    watched.clear();
    {
      Registry& r = TheRegistry();
      std::lock_guard<std::mutex> lock(r.mutex);
      for (auto& [id, q] : r.queues) {
        std::lock_guard<std::mutex> qlock(q->mutex);
        for (const Source& src : q->sources) {
          if (!src.armed || src.source.fd < 0) continue;
          fds.push_back(pollfd{src.source.fd, POLLIN, 0});
          watched.push_back(Watched{q, src.id});
        }
      }
    }
    int n = poll(fds.data(), fds.size(), waitMs);
    if (n <= 0) continue;
    if (fds[0].revents) {
      uint64_t value;
      ssize_t r = read(s.kickFd, &value, sizeof value);
      (void)r;
    }
    for (size_t i = 1; i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      Queue& q = *watched[i - 1].queue;
      std::lock_guard<std::mutex> lock(q.mutex);
      for (Source& src : q.sources)
        if (src.id == watched[i - 1].sourceId) src.armed = false;  // until its owner has read the input
      q.Wake();
    }
  }
}

void EnsureService() {
  Service& s = TheService();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.started) return;
  s.kickFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  std::thread(ServiceLoop).detach();
  s.started = true;
}

void KickService() {
  Service& s = TheService();
  bool started;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    started = s.started;
  }
  if (started) s.Kick();
}

// ---- taking messages ----------------------------------------------------

bool Readable(int fd) {
  if (fd < 0) return false;
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR));
}

// Looks at the sources of the calling thread: one with input becomes a
// source message.
bool TakeSourceInput(Queue& q, Message* out) {
  std::vector<Source> sources;
  {
    std::lock_guard<std::mutex> lock(q.mutex);
    sources = q.sources;
  }
  for (const Source& src : sources) {
    bool buffered = src.source.pending && src.source.pending(src.source.context);
    if (buffered || Readable(src.source.fd)) {
      *out = Message{};
      out->message = kMsgSourceInput;
      out->wparam = src.id;
      return true;
    }
  }
  // Input the watcher reported may have been read meanwhile by the
  // source's own library: watch every source again.
  bool rearmed = false;
  {
    std::lock_guard<std::mutex> lock(q.mutex);
    for (Source& src : q.sources) {
      rearmed |= !src.armed;
      src.armed = true;
    }
  }
  if (rearmed) KickService();
  return false;
}

// One message of the calling thread without waiting; clears the pending
// word when nothing is left.
bool TakeOne(Queue& q, Message* out) {
  {
    std::lock_guard<std::mutex> lock(q.mutex);
    if (!q.messages.empty()) {
      *out = q.messages.front();
      q.messages.pop_front();
      return true;
    }
    // Cleared under the lock: a post after this point sets it again.
    q.pending.store(0, std::memory_order_relaxed);
  }
  if (!q.sources.empty() && TakeSourceInput(q, out)) {
    q.pending.store(1, std::memory_order_relaxed);  // look again after this one
    return true;
  }
  return false;
}

void RearmSource(Queue& q, uint32_t sourceId) {
  {
    std::lock_guard<std::mutex> lock(q.mutex);
    for (Source& src : q.sources)
      if (src.id == sourceId) src.armed = true;
  }
  KickService();
}

thread_local std::string tLibraryError;

}  // namespace

QueueOwner::~QueueOwner() {
  if (!queue) return;
  {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.queues.erase(queue->id);
  }
  // A call that still comes after this (a plug-in whose clean-up runs among
  // the process's exit handlers, after the main thread's thread-locals are
  // gone) finds no queue and makes a fresh one instead of using a freed one.
  queue.reset();
}

ThreadId CurrentThread() { return OwnQueue().id; }

bool PostMessage(ThreadId thread, void* window, WindowProc proc, uint32_t message, uintptr_t wparam,
                 intptr_t lparam) {
  std::shared_ptr<Queue> q = FindQueue(thread);
  if (!q) return false;
  std::lock_guard<std::mutex> lock(q->mutex);
  q->messages.push_back(Message{window, proc, message, wparam, lparam});
  q->Wake();
  return true;
}

bool PostThreadMessage(ThreadId thread, uint32_t message, uintptr_t wparam, intptr_t lparam) {
  return PostMessage(thread, nullptr, nullptr, message, wparam, lparam);
}

const std::atomic<uint32_t>* PendingWord() { return &OwnQueue().pending; }

bool PeekMessage(Message* out) { return TakeOne(OwnQueue(), out); }

void GetMessage(Message* out) {
  Queue& q = OwnQueue();
  std::vector<pollfd> fds;
  for (;;) {
    if (TakeOne(q, out)) return;
    fds.assign(1, pollfd{q.wakeFd, POLLIN, 0});
    {
      std::lock_guard<std::mutex> lock(q.mutex);
      for (const Source& src : q.sources)
        if (src.source.fd >= 0) fds.push_back(pollfd{src.source.fd, POLLIN, 0});
    }
    if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) Sleep(1);
    if (fds[0].revents) q.DrainWake();
  }
}

intptr_t DispatchMessage(const Message& msg) {
  if (msg.message == kMsgSourceInput && msg.window == nullptr && msg.proc == nullptr) {
    Queue& q = OwnQueue();
    EventSource source;
    bool found = false;
    {
      std::lock_guard<std::mutex> lock(q.mutex);
      for (const Source& src : q.sources)
        if (src.id == msg.wparam) {
          source = src.source;
          found = true;
        }
    }
    if (!found) return 0;  // removed since the message was taken
    if (source.dispatch) source.dispatch(source.context);
    RearmSource(q, static_cast<uint32_t>(msg.wparam));
    return 0;
  }
  if (msg.message == kMsgTimer && msg.window == nullptr && msg.lparam != 0) {
    // A timer killed after its message was taken calls nothing.
    if (TimerAlive(CurrentThread(), static_cast<uint32_t>(msg.wparam)))
      reinterpret_cast<TimerProc>(msg.lparam)(static_cast<uint32_t>(msg.wparam));
    return 0;
  }
  if (msg.proc) return msg.proc(msg.window, msg.message, msg.wparam, msg.lparam);
  return 0;
}

uint32_t SetTimer(uint32_t proposedId, uint32_t elapseMs, TimerProc proc) {
  ThreadId self = CurrentThread();
  EnsureService();
  Service& s = TheService();
  uint32_t id;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    auto taken = [&](uint32_t candidate) {
      return std::any_of(s.timers.begin(), s.timers.end(),
                         [&](const Timer& t) { return t.thread == self && t.id == candidate; });
    };
    id = proposedId;
    if (id == 0 || taken(id)) {
      id = 1;
      while (taken(id)) ++id;
    }
    Timer t;
    t.thread = self;
    t.id = id;
    t.periodMs = std::max<uint32_t>(elapseMs, 1);
    t.proc = proc;
    t.due = Clock::now() + std::chrono::milliseconds(t.periodMs);
    s.timers.push_back(t);
  }
  s.Kick();
  return id;
}

// Drops the queued timer messages of one timer (or of all when id is 0).
static void DropTimerMessages(Queue& q, uint32_t timerId) {
  std::lock_guard<std::mutex> lock(q.mutex);
  std::erase_if(q.messages, [&](const Message& m) {
    return m.message == kMsgTimer && m.window == nullptr && (timerId == 0 || m.wparam == timerId);
  });
}

bool KillTimer(uint32_t timerId) {
  ThreadId self = CurrentThread();
  Service& s = TheService();
  size_t removed;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    removed = std::erase_if(s.timers, [&](const Timer& t) { return t.thread == self && t.id == timerId; });
  }
  if (removed) DropTimerMessages(OwnQueue(), timerId);
  return removed != 0;
}

void KillAllTimers() {
  ThreadId self = CurrentThread();
  Service& s = TheService();
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    std::erase_if(s.timers, [&](const Timer& t) { return t.thread == self; });
  }
  DropTimerMessages(OwnQueue(), 0);
}

uint32_t AddEventSource(const EventSource& source) {
  Queue& q = OwnQueue();
  static std::atomic<uint32_t> nextSourceId{1};
  uint32_t id = nextSourceId.fetch_add(1);
  {
    std::lock_guard<std::mutex> lock(q.mutex);
    q.sources.push_back(Source{id, source, true});
  }
  EnsureService();
  KickService();
  q.Wake();  // input may already be buffered
  return id;
}

void RemoveEventSource(uint32_t sourceId) {
  Queue& q = OwnQueue();
  {
    std::lock_guard<std::mutex> lock(q.mutex);
    std::erase_if(q.sources, [&](const Source& s) { return s.id == sourceId; });
  }
  KickService();  // stop watching its descriptor
}

void WakeThread(ThreadId thread) {
  if (std::shared_ptr<Queue> q = FindQueue(thread)) {
    std::lock_guard<std::mutex> lock(q->mutex);
    q->Wake();
  }
}

// ---- semaphores -------------------------------------------------------------

struct Semaphore {
  std::mutex mutex;
  std::condition_variable cv;
  uint32_t count;
  uint32_t maximum;
};

Semaphore* CreateSemaphore(uint32_t initial, uint32_t maximum) {
  if (maximum == 0 || initial > maximum) return nullptr;
  Semaphore* s = new (std::nothrow) Semaphore;
  if (!s) return nullptr;
  s->count = initial;
  s->maximum = maximum;
  return s;
}

void WaitSemaphore(Semaphore* s) {
  std::unique_lock<std::mutex> lock(s->mutex);
  s->cv.wait(lock, [s] { return s->count > 0; });
  --s->count;
}

bool TryWaitSemaphore(Semaphore* s) {
  std::lock_guard<std::mutex> lock(s->mutex);
  if (s->count == 0) return false;
  --s->count;
  return true;
}

void ReleaseSemaphore(Semaphore* s) {
  {
    std::lock_guard<std::mutex> lock(s->mutex);
    if (s->count >= s->maximum) return;  // as the system call, a release past the maximum fails
    ++s->count;
  }
  s->cv.notify_one();
}

void CloseSemaphore(Semaphore* s) { delete s; }

// ---- libraries --------------------------------------------------------------

void* LoadLibrary(const char* path) {
  void* lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    const char* e = dlerror();
    tLibraryError = e ? e : "cannot load library";
  }
  return lib;
}

void* GetProcAddress(void* library, const char* name) {
  if (!library) return nullptr;
  dlerror();
  void* p = dlsym(library, name);
  if (!p) {
    const char* e = dlerror();
    tLibraryError = e ? e : "symbol not found";
  }
  return p;
}

void* GetOwnFunction(void* library, const char* name) {
  void* p = GetProcAddress(library, name);
  if (!p) return nullptr;
  struct link_map* map = nullptr;
  if (dlinfo(library, RTLD_DI_LINKMAP, &map) != 0 || !map) return nullptr;
  Dl_info info;
  void* entry = nullptr;
  if (!dladdr1(p, &info, &entry, RTLD_DL_SYMENT) || !entry) return nullptr;
  const auto* symbol = static_cast<const ElfW(Sym)*>(entry);
  bool ownFile = info.dli_fname && map->l_name && std::strcmp(info.dli_fname, map->l_name) == 0;
  int type = ELF64_ST_TYPE(symbol->st_info);
  bool function = type == STT_FUNC || type == STT_GNU_IFUNC;
  if (!ownFile || !function) {
    tLibraryError = std::string(name) + ": not a function of this library";
    return nullptr;
  }
  return p;
}

void FreeLibrary(void* library) {
  if (library) dlclose(library);
}

const char* LastLibraryError() { return tLibraryError.c_str(); }

void Sleep(uint32_t milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }

}  // namespace ruk::platform
