/*
 * Lets the platform layer's wait drive the default GLib main context through one epoll descriptor.
 * PlugMainContext builds the single Pump and registers two callbacks with it: ContextReady runs
 * GLib's prepare, query, poll and check steps and then updates the epoll set and timer, and
 * DispatchContext runs the sources. RequestPump and UnplugMainContext reach the same Pump through
 * g_pump and do nothing while it is null.
 */
#include "glib_pump.h"

#include <glib.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <vector>

#include "platform.h"

namespace ruk::gtk {
namespace {

struct Pump {
  uint32_t sourceId = 0;
  ruk::platform::ThreadId thread = 0;
  int epollFd = -1;
  int timerFd = -1;
  // Holds only what epoll_ctl accepted; the timer's descriptor is left out, so FollowDescriptors
  // never removes it.
  std::map<int, uint32_t> watched;  // descriptor → epoll events
  std::vector<GPollFD> fds;
};

Pump* g_pump = nullptr;

uint32_t EpollEventsOf(gushort events) {
  uint32_t e = 0;
  if (events & (G_IO_IN | G_IO_HUP | G_IO_ERR)) e |= EPOLLIN;
  if (events & G_IO_OUT) e |= EPOLLOUT;
  if (events & G_IO_PRI) e |= EPOLLPRI;
  return e;
}

// Makes the epoll set hold exactly the context's descriptors.
void FollowDescriptors(Pump& p, int count) {
  std::map<int, uint32_t> wanted;
  // GLib may list a descriptor more than once, but epoll takes it once, so the events are merged:
  // G_IO_IN and G_IO_OUT on 7 give one entry with both.
  for (int i = 0; i < count; ++i) wanted[p.fds[i].fd] |= EpollEventsOf(p.fds[i].events);
  for (auto it = p.watched.begin(); it != p.watched.end();) {
    if (wanted.count(it->first) == 0) {
      epoll_ctl(p.epollFd, EPOLL_CTL_DEL, it->first, nullptr);
      it = p.watched.erase(it);
    } else {
      ++it;
    }
  }
  for (const auto& [fd, events] : wanted) {
    auto it = p.watched.find(fd);
    if (it != p.watched.end() && it->second == events) continue;
    epoll_event ev{};
    ev.events = events;
    ev.data.fd = fd;
    const int op = it == p.watched.end() ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
    // Recorded only on success, so a refused change is tried again at the next call.
    if (epoll_ctl(p.epollFd, op, fd, &ev) == 0) p.watched[fd] = events;
  }
}

// Arms the timer for the context's next timeout (-1: none).
void FollowTimeout(Pump& p, int timeoutMs) {
  uint64_t expirations;
  // Ends because the timer is non-blocking: once drained, read fails.
  while (read(p.timerFd, &expirations, sizeof expirations) > 0) {
  }
  // All zeros disarms the timer; 1500 ms becomes 1 s and 500000000 ns, firing once.
  itimerspec deadline{};
  if (timeoutMs > 0) {
    deadline.it_value.tv_sec = timeoutMs / 1000;
    deadline.it_value.tv_nsec = static_cast<long>(timeoutMs % 1000) * 1000000L;
  }
  timerfd_settime(p.timerFd, 0, &deadline, nullptr);
}

// Prepares and checks the context without waiting and without dispatching;
// true when a source is ready.
bool ContextReady(void* context) {
  Pump& p = *static_cast<Pump*>(context);
  GMainContext* main = g_main_context_default();
  if (!g_main_context_acquire(main)) return false;
  gint priority = 0;
  bool ready = g_main_context_prepare(main, &priority);
  gint timeout = -1;
  if (p.fds.size() < 16) p.fds.resize(16);
  gint count;
  // The query returns the count it needs: with room for 16 and 20 wanted, the array grows to 20
  // and the query runs again.
  while ((count = g_main_context_query(main, priority, &timeout, p.fds.data(),
                                       static_cast<gint>(p.fds.size()))) >
         static_cast<gint>(p.fds.size()))
    p.fds.resize(static_cast<size_t>(count));
  std::vector<pollfd> polled(static_cast<size_t>(count));
  for (gint i = 0; i < count; ++i) polled[i] = pollfd{p.fds[i].fd, static_cast<short>(p.fds[i].events), 0};
  if (count > 0) poll(polled.data(), static_cast<nfds_t>(count), 0);
  for (gint i = 0; i < count; ++i) p.fds[i].revents = static_cast<gushort>(polled[i].revents);
  // The check stands left of || so that it runs even when prepare already found a source ready.
  ready = g_main_context_check(main, priority, p.fds.data(), count) || ready;
  g_main_context_release(main);
  FollowDescriptors(p, count);
  FollowTimeout(p, ready ? -1 : timeout);
  return ready || timeout == 0;
}

// Runs what is ready; bounded so that a busy toolkit cannot starve the
// program (the pending word brings the machine back for the rest).
void DispatchContext(void*) {
  // Stops early once an iteration dispatches nothing.
  for (int i = 0; i < 32 && g_main_context_iteration(nullptr, FALSE); ++i) {
  }
}

}  // namespace

bool PlugMainContext() {
  if (g_pump != nullptr) return true;
  auto* p = new Pump;
  p->thread = ruk::platform::CurrentThread();
  p->epollFd = epoll_create1(EPOLL_CLOEXEC);
  p->timerFd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  if (p->epollFd >= 0 && p->timerFd >= 0) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = p->timerFd;
    epoll_ctl(p->epollFd, EPOLL_CTL_ADD, p->timerFd, &ev);
    ruk::platform::EventSource source;
    source.fd = p->epollFd;
    source.pending = ContextReady;
    source.dispatch = DispatchContext;
    source.context = p;
    p->sourceId = ruk::platform::AddEventSource(source);
  }
  // An id of 0 covers a failed descriptor as well as a refused source.
  if (p->sourceId == 0) {
    if (p->epollFd >= 0) close(p->epollFd);
    if (p->timerFd >= 0) close(p->timerFd);
    delete p;
    return false;
  }
  g_pump = p;
  RequestPump();
  return true;
}

void UnplugMainContext() {
  if (g_pump == nullptr) return;
  // The source goes first, since it still refers to the descriptors and the Pump released below.
  ruk::platform::RemoveEventSource(g_pump->sourceId);
  close(g_pump->epollFd);
  close(g_pump->timerFd);
  delete g_pump;
  g_pump = nullptr;
}

void RequestPump() {
  if (g_pump != nullptr) ruk::platform::WakeThread(g_pump->thread);
}

}  // namespace ruk::gtk
