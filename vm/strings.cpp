// String objects: host-owned byte strings held by programs and plug-ins as
// one-word handles (the object's address, below 4 GiB).
//
// Every handle is checked against the set of live strings before use, so a
// zero, odd, stale or forged handle is simply "no string": writes do
// nothing, the length is 0 and the buffer null.
//
// The live set is an open-addressing table of handles (no allocation per
// string). Objects come from a pool of fixed slots that the string list
// keeps for the whole process and starts afresh with every run, so a
// handle depends only on the run's own sequence of creations and
// deletions: the same program gets the same handles whichever tier runs
// it, or however often it runs in one process. Released 256- and 512-byte
// buffers, the sizes nearly every temporary has, are kept in small free
// lists for the next string. Strings belong to the machine thread, so none
// of this takes a lock.
//
// Growth is geometric: an append that needs more room at least doubles the
// capacity, so a long run of appends stays linear. Capacity is still 0 or a
// multiple of 256 and always above the length; StrSet keeps its exact size
// rule and so still shrinks a buffer far larger than needed.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#define RUK_STRINGS_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define RUK_STRINGS_ASAN 1
#endif
#endif
#ifdef RUK_STRINGS_ASAN
#include <sanitizer/asan_interface.h>
#endif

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

// The buffer sizes kept for reuse: 256 bytes (an empty string appended to)
// and 512 (a string set to up to 256 bytes: StrSet keeps a grain of room).
constexpr uint32_t kSmallBuffer = kGrain;
constexpr uint32_t kSetBuffer = 2 * kGrain;
// A long string's buffer (from this capacity up) gets its pages made
// present ahead of the copy and the appends, a stretch at a time, instead
// of one page fault each; see LowPopulate. At most one stretch beyond what
// the string holds is made present early.
constexpr uint32_t kPopulateFrom = 256 * 1024;
constexpr uint64_t kPopulateAhead = 64 * 1024;

// Handles of the live strings: open addressing with linear probing; 0 marks
// an empty slot and 1 a removed one (handles are even and non-zero).
class HandleSet {
 public:
  // No destructor: the set lives as long as the process and may be used by
  // code running at its exit.
  bool Contains(RukString h) const {
    if (!slots_) return false;
    for (uint32_t i = Home(h);; i = (i + 1) & mask_) {
      if (slots_[i] == h) return true;
      if (slots_[i] == kEmpty) return false;
    }
  }
  // False when memory is short.
  bool Insert(RukString h) {
    if ((uint64_t(used_) + 1) * 3 > uint64_t(mask_ + 1) * 2 && !Rebuild()) return false;
    uint32_t i = Home(h);
    while (slots_[i] != kEmpty && slots_[i] != kRemoved) i = (i + 1) & mask_;
    if (slots_[i] == kEmpty) ++used_;
    slots_[i] = h;
    ++size_;
    return true;
  }
  void Erase(RukString h) {
    if (!slots_) return;
    for (uint32_t i = Home(h);; i = (i + 1) & mask_) {
      if (slots_[i] == h) {
        slots_[i] = kRemoved;
        --size_;
        return;
      }
      if (slots_[i] == kEmpty) return;
    }
  }
  void Clear() {
    std::free(slots_);
    slots_ = nullptr;
    mask_ = used_ = size_ = 0;
  }
  uint32_t Size() const { return size_; }

 private:
  static constexpr RukString kEmpty = 0, kRemoved = 1;
  uint32_t Home(RukString h) const { return ((h >> 4) * 0x9E3779B1u) & mask_; }
  // A table twice the live count (at least 1024 slots), without the
  // removed marks.
  bool Rebuild() {
    uint64_t capacity = 1024;
    while (capacity < uint64_t(size_ + 1) * 3) capacity *= 2;
    if (capacity > (uint64_t(1) << 31)) return false;
    auto* fresh = static_cast<RukString*>(std::calloc(capacity, sizeof(RukString)));
    if (!fresh) return false;
    RukString* old = slots_;
    uint32_t oldSlots = slots_ ? mask_ + 1 : 0;
    slots_ = fresh;
    mask_ = static_cast<uint32_t>(capacity - 1);
    used_ = size_;
    for (uint32_t j = 0; j < oldSlots; ++j) {
      RukString h = old[j];
      if (h == kEmpty || h == kRemoved) continue;
      uint32_t i = Home(h);
      while (slots_[i] != kEmpty) i = (i + 1) & mask_;
      slots_[i] = h;
    }
    std::free(old);
    return true;
  }
  RukString* slots_ = nullptr;
  uint32_t mask_ = 0;
  uint32_t used_ = 0;  // live and removed slots
  uint32_t size_ = 0;  // live handles
};

// Released blocks of one size kept for reuse, up to a bound.
class BlockCache {
 public:
  BlockCache(size_t size, uint32_t limit) : size_(size), limit_(limit) {}
  void* Take() {
    if (!first_) return LowAlloc(size_);
    Free* block = first_;
    first_ = block->next;
    --count_;
    return block;
  }
  void Give(void* block) {
    if (!block) return;
    if (count_ >= limit_) {
      LowFree(block);
      return;
    }
    first_ = new (block) Free{first_};
    ++count_;
  }
  void Drain() {
    while (first_) {
      Free* next = first_->next;
      LowFree(first_);
      first_ = next;
    }
    count_ = 0;
  }

 private:
  struct Free {
    Free* next;
  };
  Free* first_ = nullptr;
  size_t size_;
  uint32_t limit_;
  uint32_t count_ = 0;
};

// Free slots are poisoned under AddressSanitizer, so a use of a deleted
// string object is reported rather than read quietly.
void MarkUnused(void* slot, size_t size) {
#ifdef RUK_STRINGS_ASAN
  ASAN_POISON_MEMORY_REGION(slot, size);
#else
  (void)slot;
  (void)size;
#endif
}
void MarkInUse(void* slot, size_t size) {
#ifdef RUK_STRINGS_ASAN
  ASAN_UNPOISON_MEMORY_REGION(slot, size);
#else
  (void)slot;
  (void)size;
#endif
}

// String objects: fixed slots in slabs of the low region. Slabs are never
// returned (the pool holds as many as the most strings any run had alive at
// once), and Restart makes the next run hand out the same slots in the same
// order: first the slots released in this run, newest first, then fresh
// slots in slab order. A handle is therefore a pure function of the run's
// creations and deletions.
class ObjectPool {
 public:
  static constexpr size_t kSlot = (sizeof(StringObject) + 15) & ~size_t(15);  // 16-byte aligned, even
  static constexpr size_t kSlabBytes = 64 * 1024;
  static constexpr uint32_t kPerSlab = kSlabBytes / kSlot;

  // No destructor: the pool lives as long as the process.
  void* Take() {
    if (free_) {
      Free* slot = free_;
      MarkInUse(slot, kSlot);
      free_ = slot->next;
      return slot;
    }
    uint32_t slab = fresh_ / kPerSlab;
    if (slab == slabCount_ && !AddSlab()) return nullptr;
    char* slot = slabs_[slab] + size_t(fresh_ % kPerSlab) * kSlot;
    ++fresh_;
    MarkInUse(slot, kSlot);
    return slot;
  }
  void Give(void* slot) {
    free_ = new (slot) Free{free_};
    MarkUnused(reinterpret_cast<char*>(slot) + sizeof(Free), kSlot - sizeof(Free));
  }
  // Every slot is unused again and the next run starts from the first.
  void Restart() {
    free_ = nullptr;
    fresh_ = 0;
    for (uint32_t i = 0; i < slabCount_; ++i) MarkUnused(slabs_[i], kSlabBytes);
  }

 private:
  struct Free {
    Free* next;
  };
  bool AddSlab() {
    if (slabCount_ == slabRoom_) {
      uint32_t room = slabRoom_ ? slabRoom_ * 2 : 16;
      auto* grown = static_cast<char**>(std::realloc(slabs_, room * sizeof(char*)));
      if (!grown) return false;
      slabs_ = grown;
      slabRoom_ = room;
    }
    auto* slab = static_cast<char*>(LowAlloc(kSlabBytes));
    if (!slab) return false;
    MarkUnused(slab, kSlabBytes);
    slabs_[slabCount_++] = slab;
    return true;
  }
  char** slabs_ = nullptr;
  uint32_t slabCount_ = 0;
  uint32_t slabRoom_ = 0;
  uint32_t fresh_ = 0;  // slots handed out at least once in this run
  Free* free_ = nullptr;
};

struct StringList {
  StringObject sentinel{nullptr, 0, 0, nullptr, &sentinel, &sentinel};
  bool prepared = false;
  HandleSet live;  // handles of every live string
  ObjectPool objects;
  BlockCache smallBuffers{kSmallBuffer, 4096};  // 1 MiB at most
  BlockCache setBuffers{kSetBuffer, 2048};      // 1 MiB at most
};

StringList gList;

char* TakeBuffer(uint32_t capacity) {
  if (capacity == kSmallBuffer) return static_cast<char*>(gList.smallBuffers.Take());
  if (capacity == kSetBuffer) return static_cast<char*>(gList.setBuffers.Take());
  return static_cast<char*>(LowAlloc(capacity));
}
void GiveBuffer(char* buffer, uint32_t capacity) {
  if (capacity == kSmallBuffer) gList.smallBuffers.Give(buffer);
  else if (capacity == kSetBuffer) gList.setBuffers.Give(buffer);
  else LowFree(buffer);
}

// The last handle found live: a plug-in reading a string asks for its
// buffer and then its length. Cleared when that string goes.
RukString gLastResolved = 0;

StringObject* Resolve(RukString s) {
  if (s == 0 || (s & 1)) return nullptr;
  if (s != gLastResolved) {
    if (!gList.live.Contains(s)) return nullptr;
    gLastResolved = s;
  }
  return reinterpret_cast<StringObject*>(static_cast<uintptr_t>(s));
}

void Unlink(StringObject* o) {
  if (o->next && o->previous) {
    o->previous->next = o->next;
    o->next->previous = o->previous;
  }
}

void Destroy(StringObject* o) {
  if (gLastResolved == static_cast<RukString>(reinterpret_cast<uintptr_t>(o))) gLastResolved = 0;
  GiveBuffer(o->buffer, o->capacity);
  Unlink(o);
  o->tag = nullptr;
  gList.objects.Give(o);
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
  gList.live.Clear();
  gList.prepared = true;
}

RukString StrCreate() {
  if (!gList.prepared) PrepareStringList();
  auto* o = static_cast<StringObject*>(gList.objects.Take());
  if (!o) return 0;
  RukString handle = static_cast<RukString>(reinterpret_cast<uintptr_t>(o));
  if (!gList.live.Insert(handle)) {
    gList.objects.Give(o);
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
  gList.live.Erase(s);
  Destroy(o);
}

RukWord StrAppend(RukString s, const char* bytes, uint32_t n) {
  StringObject* o = Resolve(s);
  if (!o) return RUK_OK;
  uint64_t needed = uint64_t(o->length) + n;
  char* old = nullptr;
  uint32_t oldCapacity = 0;
  if (o->capacity < needed + 1) {
    uint32_t capacity = CapacityAbove(needed);
    if (capacity == 0) return RUK_NO_MEMORY;
    uint64_t doubled = uint64_t(o->capacity) * 2;
    if (doubled > capacity && doubled <= kMaxCapacity) capacity = static_cast<uint32_t>(doubled);
    char* fresh = TakeBuffer(capacity);
    if (!fresh) return RUK_NO_MEMORY;
    if (capacity >= kPopulateFrom) LowPopulate(fresh, std::min<uint64_t>(capacity, needed + kPopulateAhead));
    if (o->length > 0) std::memcpy(fresh, o->buffer, o->length);
    old = o->buffer;
    oldCapacity = o->capacity;
    o->buffer = fresh;
    o->capacity = capacity;
  } else if (o->capacity >= kPopulateFrom && o->length / kPopulateAhead != needed / kPopulateAhead) {
    // A long string's appends reach the next stretch of its buffer.
    const uint64_t from = needed / kPopulateAhead * kPopulateAhead;
    LowPopulate(o->buffer + from, std::min<uint64_t>(o->capacity - from, kPopulateAhead * 2));
  }
  // The bytes may lie in the old buffer (a string appended to itself): it is
  // freed only after the copy.
  if (n > 0) std::memmove(o->buffer + o->length, bytes, n);
  GiveBuffer(old, oldCapacity);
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
  uint32_t oldCapacity = 0;
  if (o->capacity < uint64_t(n) + 1 || o->capacity > target) {
    char* fresh = TakeBuffer(static_cast<uint32_t>(target));
    if (!fresh) return RUK_NO_MEMORY;
    if (n > 0) std::memcpy(fresh, bytes, n);
    old = o->buffer;
    oldCapacity = o->capacity;
    o->buffer = fresh;
    o->capacity = static_cast<uint32_t>(target);
  } else if (n > 0) {
    std::memmove(o->buffer, bytes, n);
  }
  GiveBuffer(old, oldCapacity);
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
  gList.live.Clear();
  gLastResolved = 0;
  gList.objects.Restart();
  gList.smallBuffers.Drain();
  gList.setBuffers.Drain();
  gList.prepared = false;
}

uint32_t LiveStringCount() { return gList.live.Size(); }

}  // namespace ruk
