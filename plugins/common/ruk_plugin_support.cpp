#include "ruk_plugin_support.h"

#include <cstring>
#include <new>
#include <unordered_map>

#include "handle_tokens.h"

namespace ruk::plugin {

namespace detail {
const RukHostServices* g_host = nullptr;
}  // namespace detail

using detail::g_host;

const RukHostServices* StoreHost(const RukHostServices* host) {
  g_host = host;
  return host;
}

void RaiseEvent(int32_t code, int32_t argument) {
  if (g_host != nullptr) g_host->RaiseEvent(code, argument);
}

void RaiseNoMemory() { RaiseEvent(RUK_EVENT_NO_MEMORY, 0); }

void RaiseMissingArgument() { RaiseEvent(RUK_EVENT_MISSING_ARGUMENT, 0); }

char* WritableBytes(RukString s) {
  if (s == 0) return nullptr;
  return g_host->StrBuffer(s);
}

RukString NewString() {
  RukString s = g_host->StrCreate();
  if (s == 0) RaiseNoMemory();
  return s;
}

bool SetStringBytes(RukString target, const char* bytes, uint32_t length) {
  if (WriteFailed(g_host->StrSet(target, bytes, length))) {
    RaiseNoMemory();
    return false;
  }
  return true;
}

bool CopyString(RukString target, RukString source) {
  if (WriteFailed(g_host->StrCopy(target, source))) {
    RaiseNoMemory();
    return false;
  }
  return true;
}

void DeleteString(RukString s) {
  if (s != 0) g_host->StrDelete(s);
}

// The string a one-call making service gave, or 0 when its making or its
// write failed: then (2, 0) is raised, and a string made but not filled is
// deleted again, as after StrCreate and a failed StrSet or StrCopy.
RukString CheckedMadeString(RukWord result, RukString made) {
  if (made == 0 || WriteFailed(result)) {
    RaiseNoMemory();
    DeleteString(made);
    return 0;
  }
  return made;
}

RukString NewCopyString(RukString source) {
  RukString made = 0;
  const RukWord result = g_host->StrCreateCopy(source, &made);
  return CheckedMadeString(result, made);
}

bool IsHandleAddress(const void* block) {
  const uintptr_t address = reinterpret_cast<uintptr_t>(block);
  return address != 0 && (address & 1u) == 0 && address <= UINT32_MAX;
}

namespace {

// The handle of every live object of this plug-in, whatever registry holds
// it, so that HandleOf needs no registry. Destroyed with the library; no
// registry touches it from its destructor.
std::unordered_map<const void*, RukWord>& HandlesOfObjects() {
  static std::unordered_map<const void*, RukWord> handles;
  return handles;
}

}  // namespace

RukWord HandleOf(const void* object) {
  auto& handles = HandlesOfObjects();
  auto it = handles.find(object);
  return it == handles.end() ? 0 : it->second;
}

void HandleRegistry::ZeroFill(void* block, size_t size) {
  if (size > sizeof(const char*)) {
    std::memset(static_cast<char*>(block) + sizeof(const char*), 0, size - sizeof(const char*));
  }
}

void* HandleRegistry::Allocate(uint32_t size, const char* tag) {
  if (size < sizeof(const char*)) size = sizeof(const char*);
  const RukWord handle = platform::NewHandleToken();
  void* block = handle != 0 ? g_host->MemAlloc(size) : nullptr;
  if (block == nullptr) {
    RaiseNoMemory();
    return nullptr;
  }
  try {
    live_.emplace(handle, block);
    try {
      HandlesOfObjects()[block] = handle;
    } catch (const std::bad_alloc&) {
      live_.erase(handle);
      throw;
    }
  } catch (const std::bad_alloc&) {
    g_host->MemFree(block);
    RaiseNoMemory();
    return nullptr;
  }
  std::memcpy(block, &tag, sizeof tag);
  return block;
}

void HandleRegistry::Release(void* object) {
  if (object == nullptr) return;
  const RukWord handle = HandleOf(object);
  auto it = live_.find(handle);
  if (handle == 0 || it == live_.end() || it->second != object) return;  // not ours: never free it
  live_.erase(it);
  HandlesOfObjects().erase(object);
  Recent& r = recent_[RecentIndex(handle)];
  if (r.handle == handle) r = Recent{};
  g_host->MemFree(object);
}

void* HandleRegistry::Lookup(RukWord handle) const {
  if (handle == 0 || (handle & 1u) != 0) return nullptr;
  Recent& r = recent_[RecentIndex(handle)];
  if (r.handle == handle) return r.object;
  auto it = live_.find(handle);
  if (it == live_.end()) return nullptr;
  r = Recent{handle, it->second};
  return it->second;
}

bool HandleRegistry::Contains(RukWord handle) const { return Lookup(handle) != nullptr; }


}  // namespace ruk::plugin
