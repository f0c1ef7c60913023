// String objects: host-owned byte strings held by programs and plug-ins as
// one-word handles (the object's address, below 4 GiB).
//
// Every handle is checked against the set of live strings before use, so a
// zero, odd, stale or forged handle is simply "no string": writes do
// nothing, the length is 0 and the buffer null.
//
// Growth is geometric: an append that needs more room at least doubles the
// capacity, so a long run of appends stays linear. Capacity is still 0 or a
// multiple of 256 and always above the length; StrSet keeps its exact size
// rule and so still shrinks a buffer far larger than needed.
#include <cstring>
#include <new>
#include <unordered_set>

#include "vm/low_memory.h"
#include "vm/vm.h"

namespace ruk {

static const char kStringTag[] = "hString";

struct StringObject {
  const char* tag;
  uint32_t capacity;
  uint32_t length;
  char* buffer;
  StringObject* next;
  StringObject* previous;
};

namespace {

constexpr uint32_t kGrain = 256;
constexpr uint32_t kMaxCapacity = 0xFFFFFF00u;  // the largest multiple of 256 a u32 holds

struct StringList {
  StringObject sentinel{nullptr, 0, 0, nullptr, &sentinel, &sentinel};
  bool prepared = false;
  std::unordered_set<RukString>* live = nullptr;  // handles of every live string
};

StringList gList;

std::unordered_set<RukString>& LiveSet() {
  if (!gList.live) gList.live = new std::unordered_set<RukString>;
  return *gList.live;
}

StringObject* Resolve(RukString s) {
  if (s == 0 || (s & 1) || !gList.live || !gList.live->count(s)) return nullptr;
  return reinterpret_cast<StringObject*>(static_cast<uintptr_t>(s));
}

void Unlink(StringObject* o) {
  if (o->next && o->previous) {
    o->previous->next = o->next;
    o->next->previous = o->previous;
  }
}

void Destroy(StringObject* o) {
  LowFree(o->buffer);
  Unlink(o);
  o->tag = nullptr;
  LowFree(o);
}

// The smallest multiple of 256 above `needed`; 0 when it does not fit.
uint32_t CapacityAbove(uint64_t needed) {
  uint64_t c = (needed + kGrain) & ~uint64_t(kGrain - 1);
  return c > kMaxCapacity ? 0 : static_cast<uint32_t>(c);
}

}  // namespace

void PrepareStringList() {
  if (gList.prepared) return;
  gList.sentinel.next = gList.sentinel.previous = &gList.sentinel;
  LiveSet().clear();
  gList.prepared = true;
}

RukString StrCreate() {
  if (!gList.prepared) PrepareStringList();
  auto* o = static_cast<StringObject*>(LowAlloc(sizeof(StringObject)));
  if (!o) return 0;
  RukString handle = static_cast<RukString>(reinterpret_cast<uintptr_t>(o));
  try {
    LiveSet().insert(handle);
  } catch (const std::bad_alloc&) {
    LowFree(o);
    return 0;
  }
  o->tag = kStringTag;
  o->capacity = o->length = 0;
  o->buffer = nullptr;
  o->next = gList.sentinel.next;  // the newest string is first in the list
  o->previous = &gList.sentinel;
  gList.sentinel.next->previous = o;
  gList.sentinel.next = o;
  return handle;
}

void StrDelete(RukString s) {
  StringObject* o = Resolve(s);
  if (!o) return;
  gList.live->erase(s);
  Destroy(o);
}

RukWord StrAppend(RukString s, const char* bytes, uint32_t n) {
  StringObject* o = Resolve(s);
  if (!o) return RUK_OK;
  uint64_t needed = uint64_t(o->length) + n;
  char* old = nullptr;
  if (o->capacity < needed + 1) {
    uint32_t capacity = CapacityAbove(needed);
    if (capacity == 0) return RUK_NO_MEMORY;
    uint64_t doubled = uint64_t(o->capacity) * 2;
    if (doubled > capacity && doubled <= kMaxCapacity) capacity = static_cast<uint32_t>(doubled);
    char* fresh = static_cast<char*>(LowAlloc(capacity));
    if (!fresh) return RUK_NO_MEMORY;
    if (o->length > 0) std::memcpy(fresh, o->buffer, o->length);
    old = o->buffer;
    o->buffer = fresh;
    o->capacity = capacity;
  }
  // The bytes may lie in the old buffer (a string appended to itself): it is
  // freed only after the copy.
  if (n > 0) std::memmove(o->buffer + o->length, bytes, n);
  LowFree(old);
  o->length = static_cast<uint32_t>(needed);
  o->buffer[o->length] = '\0';
  return RUK_OK;
}

RukWord StrSet(RukString s, const char* bytes, uint32_t n) {
  StringObject* o = Resolve(s);
  if (!o) return RUK_OK;
  uint64_t target = ((uint64_t(n) + kGrain - 1) & ~uint64_t(kGrain - 1)) + kGrain;
  if (target > kMaxCapacity) return RUK_NO_MEMORY;
  char* old = nullptr;
  if (o->capacity < uint64_t(n) + 1 || o->capacity > target) {
    char* fresh = static_cast<char*>(LowAlloc(target));
    if (!fresh) return RUK_NO_MEMORY;
    if (n > 0) std::memcpy(fresh, bytes, n);
    old = o->buffer;
    o->buffer = fresh;
    o->capacity = static_cast<uint32_t>(target);
  } else if (n > 0) {
    std::memmove(o->buffer, bytes, n);
  }
  LowFree(old);
  o->length = n;
  o->buffer[n] = '\0';
  return RUK_OK;
}

RukWord StrAppendStr(RukString dst, RukString src) {
  StringObject* t = Resolve(src);
  if (!t) return RUK_OK;
  return StrAppend(dst, t->buffer, t->length);
}

RukWord StrCopy(RukString dst, RukString src) {
  StringObject* t = Resolve(src);
  if (!t || src == dst) return RUK_OK;
  return StrSet(dst, t->buffer, t->length);
}

uint32_t StrLength(RukString s) {
  StringObject* o = Resolve(s);
  return o ? o->length : 0;
}

char* StrBuffer(RukString s) {
  StringObject* o = Resolve(s);
  return o ? o->buffer : nullptr;
}

uint32_t StrCapacity(RukString s) {
  StringObject* o = Resolve(s);
  return o ? o->capacity : 0;
}

bool IsLiveString(RukString s) { return Resolve(s) != nullptr; }

void ReleaseAllStrings() {
  if (!gList.prepared) return;
  StringObject* o = gList.sentinel.next;
  while (o != &gList.sentinel) {
    StringObject* next = o->next;
    Destroy(o);
    o = next;
  }
  gList.sentinel.next = gList.sentinel.previous = &gList.sentinel;
  if (gList.live) gList.live->clear();
  gList.prepared = false;
}

uint32_t LiveStringCount() { return gList.live ? static_cast<uint32_t>(gList.live->size()) : 0; }

}  // namespace ruk
