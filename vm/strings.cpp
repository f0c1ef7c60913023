// String objects: host-owned byte strings held by programs and plug-ins as
// one-word handles (the object's address, below 4 GiB).
//
// Every handle is checked before use, so a zero, odd, stale or forged
// handle is simply "no string": writes do nothing, the length is 0 and the
// buffer null.
//
// Objects are fixed 32-byte slots in 64 KiB slabs of the low region, each
// slab aligned to its size. The check needs no table of handles: a handle
// is a live string when it is a slot boundary (a multiple of 32) inside a
// slab (one bit per 64 KiB of the low 4 GiB) and the slot's first word is
// the string tag. Slabs are zero-filled when made and a slot loses the tag
// when its string is deleted, so only live strings carry it, and no bytes a
// program wrote can pass for an object: a slab never held anything else.
//
// The pool keeps its slabs for the whole process and starts afresh with
// every run, so a handle depends only on the run's own sequence of
// creations and deletions: the same program gets the same handles whichever
// tier runs it, or however often it runs in one process. Released 256- and
// 512-byte buffers, the sizes nearly every temporary has, are kept in small
// free lists for the next string. Strings belong to the machine thread, so
// none of this takes a lock.
//
// Growth is geometric: an append that needs more room at least doubles the
// capacity, so a long run of appends stays linear. Capacity is still 0 or a
// multiple of 256 and always above the length; StrSet keeps its exact size
// rule and so still shrinks a buffer far larger than needed.
//
// A short string (at most 15 bytes) keeps its bytes in its own slot, where
// the buffer pointer would be, and has no buffer of its own: making,
// copying, reading and deleting the temporaries a program passes to
// plug-ins then touches one slot and no free list. Its capacity is still
// the one the rules give (256, 512, ...) and is what StrCapacity reports;
// the first StrBuffer, the only way to write into a string in place, gives
// it a real buffer of that capacity, so a writer may still use all of it.
#include <algorithm>
#include <cstddef>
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

#include "vm/internal.h"
#include "vm/low_memory.h"
#include "vm/vm.h"

namespace ruk {

static const char kStringTag[] = "hString";

struct StringObject {
  const char* tag;  // kStringTag while the string lives
  // The capacity the rules give (a multiple of 256), plus kInlineBit while
  // the bytes are kept in `text` rather than in a buffer.
  uint32_t capacity;
  uint32_t length;
  union {
    char* buffer;  // null until the first write
    char text[16];
  };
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

// Which 64 KiB pieces of the low 4 GiB are slabs of string objects: one
// bit each. No destructor: it lives as long as the process.
class SlabMap {
 public:
  static constexpr unsigned kShift = 16;
  bool Holds(RukString h) const {
    const uint32_t piece = h >> kShift;
    return (bits_[piece >> 6] >> (piece & 63)) & 1;
  }
  const uint64_t* Bits() const { return bits_; }
  void Add(const void* slab) {
    const uint32_t piece = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(slab) >> kShift);
    bits_[piece >> 6] |= uint64_t(1) << (piece & 63);
  }

 private:
  uint64_t bits_[(uint64_t(1) << (32 - kShift)) / 64] = {};
};

// Released blocks of one size kept for reuse, up to a bound.
class BlockCache {
 public:
  BlockCache(size_t size, uint32_t limit) : size_(size), limit_(limit) {}
  void* Take() {
    if (__builtin_expect(!first_, 0)) return LowAlloc(size_);
    Free* block = first_;
    first_ = block->next;
    --count_;
    return block;
  }
  void Give(void* block) {
    if (!block) return;
    if (__builtin_expect(count_ >= limit_, 0)) {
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
//
// Under AddressSanitizer everything but a slot's first word is poisoned
// while the slot is unused: the handle check reads that word of any slot.
class ObjectPool {
 public:
  static constexpr size_t kSlot = 32;
  static constexpr size_t kSlabBytes = size_t(1) << SlabMap::kShift;
  static constexpr uint32_t kPerSlab = kSlabBytes / kSlot;
  static constexpr size_t kPieceBytes = 16 * 1024;
  static constexpr uint32_t kPerPiece = kPieceBytes / kSlot;
  static_assert(kSlabBytes % kPieceBytes == 0);
  static_assert(sizeof(StringObject) <= kSlot);

  // No destructor: the pool lives as long as the process.
  void* Take() {
    if (void* slot = TakeFreed(); __builtin_expect(slot != nullptr, 1)) return slot;
    return TakeFresh();
  }
  // The newest freed slot; null when none is (Take then gives a fresh one).
  void* TakeFreed() {
    Free* slot = free_;
    if (!slot) return nullptr;
    MarkTaken(slot);
    free_ = slot->next;
    return slot;
  }
  // Where the slot the next Take gives when it reuses a freed one is kept
  // (null when it would take a fresh slot), for native code, which reads it
  // and gives slots back as Give does (see StringPoolLayout).
  void** NextFreedWord() { return reinterpret_cast<void**>(&free_); }
  static void MarkGiven(void* slot) {
    MarkUnused(reinterpret_cast<char*>(slot) + sizeof(Free), kSlot - sizeof(Free));
  }
  static void MarkTaken(void* slot) { MarkInUse(slot, kSlot); }
  // A slot never handed out in this run (out of line: the common case
  // reuses a freed one).
  [[gnu::noinline]] void* TakeFresh() {
    uint32_t slab = fresh_ / kPerSlab;
    if (slab == slabCount_ && !AddSlab()) return nullptr;
    char* slot = slabs_[slab] + size_t(fresh_ % kPerSlab) * kSlot;
    // A slab's pages are made present a piece at a time as its slots are
    // first handed out: one call for several pages, and a program that
    // makes a few strings pays for one piece rather than the whole slab.
    if (fresh_ % kPerPiece == 0) LowPopulate(slot, kPieceBytes);
    ++fresh_;
    MarkTaken(slot);
    return slot;
  }
  void Give(void* slot) {
    free_ = new (slot) Free{free_};
    MarkGiven(slot);
  }
  // Every slot is unused again and the next run starts from the first. The
  // caller has deleted every string, so no slot carries the tag.
  void Restart() {
    free_ = nullptr;
    fresh_ = 0;
    for (uint32_t i = 0; i < slabCount_; ++i) MarkSlabUnused(slabs_[i]);
  }
  // Calls fn(void* slot) for every slot handed out in this run.
  template <class Fn>
  void ForEachHandedOut(Fn&& fn) {
    for (uint32_t i = 0; i < fresh_; ++i) fn(slabs_[i / kPerSlab] + size_t(i % kPerSlab) * kSlot);
  }
  const SlabMap& Slabs() const { return map_; }

 private:
  struct Free {
    Free* next;
  };
  static_assert(sizeof(Free) == sizeof(const char*));
  static void MarkSlabUnused(char* slab) {
    for (uint32_t i = 0; i < kPerSlab; ++i) MarkUnused(slab + size_t(i) * kSlot + sizeof(Free), kSlot - sizeof(Free));
  }
  bool AddSlab() {
    if (slabCount_ == slabRoom_) {
      uint32_t room = slabRoom_ ? slabRoom_ * 2 : 16;
      auto* grown = static_cast<char**>(std::realloc(slabs_, room * sizeof(char*)));
      if (!grown) return false;
      slabs_ = grown;
      slabRoom_ = room;
    }
    auto* slab = static_cast<char*>(LowAllocZeroed(kSlabBytes, kSlabBytes));
    if (!slab) return false;
    MarkSlabUnused(slab);
    slabs_[slabCount_++] = slab;
    map_.Add(slab);
    return true;
  }
  char** slabs_ = nullptr;
  uint32_t slabCount_ = 0;
  uint32_t slabRoom_ = 0;
  uint32_t fresh_ = 0;  // slots handed out at least once in this run
  Free* free_ = nullptr;
  SlabMap map_;
};

struct StringList {
  bool prepared = false;
  uint32_t live = 0;  // strings alive
  ObjectPool objects;
  BlockCache smallBuffers{kSmallBuffer, 4096};  // 1 MiB at most
  BlockCache setBuffers{kSetBuffer, 2048};      // 1 MiB at most
};

StringList gList;

inline char* TakeBuffer(uint32_t capacity) {
  if (capacity == kSetBuffer) return static_cast<char*>(gList.setBuffers.Take());
  if (capacity == kSmallBuffer) return static_cast<char*>(gList.smallBuffers.Take());
  return static_cast<char*>(LowAlloc(capacity));
}
inline void GiveBuffer(char* buffer, uint32_t capacity) {
  if (capacity == kSetBuffer) gList.setBuffers.Give(buffer);
  else if (capacity == kSmallBuffer) gList.smallBuffers.Give(buffer);
  else LowFree(buffer);
}

// Moves n bytes (sizeof(Word) <= n <= 2 * sizeof(Word)) as their first and
// last Word, both loaded before either is stored.
template <typename Word>
inline void MoveEnds(char* to, const char* from, uint32_t n) {
  Word a, b;
  std::memcpy(&a, from, sizeof(Word));
  std::memcpy(&b, from + n - sizeof(Word), sizeof(Word));
  std::memcpy(to, &a, sizeof(Word));
  std::memcpy(to + n - sizeof(Word), &b, sizeof(Word));
}

// memmove of at most 16 bytes without a library call: every byte is
// loaded before any is stored, so the ranges may overlap.
inline void MoveFew(char* to, const char* from, uint32_t n) {
  if (n >= 8) {
    MoveEnds<uint64_t>(to, from, n);
  } else if (n >= 4) {
    MoveEnds<uint32_t>(to, from, n);
  } else if (n > 0) {
    const char a = from[0], b = from[n / 2], c = from[n - 1];
    to[0] = a;
    to[n / 2] = b;
    to[n - 1] = c;
  }
}

// memmove for the few bytes most strings have, without a library call.
inline void MoveBytes(char* to, const char* from, uint32_t n) {
  if (n > 16) std::memmove(to, from, n);
  else MoveFew(to, from, n);
}

StringObject* Resolve(RukString s) {
  // No slab lies at address 0, so the slab test answers for handle 0 too.
  if ((s & (ObjectPool::kSlot - 1)) != 0 || !gList.objects.Slabs().Holds(s)) return nullptr;
  auto* o = reinterpret_cast<StringObject*>(static_cast<uintptr_t>(s));
  return o->tag == kStringTag ? o : nullptr;
}

// Capacities are multiples of 256, so bit 0 is free to mark a string whose
// bytes are kept in its slot.
constexpr uint32_t kInlineBit = 1;
// Bytes a slot keeps: the text and its terminating zero.
constexpr uint32_t kInlineRoom = sizeof(StringObject::text);
static_assert(sizeof(StringObject) == ObjectPool::kSlot);

inline bool IsInline(const StringObject* o) { return (o->capacity & kInlineBit) != 0; }
inline uint32_t CapacityOf(const StringObject* o) { return o->capacity & ~kInlineBit; }
// The bytes for reading: the slot's text, the buffer, or null while the
// string was never written.
inline char* BytesOf(StringObject* o) { return IsInline(o) ? o->text : o->buffer; }

// Keeps the n bytes (n < kInlineRoom; they may lie in the string itself)
// in the slot, with the given capacity. MoveBytes loads every byte before
// it stores one, and a buffer the string had is given back after the copy.
void KeepInline(StringObject* o, const char* bytes, uint32_t n, uint32_t capacity) {
  char* const old = IsInline(o) ? nullptr : o->buffer;
  const uint32_t oldCapacity = CapacityOf(o);
  MoveBytes(o->text, bytes, n);
  o->text[n] = '\0';
  o->length = n;
  o->capacity = capacity | kInlineBit;
  if (old) GiveBuffer(old, oldCapacity);
}

// Moves a string kept in its slot into a buffer of its capacity, so that a
// writer may use all of it. False when memory is short (nothing changes).
bool GiveBufferOfItsOwn(StringObject* o) {
  const uint32_t capacity = CapacityOf(o);
  char* fresh = TakeBuffer(capacity);
  if (!fresh) return false;
  std::memcpy(fresh, o->text, o->length + 1);
  o->buffer = fresh;
  o->capacity = capacity;
  return true;
}

void ReleaseSlot(StringObject* o) {
  o->tag = nullptr;
  gList.objects.Give(o);
  --gList.live;
}

// Out of line, so that deleting a string without a buffer calls nothing.
[[gnu::noinline]] void DestroyWithBuffer(StringObject* o) {
  GiveBuffer(o->buffer, o->capacity);
  ReleaseSlot(o);
}

void Destroy(StringObject* o) {
  if (!IsInline(o) && o->capacity != 0) return DestroyWithBuffer(o);
  ReleaseSlot(o);
}

// The smallest multiple of 256 above `needed`; 0 when it does not fit.
uint32_t CapacityAbove(uint64_t needed) {
  uint64_t c = (needed + kGrain) & ~uint64_t(kGrain - 1);
  return c > kMaxCapacity ? 0 : static_cast<uint32_t>(c);
}

}  // namespace

void PrepareStringList() {
  if (gList.prepared) return;
  gList.live = 0;
  gList.prepared = true;
}

namespace {

// Makes the slot a new, empty string's object.
inline StringObject* StartObject(void* slot) {
  auto* o = static_cast<StringObject*>(slot);
  o->tag = kStringTag;
  o->capacity = o->length = 0;
  o->buffer = nullptr;
  ++gList.live;
  return o;
}

// A new, empty string's object; null when memory is short.
inline StringObject* NewObject() {
  if (__builtin_expect(!gList.prepared, 0)) PrepareStringList();
  void* slot = gList.objects.Take();
  return slot ? StartObject(slot) : nullptr;
}

// NewObject when it needs no call: the list is prepared and a freed slot
// is at hand (the same slot NewObject would take). Null otherwise.
inline StringObject* NewObjectInFreedSlot() {
  if (__builtin_expect(!gList.prepared, 0)) return nullptr;
  void* slot = gList.objects.TakeFreed();
  return slot ? StartObject(slot) : nullptr;
}

inline RukString HandleOf(const StringObject* o) {
  return static_cast<RukString>(reinterpret_cast<uintptr_t>(o));
}

}  // namespace

RukString StrCreate() {
  StringObject* o = NewObject();
  return o ? HandleOf(o) : 0;
}

void StrDelete(RukString s) {
  if (StringObject* o = Resolve(s)) Destroy(o);
}

namespace {

// Whether a string's bytes are (or may be) kept in its slot: it keeps them
// there already, or it was never written (capacity 0, no buffer).
inline bool InSlot(const StringObject* o) { return IsInline(o) || o->capacity == 0; }

// The capacity an append of n bytes gives: the old one when it has room,
// else at least double it. 0 when it cannot be had.
inline uint32_t CapacityForAppend(uint32_t capacity, uint64_t needed) {
  if (capacity >= needed + 1) return capacity;
  uint32_t grown = CapacityAbove(needed);
  if (grown == 0) return 0;
  uint64_t doubled = uint64_t(capacity) * 2;
  if (doubled > grown && doubled <= kMaxCapacity) grown = static_cast<uint32_t>(doubled);
  return grown;
}

// An append the slot cannot take: into the buffer, moving to a bigger one
// (or from the slot to a first one) when needed.
[[gnu::noinline]] RukWord AppendToBuffer(StringObject* o, const char* bytes, uint32_t n) {
  const uint64_t needed = uint64_t(o->length) + n;
  const uint32_t oldCapacity = CapacityOf(o);
  const uint32_t capacity = CapacityForAppend(oldCapacity, needed);
  if (capacity == 0) return RUK_NO_MEMORY;
  const bool inSlot = InSlot(o);
  char* old = nullptr;
  if (!inSlot && capacity != oldCapacity && oldCapacity >= kPopulateFrom && LowGrowInPlace(o->buffer, capacity)) {
    // A long string usually ends the memory in use, so its buffer grows
    // where it lies: nothing is copied.
    o->capacity = capacity;
    LowPopulate(o->buffer + o->length, std::min<uint64_t>(capacity - o->length, n + kPopulateAhead));
    MoveBytes(o->buffer + o->length, bytes, n);
  } else if (inSlot || capacity != oldCapacity) {
    char* fresh = TakeBuffer(capacity);
    if (!fresh) return RUK_NO_MEMORY;
    if (capacity >= kPopulateFrom) LowPopulate(fresh, std::min<uint64_t>(capacity, needed + kPopulateAhead));
    MoveBytes(fresh, BytesOf(o), o->length);
    // The bytes may lie in the old buffer or the slot (a string appended
    // to itself): the old place is given up only after the copy.
    MoveBytes(fresh + o->length, bytes, n);
    if (!inSlot) old = o->buffer;
    o->buffer = fresh;
    o->capacity = capacity;
  } else {
    if (capacity >= kPopulateFrom && o->length / kPopulateAhead != needed / kPopulateAhead) {
      // A long string's appends reach the next stretch of its buffer.
      const uint64_t from = needed / kPopulateAhead * kPopulateAhead;
      LowPopulate(o->buffer + from, std::min<uint64_t>(capacity - from, kPopulateAhead * 2));
    }
    MoveBytes(o->buffer + o->length, bytes, n);
  }
  if (old) GiveBuffer(old, oldCapacity);
  o->length = static_cast<uint32_t>(needed);
  o->buffer[o->length] = '\0';
  return RUK_OK;
}

// The capacity StrSet gives for n bytes: n rounded up to a multiple of 256,
// plus 256 (the target), unless the old capacity lies between n + 1 and
// the target: a buffer far larger than needed shrinks.
inline uint64_t SetTarget(uint32_t n) { return ((uint64_t(n) + kGrain - 1) & ~uint64_t(kGrain - 1)) + kGrain; }
inline uint32_t CapacityForSet(uint32_t capacity, uint32_t n, uint64_t target) {
  return capacity < uint64_t(n) + 1 || capacity > target ? static_cast<uint32_t>(target) : capacity;
}

// A set the slot does not take: a longer text, or a string whose buffer
// is kept or replaced.
[[gnu::noinline]] RukWord SetInBuffer(StringObject* o, const char* bytes, uint32_t n) {
  const uint64_t target = SetTarget(n);
  if (target > kMaxCapacity) return RUK_NO_MEMORY;
  const uint32_t oldCapacity = CapacityOf(o);
  const uint32_t capacity = CapacityForSet(oldCapacity, n, target);
  const bool inSlot = InSlot(o);
  const bool moves = inSlot || capacity != oldCapacity;
  // A short text goes into the slot unless the string keeps its buffer.
  if (n < kInlineRoom && moves) {
    KeepInline(o, bytes, n, capacity);
    return RUK_OK;
  }
  if (moves) {
    char* fresh = TakeBuffer(capacity);
    if (!fresh) return RUK_NO_MEMORY;
    // A long copy (the copy of a built string a program passes on) gets its
    // pages made present in one call rather than one fault each.
    if (capacity >= kPopulateFrom) LowPopulate(fresh, uint64_t(n) + 1);
    MoveBytes(fresh, bytes, n);
    if (!inSlot) GiveBuffer(o->buffer, oldCapacity);
    o->buffer = fresh;
    o->capacity = capacity;
  } else {
    MoveBytes(o->buffer, bytes, n);
  }
  o->length = n;
  o->buffer[n] = '\0';
  return RUK_OK;
}

}  // namespace

namespace {

// An append that stays in the string's slot (`needed`, its new length,
// is below kInlineRoom). The appended bytes may be the string's own:
// MoveFew loads every byte before it stores one. The capacity is at most
// 512 here, never short.
inline void AppendInSlot(StringObject* o, const char* bytes, uint32_t n, uint32_t needed) {
  MoveFew(o->text + o->length, bytes, n);
  o->text[needed] = '\0';
  o->length = needed;
  o->capacity = CapacityForAppend(CapacityOf(o), needed) | kInlineBit;
}

inline RukWord AppendBytes(StringObject* o, const char* bytes, uint32_t n) {
  const uint64_t needed = uint64_t(o->length) + n;
  if (!InSlot(o) || needed >= kInlineRoom) return AppendToBuffer(o, bytes, n);
  AppendInSlot(o, bytes, n, static_cast<uint32_t>(needed));
  return RUK_OK;
}

[[gnu::noinline]] RukWord AppendAndDestroy(StringObject* o, StringObject* t) {
  const RukWord result = o ? AppendBytes(o, BytesOf(t), t->length) : RUK_OK;
  Destroy(t);  // after the append: dst may be src itself
  return result;
}

}  // namespace

RukWord StrAppend(RukString s, const char* bytes, uint32_t n) {
  StringObject* o = Resolve(s);
  return o ? AppendBytes(o, bytes, n) : RUK_OK;
}

namespace {

// A set of n < kInlineRoom bytes into a string whose bytes stay in its slot.
// `fresh` here and below: the string was just made (in its slot, capacity
// 0), which the compiler then folds.
inline void SetInSlot(StringObject* o, const char* bytes, uint32_t n, bool fresh) {
  MoveFew(o->text, bytes, n);
  o->text[n] = '\0';
  o->length = n;
  o->capacity = CapacityForSet(fresh ? 0 : CapacityOf(o), n, SetTarget(n)) | kInlineBit;
}
// StrSet's and StrCopy's work on a resolved string.
inline RukWord SetBytes(StringObject* o, const char* bytes, uint32_t n, bool fresh = false) {
  if (!(fresh || InSlot(o)) || n >= kInlineRoom) return SetInBuffer(o, bytes, n);
  SetInSlot(o, bytes, n, fresh);
  return RUK_OK;
}
// From slot to slot (the copy a program makes to pass a short string): the
// whole text area, terminator included, in one move.
inline void CopyInSlot(StringObject* o, const StringObject* t, bool fresh) {
  const uint32_t n = t->length;
  std::memcpy(o->text, t->text, kInlineRoom);
  o->length = n;
  o->capacity = CapacityForSet(fresh ? 0 : CapacityOf(o), n, SetTarget(n)) | kInlineBit;
}
inline RukWord CopyFrom(StringObject* o, StringObject* t, bool fresh = false) {
  if (IsInline(t) && (fresh || InSlot(o))) {
    CopyInSlot(o, t, fresh);
    return RUK_OK;
  }
  return SetInBuffer(o, BytesOf(t), t->length);
}

[[gnu::noinline]] RukWord CreateFrom(const char* bytes, uint32_t n, RukString* made) {
  StringObject* o = NewObject();
  *made = o ? HandleOf(o) : 0;
  return o ? SetBytes(o, bytes, n, true) : RUK_OK;
}

[[gnu::noinline]] RukWord CreateCopy(StringObject* t, RukString* made) {
  StringObject* o = NewObject();
  *made = o ? HandleOf(o) : 0;
  return o && t ? CopyFrom(o, t, true) : RUK_OK;
}

}  // namespace

RukWord StrSet(RukString s, const char* bytes, uint32_t n) {
  StringObject* o = Resolve(s);
  return o ? SetBytes(o, bytes, n) : RUK_OK;
}

RukWord StrAppendStr(RukString dst, RukString src) {
  StringObject* t = Resolve(src);
  if (!t) return RUK_OK;
  return StrAppend(dst, BytesOf(t), t->length);
}

RukWord StrAppendStrAndDelete(RukString dst, RukString src) {
  StringObject* t = Resolve(src);
  if (!t) return RUK_OK;
  StringObject* o = Resolve(dst);
  // Two different strings in their slots whose join fits the slot (a short
  // piece added to a short string): a path that calls nothing, so it saves
  // no registers.
  if (o && o != t && IsInline(t) && InSlot(o) && uint64_t(o->length) + t->length < kInlineRoom) {
    AppendInSlot(o, t->text, t->length, o->length + t->length);
    ReleaseSlot(t);
    return RUK_OK;
  }
  return AppendAndDestroy(o, t);
}

RukWord StrCopy(RukString dst, RukString src) {
  StringObject* t = Resolve(src);
  if (!t || src == dst) return RUK_OK;
  StringObject* o = Resolve(dst);
  return o ? CopyFrom(o, t) : RUK_OK;
}

// The usual cases (a few bytes, a short string's copy, a freed slot at
// hand) take paths that call nothing; the rest is the same work out of line.
RukWord StrCreateFrom(const char* bytes, uint32_t n, RukString* made) {
  if (n < kInlineRoom) {
    if (StringObject* o = NewObjectInFreedSlot()) {
      *made = HandleOf(o);
      SetInSlot(o, bytes, n, true);
      return RUK_OK;
    }
  }
  return CreateFrom(bytes, n, made);
}

RukWord StrCreateCopy(RukString src, RukString* made) {
  // The source is resolved before the new string exists: a stale handle
  // that names the slot about to be reused is no string either way.
  StringObject* t = Resolve(src);
  if (t && IsInline(t)) {
    if (StringObject* o = NewObjectInFreedSlot()) {
      *made = HandleOf(o);
      CopyInSlot(o, t, true);
      return RUK_OK;
    }
  }
  return CreateCopy(t, made);
}

namespace internal {

// The tests of Resolve and IsInline and the work of ReleaseSlot and of
// StrCreateFrom's short path, for native code to repeat.
StringPoolLayout StringPoolForNativeCode() {
  static_assert(SlabMap::kShift == 16 && ObjectPool::kSlot == 32 && kInlineBit < 256);
  static_assert(offsetof(StringObject, tag) == 0);
#ifdef RUK_STRINGS_ASAN
  void (*afterRelease)(void*) = &ObjectPool::MarkGiven;
  void (*beforeTake)(void*) = &ObjectPool::MarkTaken;
#else
  void (*afterRelease)(void*) = nullptr;
  void (*beforeTake)(void*) = nullptr;
#endif
  return {gList.objects.Slabs().Bits(),
          gList.objects.NextFreedWord(),
          &gList.live,
          afterRelease,
          beforeTake,
          kStringTag,
          ObjectPool::kSlot,
          offsetof(StringObject, capacity),
          offsetof(StringObject, length),
          offsetof(StringObject, text),
          kInlineBit};
}

uint32_t ShortTextCapacity(uint32_t n) { return CapacityForSet(0, n, SetTarget(n)) | kInlineBit; }

}  // namespace internal

uint32_t StrLength(RukString s) {
  StringObject* o = Resolve(s);
  return o ? o->length : 0;
}

// The only way to write into a string in place: a string kept in its slot
// gets a buffer of its full capacity first. Null when memory is short.
char* StrBuffer(RukString s) {
  StringObject* o = Resolve(s);
  if (!o) return nullptr;
  if (IsInline(o) && !GiveBufferOfItsOwn(o)) return nullptr;
  return o->buffer;
}

const char* StrView(RukString s, uint32_t* length) {
  StringObject* o = Resolve(s);
  *length = o ? o->length : 0;
  return o ? BytesOf(o) : nullptr;
}

uint32_t StrCapacity(RukString s) {
  StringObject* o = Resolve(s);
  return o ? CapacityOf(o) : 0;
}

bool IsLiveString(RukString s) { return Resolve(s) != nullptr; }

void ReleaseAllStrings() {
  if (!gList.prepared) return;
  gList.objects.ForEachHandedOut([](void* slot) {
    auto* o = static_cast<StringObject*>(slot);
    if (o->tag == kStringTag) Destroy(o);
  });
  gList.objects.Restart();
  gList.smallBuffers.Drain();
  gList.setBuffers.Drain();
  gList.live = 0;
  gList.prepared = false;
}

uint32_t LiveStringCount() { return gList.live; }

}  // namespace ruk
