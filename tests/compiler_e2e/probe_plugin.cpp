// E2eProbe: a small plug-in for the compiler's end-to-end tests. It gives
// scripts numbers, strings and handles to pass around, and raises events on
// request, from the call itself or from a helper thread once the machine
// thread sleeps in WaitExcept.
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>

#include "ruk_plugin.h"

namespace {

const RukHostServices* gHost = nullptr;

RukString NewString(const std::string& text) {
  RukString s = gHost->StrCreate();
  if (s) gHost->StrSet(s, text.data(), static_cast<uint32_t>(text.size()));
  return s;
}

std::string TextOf(RukString s) {
  if (!s) return {};
  const char* buffer = gHost->StrBuffer(s);
  return buffer ? std::string(buffer, gHost->StrLength(s)) : std::string();
}

// True while the thread `tid` of this process sleeps (state S or D in
// /proc): the machine thread does so only while it waits for a message.
bool ThreadSleeps(long tid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%ld/stat", tid);
  std::FILE* f = std::fopen(path, "r");
  if (!f) return true;  // the thread is gone: stop waiting
  char buffer[512] = {};
  size_t n = std::fread(buffer, 1, sizeof buffer - 1, f);
  std::fclose(f);
  buffer[n] = '\0';
  const char* close = std::strrchr(buffer, ')');
  return close && close[1] == ' ' && (close[2] == 'S' || close[2] == 'D');
}

}  // namespace

RUK_EXPORT const RukHostServices* SetUp(const RukHostServices* host) {
  gHost = host;
  return host;
}

// Add(int, int) -> int
RUK_EXPORT RukWord Add(RukWord* args) { return args[0] + args[1]; }

// Echo(string) -> "<" string ">"
RUK_EXPORT RukWord Echo(RukWord* args) { return NewString("<" + TextOf(args[0]) + ">"); }

// MakeHandle() -> a handle word; HandleValue(handle) -> the word itself.
RUK_EXPORT RukWord MakeHandle(RukWord*) { return 2; }
RUK_EXPORT RukWord HandleValue(RukWord* args) { return args[0]; }

// Raise(code, argument): raises the event at once.
RUK_EXPORT RukWord Raise(RukWord* args) {
  gHost->RaiseEvent(static_cast<int32_t>(args[0]), static_cast<int32_t>(args[1]));
  return 0;
}

// RaiseWhenWaiting(code, argument): a helper thread raises the event once
// the calling (machine) thread has gone to sleep, that is, once the program
// waits in WaitExcept.
RUK_EXPORT RukWord RaiseWhenWaiting(RukWord* args) {
  const long machine = syscall(SYS_gettid);
  const int32_t code = static_cast<int32_t>(args[0]);
  const int32_t argument = static_cast<int32_t>(args[1]);
  std::thread([machine, code, argument] {
    while (!ThreadSleeps(machine)) {
      timespec pause{0, 1000000};
      nanosleep(&pause, nullptr);
    }
    gHost->RaiseEvent(code, argument);
  }).detach();
  return 0;
}
