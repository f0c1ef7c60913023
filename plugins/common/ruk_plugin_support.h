// Helpers every plug-in shares: the stored host table, argument access,
// string reading, result strings with the out-of-memory event, and the
// registry of objects a plug-in hands to programs as handles.
//
// Each plug-in links its own copy of this library (it is static and its
// symbols are hidden), so the host table and every registry are per plug-in.
//
// Typical use:
//
//   #include "ruk_plugin_support.h"
//   RUK_PLUGIN_SETUP()
//   namespace { ruk::plugin::HandleRegistry g_tables; }
//   RUK_EXPORT RukWord GetLength(RukWord* args) {
//     return ruk::plugin::ReadString(args[0]).length;
//   }
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>
#include <unordered_map>

#include "ruk_plugin.h"

namespace ruk::plugin {

// ---- The host table -------------------------------------------------------

namespace detail {
// The stored table (see StoreHost); read through Host().
extern const RukHostServices* g_host;
}  // namespace detail

// The table SetUp received; every host call of the plug-in goes through it.
// Only valid after SetUp (the host calls SetUp before any other export).
// Inline: a table lookup or a string read is a few dozen instructions, and
// a call to fetch the table would be a good part of them.
inline const RukHostServices& Host() { return *detail::g_host; }
inline bool HasHost() { return detail::g_host != nullptr; }

// Stores `host` and returns it: the whole body of SetUp. A second SetUp (the
// module loaded twice) stores the same table again.
const RukHostServices* StoreHost(const RukHostServices* host);

// ---- Arguments ------------------------------------------------------------

// Argument words in declaration order; the block is the plug-in's copy.
inline RukWord ArgWord(const RukWord* args, unsigned index) { return args[index]; }
inline int32_t ArgInt(const RukWord* args, unsigned index) {
  return static_cast<int32_t>(args[index]);
}
inline uint32_t ArgUint(const RukWord* args, unsigned index) { return args[index]; }
inline bool ArgBool(const RukWord* args, unsigned index) { return args[index] != 0; }

// Converts a signed result to the word returned to the program.
inline RukWord IntResult(int32_t value) { return static_cast<RukWord>(value); }

// ---- Events ---------------------------------------------------------------

void RaiseEvent(int32_t code, int32_t argument);
// (2, 0): a string, an object or a block could not be allocated.
void RaiseNoMemory();
// (3, 0): a required handle or string argument is 0.
void RaiseMissingArgument();

// ---- Reading strings ------------------------------------------------------

// The bytes of a host string. A handle of 0, and a string never written,
// read as the empty text; `data` is never null, and data[length] is 0.
struct StringBytes {
  const char* data;
  uint32_t length;
  std::string_view View() const { return {data, length}; }
  bool Empty() const { return length == 0; }
};
inline StringBytes ReadString(RukString s) {
  if (s == 0) return {"", 0};
  uint32_t length = 0;
  const char* data = Host().StrView(s, &length);
  if (data == nullptr) return {"", 0};
  return {data, length};
}

// The string's own buffer for changing its bytes in place (length bytes), or
// null while it has none (handle 0 or never written). It may move a short
// string's bytes: read a StringBytes of it again afterwards.
char* WritableBytes(RukString s);

// ---- Writing strings ------------------------------------------------------

// A new empty string (StrCreate); on failure raises (2, 0) and returns 0.
RukString NewString();

// A new string holding the bytes: the usual result of a plug-in function.
// On failure raises (2, 0), frees what was made, and returns 0.
// Made and filled in one host call (StrCreateFrom); inline, since it is
// the whole cost of a small result besides the host's own work. The
// failures are CheckedMadeString's, out of line.
RukString CheckedMadeString(RukWord result, RukString made);
// The write services report failure with bit 0 of their result.
inline bool WriteFailed(RukWord result) { return (result & 1u) != 0; }
inline RukString NewResultString(const char* bytes, uint32_t length) {
  RukString made = 0;
  const RukWord result = Host().StrCreateFrom(bytes, length, &made);
  if (made != 0 && !WriteFailed(result)) return made;
  return CheckedMadeString(result, made);
}
inline RukString NewResultString(std::string_view text) {
  return NewResultString(text.data(), static_cast<uint32_t>(text.size()));
}
// A new string holding a copy of `source` (0 copies as the empty text).
RukString NewCopyString(RukString source);

// StrSet / StrCopy that raise (2, 0) when the host is short of memory;
// true on success. The target stays as it was on failure.
bool SetStringBytes(RukString target, const char* bytes, uint32_t length);
bool CopyString(RukString target, RukString source);

// Deletes a string the plug-in created (0 is ignored).
void DeleteString(RukString s);

// ---- Handles --------------------------------------------------------------

// The word a program holds for an object of a HandleRegistry: a token that
// is unique over the whole run (platform/handle_tokens.h), even, non-zero
// and below 4 GiB. 0 for an object no registry holds.
RukWord HandleOf(const void* object);

// True when `block` can travel in a program word as an address (the host's
// MemAlloc blocks can).
bool IsHandleAddress(const void* block);

// The set of objects a plug-in handed out and still holds. Every exported
// function looks its handle arguments up here before touching them, so a
// forged handle (a number, an odd word), a stale one (an object already
// released) or a foreign one (an object of another plug-in or another type)
// finds nothing and the function takes its invalid-handle path.
//
// Handles are tokens, never addresses, and a token is never handed out
// twice in a run: after Release the next object may get the same block
// back, but it gets a new handle, and the old handle finds nothing ever
// after.
//
// Objects are blocks from the host's MemAlloc whose first word is a
// pointer to the plug-in's own tag text; the tag is compared by address.
class HandleRegistry {
 public:
  HandleRegistry() = default;
  HandleRegistry(const HandleRegistry&) = delete;
  HandleRegistry& operator=(const HandleRegistry&) = delete;

  // Allocates `size` bytes (at least a pointer) with MemAlloc, writes `tag`
  // into the first word and records the block under a fresh handle. On
  // failure raises (2, 0) and returns null.
  void* Allocate(uint32_t size, const char* tag);

  // Typed form: T must begin with `const char* tag` and be trivially
  // constructible; the remaining fields are zero-filled.
  template <class T>
  T* New(const char* tag) {
    void* block = Allocate(sizeof(T), tag);
    if (block == nullptr) return nullptr;
    ZeroFill(block, sizeof(T));
    return static_cast<T*>(block);
  }

  // Forgets the object (its handle dies) and returns its block with MemFree.
  void Release(void* object);

  // The live object behind `handle` whose tag is `tag`, or null. The
  // recent handles are checked here, inline: a script calls the same few
  // tables again and again.
  void* Find(RukWord handle, const char* tag) const {
    // An unused entry holds handle 0 and no object, so a handle of 0 that
    // meets one finds nothing here as well as in Lookup.
    const Recent& r = RecentFor(handle);
    void* object = r.handle == handle ? r.object : Lookup(handle);
    if (object == nullptr) return nullptr;
    const char* objectTag;
    std::memcpy(&objectTag, object, sizeof objectTag);
    return objectTag == tag ? object : nullptr;
  }
  template <class T>
  T* Find(RukWord handle, const char* tag) const {
    return static_cast<T*>(Find(handle, tag));
  }

  // Find's inline part alone: the object when `handle` is one of the
  // recent handles and its tag is `tag`, else null (which then says
  // nothing: Find may still find it). For fast paths that leave every
  // other case to the full lookup.
  template <class T>
  T* FindRecent(RukWord handle, const char* tag) const {
    const Recent& r = RecentFor(handle);
    if (r.handle != handle || handle == 0) return nullptr;
    const char* objectTag;
    std::memcpy(&objectTag, r.object, sizeof objectTag);
    return objectTag == tag ? static_cast<T*>(r.object) : nullptr;
  }

  // True when `handle` is a live object of this registry (any tag).
  bool Contains(RukWord handle) const;

  size_t Size() const { return live_.size(); }

  // Calls fn(void* object) for every live object (for clean-up at unload).
  // fn must not add or release objects.
  template <class Fn>
  void ForEach(Fn&& fn) const {
    for (const auto& entry : live_) fn(entry.second);
  }

  // Calls cleanUp(void* object) for every live object and releases it: the
  // usual body of a plug-in's TearDown. Every handle dies.
  template <class Fn>
  void ReleaseAll(Fn&& cleanUp) {
    while (!live_.empty()) {
      void* object = live_.begin()->second;
      cleanUp(object);
      Release(object);
    }
  }

 private:
  static void ZeroFill(void* block, size_t size);

  // The live object behind `handle`, or null.
  void* Lookup(RukWord handle) const;

  std::unordered_map<RukWord, void*> live_;  // handle -> object
  // Recent successful lookups, by the handle's low bits: scripts call the
  // same few tables again and again (a search over three tables, a loop
  // over two). Tokens are never handed out twice, so an entry stays right
  // until its object is released, which clears it.
  static constexpr unsigned kRecent = 16;
  // An entry holds a live handle (never 0) and its object, or handle 0
  // and no object (Find relies on it).
  struct Recent {
    RukWord handle = 0;
    void* object = nullptr;
  };
  static unsigned RecentIndex(RukWord handle) { return (handle >> 1) & (kRecent - 1); }
  // recent_[RecentIndex(handle)], its address taken from the handle's bits
  // 1 to 4 with one mask and a scaled index: the lookup's first load
  // waits one instruction for it rather than four.
  const Recent& RecentFor(RukWord handle) const {
    static_assert(sizeof(Recent) == 16);
    const size_t offset = size_t{handle & ((kRecent - 1) << 1)} * (sizeof(Recent) / 2);
    return *reinterpret_cast<const Recent*>(reinterpret_cast<const char*>(recent_) + offset);
  }
  mutable Recent recent_[kRecent];
};

}  // namespace ruk::plugin

// Defines the exported SetUp of a plug-in: stores the table, returns it.
// A plug-in with state also exports TearDown (see ruk_plugin.h):
//
//   RUK_EXPORT void TearDown(void) { g_tables.ReleaseAll(...); g_shift = 0; }
#define RUK_PLUGIN_SETUP()                                                        \
  RUK_EXPORT const RukHostServices* SetUp(const RukHostServices* host) {          \
    return ruk::plugin::StoreHost(host);                                          \
  }
