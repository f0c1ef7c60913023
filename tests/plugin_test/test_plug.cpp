// TestPlug: a plug-in for the tests. It reaches the host only through the
// services table and answers in ways a test program can log with
// DebugNumber and DebugString.
#include <cstdio>
#include <cstring>
#include <thread>

#include "platform.h"
#include "ruk_plugin.h"

namespace {

const RukHostServices* host = nullptr;
ruk::platform::ThreadId machineThread = 0;
int setUpCalls = 0;

RukWord SetText(RukString s, const char* text) {
  return host->StrSet(s, text, text ? static_cast<uint32_t>(std::strlen(text)) : 0);
}

// Window procedure of the posted test message: raises (wparam, lparam).
intptr_t RaiseFromWindow(void*, uint32_t, uintptr_t wparam, intptr_t lparam) {
  host->RaiseEvent(static_cast<int32_t>(wparam), static_cast<int32_t>(lparam));
  return 0;
}

int32_t timerEvent = 0;
int timerTicks = 0;
int timerTicksWanted = 0;

void OnTimer(uint32_t id) {
  if (++timerTicks < timerTicksWanted) return;
  ruk::platform::KillTimer(id);
  host->RaiseEvent(timerEvent, timerTicks);
}

}  // namespace

RUK_EXPORT const RukHostServices* SetUp(const RukHostServices* table) {
  host = table;
  machineThread = ruk::platform::CurrentThread();
  ++setUpCalls;
  return table;
}

// ---- argument blocks and results ----
RUK_EXPORT RukWord Add(RukWord* a) { return a[0] + a[1]; }
// The block is a copy: writing into it changes nothing in the program.
RUK_EXPORT RukWord Scribble(RukWord* a) {
  a[0] = 0xDEAD;
  return 7;
}
RUK_EXPORT RukWord Third(RukWord* a) { return a[2]; }
RUK_EXPORT RukWord SetUpCalls(RukWord*) { return static_cast<RukWord>(setUpCalls); }

// ---- strings (services 0 to 7) ----
RUK_EXPORT RukWord NewString(RukWord*) {
  RukString s = host->StrCreate();
  SetText(s, "made by plug-in");
  return s;
}
RUK_EXPORT RukWord DeleteString(RukWord* a) {
  host->StrDelete(a[0]);
  return 0;
}
// (s, t): s + "+" + t.
RUK_EXPORT RukWord Join(RukWord* a) { return host->StrAppend(a[0], "+", 1) | host->StrAppendStr(a[0], a[1]); }
RUK_EXPORT RukWord Copy(RukWord* a) { return host->StrCopy(a[0], a[1]); }
RUK_EXPORT RukWord Length(RukWord* a) { return host->StrLength(a[0]); }
RUK_EXPORT const char* const* RukStringReaders(void) {
  static const char* const kReaders[] = {"Length", nullptr};
  return kReaders;
}
// 1 when the string has no buffer, 2 when its buffer is the empty text.
RUK_EXPORT RukWord BufferState(RukWord* a) {
  const char* b = host->StrBuffer(a[0]);
  return !b ? 1 : b[0] == '\0' ? 2 : 3;
}
RUK_EXPORT RukWord SetEmpty(RukWord* a) { return host->StrSet(a[0], "", 0); }

// ---- events (service 8) ----
RUK_EXPORT RukWord Raise(RukWord* a) {
  host->RaiseEvent(static_cast<int32_t>(a[0]), static_cast<int32_t>(a[1]));
  return 0;
}
// (count, code): raises (code, 0), (code, 1), ...
RUK_EXPORT RukWord RaiseMany(RukWord* a) {
  for (RukWord i = 0; i < a[0]; ++i) host->RaiseEvent(static_cast<int32_t>(a[1]), static_cast<int32_t>(i));
  return 0;
}
// Raises (code, argument) from a thread of its own, which it does not wait for.
RUK_EXPORT RukWord RaiseFromThread(RukWord* a) {
  int32_t code = static_cast<int32_t>(a[0]), argument = static_cast<int32_t>(a[1]);
  std::thread([code, argument] { host->RaiseEvent(code, argument); }).detach();
  return 0;
}
// Posts a window message to the machine thread whose procedure raises
// (code, argument) when the machine's message pump dispatches it.
RUK_EXPORT RukWord PostToMachine(RukWord* a) {
  return ruk::platform::PostMessage(machineThread, &timerTicks, RaiseFromWindow, ruk::platform::kMsgUser + 1,
                                    a[0], static_cast<intptr_t>(static_cast<int32_t>(a[1])));
}
// (code, argument): a thread of its own posts the quit message to the
// machine thread and then raises (code, argument).
RUK_EXPORT RukWord QuitThenRaise(RukWord* a) {
  int32_t code = static_cast<int32_t>(a[0]), argument = static_cast<int32_t>(a[1]);
  std::thread([code, argument] {
    ruk::platform::PostThreadMessage(machineThread, ruk::platform::kMsgQuit, 0, 0);
    host->RaiseEvent(code, argument);
  }).detach();
  return 0;
}
// (milliseconds, ticks, code): a thread timer that raises (code, ticks)
// after that many expiries and kills itself.
RUK_EXPORT RukWord StartTimer(RukWord* a) {
  timerTicks = 0;
  timerTicksWanted = static_cast<int>(a[1]);
  timerEvent = static_cast<int32_t>(a[2]);
  return ruk::platform::SetTimer(0, a[0], OnTimer) != 0;
}

// ---- text conversions (services 9, 10, 16, 17) ----
// (s, size): s = the result of converting s's text into a buffer of `size`;
// returns the converted length.
RUK_EXPORT RukWord ConvertInto(RukWord* a) {
  char in[512] = "";
  char out[512];
  const char* b = host->StrBuffer(a[0]);
  if (b) std::snprintf(in, sizeof in, "%s", b);
  int32_t size = static_cast<int32_t>(a[1] > sizeof out ? sizeof out : a[1]);
  int32_t n1 = host->WideToMultiByte(out, size, in, static_cast<int32_t>(std::strlen(in)));
  char back[512];
  int32_t n2 = host->MultiByteToWide(back, size, out, n1);
  SetText(a[0], back);
  return n1 == n2 ? static_cast<RukWord>(n1) : 0xBAD;
}
// 1 when the "new text" services behave: an empty text gives null, others
// a MemAlloc block with the text.
RUK_EXPORT RukWord NewTexts(RukWord*) {
  if (host->WideToNewMultiByte("", 0) != nullptr) return 0;
  if (host->MultiByteToNewWide("", -1) != nullptr) return 0;
  char* a = host->WideToNewMultiByte("abcdef", 3);
  RukNativeChar* w = host->MultiByteToNewWide("xyz", -1);
  bool ok = a && w && std::strcmp(a, "abc") == 0 && std::strcmp(w, "xyz") == 0;
  host->MemFree(a);
  host->MemFree(w);
  return ok ? 1 : 0;
}

// ---- memory (services 11, 12) ----
// (size): 1 when a block of that size comes from below 4 GiB and can be
// written and freed.
RUK_EXPORT RukWord MemoryBlock(RukWord* a) {
  auto* p = static_cast<unsigned char*>(host->MemAlloc(a[0]));
  if (!p) return 0;
  bool low = reinterpret_cast<uintptr_t>(p) + a[0] <= (uintptr_t(1) << 32) && (reinterpret_cast<uintptr_t>(p) & 1) == 0;
  std::memset(p, 0xA5, a[0]);
  host->MemFree(p);
  host->MemFree(nullptr);
  return low ? 1 : 0;
}

// ---- directories (services 13 to 15) ----
RUK_EXPORT RukWord CurDir(RukWord* a) { return SetText(a[0], host->GetCurDir()); }
RUK_EXPORT RukWord SetDir(RukWord* a) {
  host->SetCurDir(host->StrBuffer(a[0]) ? host->StrBuffer(a[0]) : "");
  return 0;
}
RUK_EXPORT RukWord PlugInDir(RukWord* a) { return SetText(a[0], host->GetPlugInDir()); }
// 1 when GetCurDir hands out the one buffer, which follows SetCurDir.
RUK_EXPORT RukWord CurDirIsOneBuffer(RukWord*) {
  char* first = host->GetCurDir();
  char saved[260];
  std::snprintf(saved, sizeof saved, "%s", first);
  host->SetCurDir("/");
  bool same = host->GetCurDir() == first && std::strcmp(first, "/") == 0;
  host->SetCurDir(saved);
  return same ? 1 : 0;
}
// (name): writes the name's text to a file of that name relative to the
// process's working directory, leaving the stream open and unflushed.
RUK_EXPORT RukWord WriteUnflushed(RukWord* a) {
  const char* name = host->StrBuffer(a[0]);
  if (!name) return 0;
  std::FILE* f = std::fopen(name, "w");
  if (!f) return 0;
  std::fputs("kept\n", f);
  return 1;
}

// ---- instance (service 18) ----
RUK_EXPORT RukWord HasInstance(RukWord*) { return host->GetInstance() != nullptr; }

// A data export: a program can never call it.
extern "C" {
RUK_VISIBLE RukWord ExportedData = 5;
}
