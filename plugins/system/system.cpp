// The System plug-in: a named mutex by which a program tells whether
// another instance of it runs, and bringing a window to the foreground.
#include <string_view>

#include "foreground.h"
#include "named_lock.h"
#include "ruk_plugin_support.h"

using ruk::plugin::Host;

namespace {

const char kMutexTag[] = "hMutex";

struct MutexHandle {
  const char* tag;
  ruk::system::NamedLock* lock;
};

ruk::plugin::HandleRegistry g_mutexes;

// Locks a script still holds are released when the library is unloaded or
// the process ends. Declared after the registry, so it runs first.
struct ReleaseLocksAtUnload {
  ~ReleaseLocksAtUnload() {
    g_mutexes.ForEach([](void* object) { static_cast<MutexHandle*>(object)->lock = nullptr; });
    ruk::system::ReleaseAllNamedLocks();
  }
} g_releaseLocksAtUnload;

// The text the platform call gets: the string converted to native text
// (bytes here), up to its first zero byte. Null when the conversion gives
// nothing; the caller returns it with MemFree.
RukNativeChar* NativeText(RukString s) {
  return Host().MultiByteToNewWide(ruk::plugin::ReadString(s).data, -1);
}

}  // namespace

RUK_PLUGIN_SETUP()

// Releases every lock the program still holds; every mutex handle dies.
RUK_EXPORT void TearDown(void) {
  g_mutexes.ReleaseAll([](void* object) {
    ruk::system::ReleaseNamedLock(static_cast<MutexHandle*>(object)->lock);
  });
}

// Mutex (name) → a handle when the named lock was acquired (or is held by
// this program already), else 0.
RUK_EXPORT RukWord Mutex(RukWord* args) {
  if (args[0] == 0) return 0;
  RukNativeChar* name = NativeText(args[0]);
  if (name == nullptr) return 0;
  ruk::system::NamedLock* lock = ruk::system::AcquireNamedLock(std::string_view(name));
  Host().MemFree(name);
  if (lock == nullptr) return 0;
  auto* handle = g_mutexes.New<MutexHandle>(kMutexTag);
  if (handle == nullptr) {  // (2, 0) is raised already
    ruk::system::ReleaseNamedLock(lock);
    return 0;
  }
  handle->lock = lock;
  return ruk::plugin::HandleOf(handle);
}

// DeleteMutex (handle): closes the handle; the last handle of a name
// releases the lock.
RUK_EXPORT RukWord DeleteMutex(RukWord* args) {
  auto* handle = g_mutexes.Find<MutexHandle>(args[0], kMutexTag);
  if (handle == nullptr) return 0;
  ruk::system::ReleaseNamedLock(handle->lock);
  g_mutexes.Release(handle);
  return 0;
}

// IsNullHandle (handle) → 1 for 0, else 0.
RUK_EXPORT RukWord IsNullHandle(RukWord* args) { return args[0] == 0 ? 1 : 0; }

// SetForeground (title) → 1 when a window of the Window plug-in with that
// title was found and activated, else 0 (always 0 without a display).
RUK_EXPORT RukWord SetForeground(RukWord* args) {
  if (args[0] == 0) return 0;
  RukNativeChar* title = NativeText(args[0]);
  if (title == nullptr) return 0;
  bool found = false;
  try {
    found = ruk::system::BringWindowToForeground(std::string_view(title));
  } catch (...) {
    found = false;
  }
  Host().MemFree(title);
  return found ? 1 : 0;
}
