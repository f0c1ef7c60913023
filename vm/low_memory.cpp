// The low region and its allocator.
//
// The region is one private anonymous mapping reserved without commitment
// (MAP_NORESERVE), so only the pages actually used count. It is placed just
// below 4 GiB when that range is free; otherwise (for instance under
// AddressSanitizer, whose shadow covers that range) MAP_32BIT gives a region
// in the second gigabyte.
//
// Blocks come in two kinds:
//  - small ones (up to kSmallMax bytes) in 32 size classes, four to each
//    doubling, carved from runs: 64 KiB pieces of the region, aligned to
//    64 KiB, each holding blocks of one class. A side table, one entry per
//    64 KiB of the region, says which class a run holds, how many of its
//    blocks are out and where its list of returned blocks starts. A run
//    whose blocks have all come back goes back to the large blocks unless
//    it is its class's last run with room, so memory moves between classes.
//    Each thread keeps a few blocks of each class, so taking and returning
//    a small block (a string buffer, a table's key) takes no lock.
//  - large ones, in whole pages anywhere in the region: a first fit among
//    the returned extents (kept by size and by address, so neighbours merge)
//    or fresh address space at the region's frontier. A returned large
//    block of 64 KiB or more gives its pages back to the system.
//
// The region never gives address space back, and nothing of it is set up
// until the first block is asked for: an allocator that builds large tables
// at its start (a general-purpose one does) costs a short program more page
// faults than all its own work.
#include "vm/low_memory.h"

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>

namespace ruk {
namespace {

constexpr uintptr_t kFourGiB = uintptr_t(1) << 32;
constexpr size_t kPage = 4096;
constexpr unsigned kRunShift = 16;
constexpr size_t kRunBytes = size_t(1) << kRunShift;
constexpr size_t kSmallMax = 8192;
constexpr unsigned kClasses = 32;
constexpr size_t kPurgeFrom = 64 * 1024;

// Class sizes: 16 to 128 in steps of 16, then four steps to each doubling
// up to kSmallMax. Every size is a multiple of 16, so every block in a run
// (which starts 64 KiB-aligned) is 16-byte aligned.
constexpr std::array<uint32_t, kClasses> MakeClassSizes() {
  std::array<uint32_t, kClasses> sizes{};
  for (unsigned c = 0; c < 8; ++c) sizes[c] = 16 * (c + 1);
  for (unsigned c = 8; c < kClasses; ++c) {
    const unsigned group = (c - 8) / 4, step = (c - 8) % 4;
    sizes[c] = (5 + step) << (group + 5);
  }
  return sizes;
}
constexpr std::array<uint32_t, kClasses> kClassSize = MakeClassSizes();
static_assert(kClassSize[kClasses - 1] == kSmallMax);

inline unsigned ClassOf(size_t size) {
  if (size <= 128) return size == 0 ? 0 : static_cast<unsigned>((size - 1) >> 4);
  const size_t s = size - 1;
  const unsigned lg = 63 - static_cast<unsigned>(__builtin_clzll(s));
  return 8 + (lg - 7) * 4 + static_cast<unsigned>((s >> (lg - 2)) - 4);
}

// A run's entry in the side table. `kind` is 0 for a piece of the region
// that is no run, else 1 + the class; it is read without the lock when a
// block comes back, so it is atomic (it only changes while none of the
// run's blocks is out).
struct Run {
  std::atomic<uint8_t> kind;
  uint16_t carved;    // blocks handed out from the run's start so far
  uint16_t live;      // blocks out (in use or kept by a thread)
  uint16_t firstFree; // 1 + index of the first returned block, 0 for none
  uint32_t next;      // 1 + index of the next run of the class with room
  uint32_t prev;
};
static_assert(sizeof(Run) == 16);

struct SmallClass {
  uint32_t withRoom = 0;  // 1 + index of the first run with a block to give
};

struct LowRegion {
  uintptr_t begin = 0;
  uintptr_t end = 0;
  uintptr_t frontier = 0;  // first address never handed out
  std::mutex mutex;
  Run* runs = nullptr;     // the side table, one entry per 64 KiB
  uintptr_t firstRun = 0;  // begin >> kRunShift
  SmallClass classes[kClasses];
  std::map<uintptr_t, size_t> freeAt;                   // returned extents by address
  std::set<std::pair<size_t, uintptr_t>> freeBySize;    // the same, by size
  std::unordered_map<uintptr_t, size_t> largeBlocks;    // large blocks out, and their sizes
};

LowRegion& Region() {
  static LowRegion* region = new LowRegion;  // lives as long as the process
  return *region;
}

bool TryMap(uintptr_t hint, size_t size, int extraFlags, LowRegion& r) {
  void* p = mmap(reinterpret_cast<void*>(hint), size, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | extraFlags, -1, 0);
  if (p == MAP_FAILED) return false;
  uintptr_t a = reinterpret_cast<uintptr_t>(p);
  if (a == 0 || a + size > kFourGiB) {
    munmap(p, size);
    return false;
  }
  r.begin = r.frontier = a;
  r.end = a + size;
  return true;
}

bool ReserveRegion(LowRegion& r) {
  // Just below 4 GiB: free in an ordinary process (the executable and the
  // libraries sit far higher).
  for (size_t gib : {3, 2, 1})
    if (TryMap(kFourGiB - gib * (size_t(1) << 30), gib * (size_t(1) << 30), MAP_FIXED_NOREPLACE, r))
      return true;
  // The second gigabyte, wherever the kernel finds room in it.
  for (size_t mib = 1024; mib >= 64; mib /= 2)
    if (TryMap(0, mib << 20, MAP_32BIT, r)) return true;
  return false;
}

bool SetUpRegion() {
  LowRegion& r = Region();
  if (!ReserveRegion(r)) return false;
  r.firstRun = r.begin >> kRunShift;
  const size_t entries = ((r.end - 1) >> kRunShift) - r.firstRun + 1;
  // Zero pages until used: only the entries of runs in use cost memory.
  void* table = mmap(nullptr, entries * sizeof(Run), PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (table == MAP_FAILED) return false;
  r.runs = static_cast<Run*>(table);
  return true;
}

bool RegionReady() {
  static const bool ready = SetUpRegion();
  return ready;
}

inline Run& RunOf(const LowRegion& r, uintptr_t address) { return r.runs[(address >> kRunShift) - r.firstRun]; }
inline uint32_t RunIndex(const LowRegion& r, const Run& run) { return static_cast<uint32_t>(&run - r.runs); }
inline char* RunStart(const LowRegion& r, uint32_t index) {
  return reinterpret_cast<char*>((r.firstRun + index) << kRunShift);
}

// ---- Large blocks (the lock is held) ----

void AddFreeExtent(LowRegion& r, uintptr_t at, size_t size) {
  r.freeAt.emplace(at, size);
  r.freeBySize.emplace(size, at);
}

void RemoveFreeExtent(LowRegion& r, std::map<uintptr_t, size_t>::iterator it) {
  r.freeBySize.erase({it->second, it->first});
  r.freeAt.erase(it);
}

// Returns [at, at + size) to the free extents, merged with its neighbours;
// an extent that reaches the frontier moves the frontier back instead.
void ReturnExtent(LowRegion& r, uintptr_t at, size_t size) {
  auto after = r.freeAt.find(at + size);
  if (after != r.freeAt.end()) {
    size += after->second;
    RemoveFreeExtent(r, after);
  }
  auto before = r.freeAt.lower_bound(at);
  if (before != r.freeAt.begin()) {
    --before;
    if (before->first + before->second == at) {
      at = before->first;
      size += before->second;
      RemoveFreeExtent(r, before);
    }
  }
  if (at + size == r.frontier) {
    r.frontier = at;
    return;
  }
  AddFreeExtent(r, at, size);
}

// Takes [at, at + size) out of the free extent `it`, which holds it; the
// parts before and after stay free.
void TakeFromExtent(LowRegion& r, std::map<uintptr_t, size_t>::iterator it, uintptr_t at, size_t size) {
  const uintptr_t from = it->first, to = it->first + it->second;
  RemoveFreeExtent(r, it);
  if (at > from) AddFreeExtent(r, from, at - from);
  if (at + size < to) AddFreeExtent(r, at + size, to - (at + size));
}

inline uintptr_t AlignUp(uintptr_t a, size_t alignment) { return (a + alignment - 1) & ~(uintptr_t(alignment) - 1); }

// Whole pages, `alignment` a power of two of at least a page.
void* TakeLarge(LowRegion& r, size_t size, size_t alignment) {
  size = AlignUp(size, kPage);
  if (size == 0 || size > r.end - r.begin) return nullptr;
  uintptr_t at = 0;
  // An aligned request looks at a few extents only, then takes fresh space.
  int looks = alignment == kPage ? 1 : 16;
  for (auto it = r.freeBySize.lower_bound({size, 0}); it != r.freeBySize.end() && looks-- > 0; ++it) {
    const uintptr_t start = AlignUp(it->second, alignment);
    if (start + size <= it->second + it->first) {
      at = start;
      TakeFromExtent(r, r.freeAt.find(it->second), at, size);
      break;
    }
  }
  if (at == 0) {
    const uintptr_t start = AlignUp(r.frontier, alignment);
    if (start > r.end || size > r.end - start) return nullptr;
    if (start > r.frontier) AddFreeExtent(r, r.frontier, start - r.frontier);
    r.frontier = start + size;
    at = start;
  }
  r.largeBlocks.emplace(at, size);
  return reinterpret_cast<void*>(at);
}

// A large block's pages go back to the system when it is big enough for
// the call to pay; smaller ones keep theirs for the next block.
void GiveLarge(LowRegion& r, uintptr_t at) {
  auto it = r.largeBlocks.find(at);
  if (it == r.largeBlocks.end()) return;  // not a block handed out
  const size_t size = it->second;
  r.largeBlocks.erase(it);
  if (size >= kPurgeFrom) madvise(reinterpret_cast<void*>(at), size, MADV_DONTNEED);
  ReturnExtent(r, at, size);
}

bool GrowLarge(LowRegion& r, uintptr_t at, size_t size) {
  auto it = r.largeBlocks.find(at);
  if (it == r.largeBlocks.end()) return false;
  size = AlignUp(size, kPage);
  const size_t held = it->second;
  if (size <= held) return true;
  const uintptr_t tail = at + held;
  const size_t more = size - held;
  if (tail == r.frontier) {
    if (more > r.end - tail) return false;
    r.frontier = tail + more;
  } else {
    auto next = r.freeAt.find(tail);
    if (next == r.freeAt.end() || next->second < more) return false;
    TakeFromExtent(r, next, tail, more);
  }
  it->second = size;
  return true;
}

// ---- Small blocks in runs (the lock is held) ----

void LinkRun(LowRegion& r, SmallClass& sc, Run& run) {
  const uint32_t self = RunIndex(r, run) + 1;
  run.prev = 0;
  run.next = sc.withRoom;
  if (sc.withRoom) r.runs[sc.withRoom - 1].prev = self;
  sc.withRoom = self;
}

void UnlinkRun(LowRegion& r, SmallClass& sc, Run& run) {
  if (run.prev) r.runs[run.prev - 1].next = run.next;
  else sc.withRoom = run.next;
  if (run.next) r.runs[run.next - 1].prev = run.prev;
  run.next = run.prev = 0;
}

inline bool HasRoom(const Run& run, unsigned c) { return run.firstFree != 0 || run.carved < kRunBytes / kClassSize[c]; }

// A returned block holds the index of the next one in its run's list.
inline uint16_t& NextFree(void* block) { return *static_cast<uint16_t*>(block); }

void* TakeSmall(LowRegion& r, unsigned c) {
  SmallClass& sc = r.classes[c];
  if (!sc.withRoom) {
    void* start = TakeLarge(r, kRunBytes, kRunBytes);
    if (!start) return nullptr;
    Run& run = RunOf(r, reinterpret_cast<uintptr_t>(start));
    run.carved = run.live = run.firstFree = 0;
    run.kind.store(static_cast<uint8_t>(c + 1), std::memory_order_relaxed);
    LinkRun(r, sc, run);
  }
  const uint32_t index = sc.withRoom - 1;
  Run& run = r.runs[index];
  char* const start = RunStart(r, index);
  void* block;
  if (run.firstFree) {
    block = start + size_t(run.firstFree - 1) * kClassSize[c];
    run.firstFree = NextFree(block);
  } else {
    block = start + size_t(run.carved++) * kClassSize[c];
  }
  ++run.live;
  if (!HasRoom(run, c)) UnlinkRun(r, sc, run);
  return block;
}

void GiveSmall(LowRegion& r, void* block, unsigned c) {
  const uintptr_t at = reinterpret_cast<uintptr_t>(block);
  Run& run = RunOf(r, at);
  SmallClass& sc = r.classes[c];
  const bool hadRoom = HasRoom(run, c);
  NextFree(block) = run.firstFree;
  run.firstFree = static_cast<uint16_t>((at & (kRunBytes - 1)) / kClassSize[c] + 1);
  --run.live;
  if (!hadRoom) LinkRun(r, sc, run);
  // An empty run goes back to the large blocks, unless the class would be
  // left with no run to take from.
  if (run.live == 0 && (sc.withRoom != RunIndex(r, run) + 1 || run.next != 0)) {
    UnlinkRun(r, sc, run);
    run.kind.store(0, std::memory_order_relaxed);
    GiveLarge(r, at & ~uintptr_t(kRunBytes - 1));
  }
}

// ---- Each thread's blocks at hand ----

// Each thread keeps up to kKept blocks of each class. It takes kBatch from
// the runs when it has none and gives kBatch back when it has too many, so
// the lock is taken once per kBatch blocks at most. A thread's blocks go
// back when it ends; a thread that still allocates after that (a
// destructor at its exit) goes to the runs directly.
constexpr uint32_t kKept = 16;
constexpr uint32_t kBatch = 8;
struct Kept {
  uint32_t count;
  void* blocks[kKept];
};
enum class KeptState : uint8_t { NotMade, Made, Gone };
thread_local Kept* tKept = nullptr;  // kClasses entries while Made
thread_local KeptState tKeptState = KeptState::NotMade;

void GiveBack(Kept& kept, unsigned c, uint32_t count) {
  LowRegion& r = Region();
  std::lock_guard<std::mutex> lock(r.mutex);
  for (uint32_t i = 0; i < count; ++i) GiveSmall(r, kept.blocks[--kept.count], c);
}

struct KeptRelease {
  ~KeptRelease() {
    if (tKeptState != KeptState::Made) return;
    tKeptState = KeptState::Gone;
    for (unsigned c = 0; c < kClasses; ++c) GiveBack(tKept[c], c, tKept[c].count);
    std::free(tKept);
    tKept = nullptr;
  }
};
thread_local KeptRelease tKeptRelease;

// The thread's blocks at hand, made on its first small block; null when it
// has ended or its list could not be made.
inline Kept* ThreadKept() {
  if (__builtin_expect(tKeptState == KeptState::NotMade, 0)) {
    (void)&tKeptRelease;  // constructs the thread's release guard
    tKept = static_cast<Kept*>(std::calloc(kClasses, sizeof(Kept)));
    tKeptState = tKept ? KeptState::Made : KeptState::Gone;
  }
  return tKept;
}

[[gnu::noinline]] void* TakeBatch(Kept* kept, unsigned c) {
  LowRegion& r = Region();
  std::lock_guard<std::mutex> lock(r.mutex);
  if (!kept) return TakeSmall(r, c);
  while (kept->count < kBatch) {
    void* block = TakeSmall(r, c);
    if (!block) break;
    kept->blocks[kept->count++] = block;
  }
  return kept->count ? kept->blocks[--kept->count] : nullptr;
}

inline void* AllocSmall(size_t size) {
  const unsigned c = ClassOf(size);
  Kept* const kept = ThreadKept();
  if (kept && kept[c].count) return kept[c].blocks[--kept[c].count];
  return TakeBatch(kept ? &kept[c] : nullptr, c);
}

void* AllocLarge(size_t size, size_t alignment) {
  LowRegion& r = Region();
  std::lock_guard<std::mutex> lock(r.mutex);
  return TakeLarge(r, size, std::max(alignment, kPage));
}

// A block of 16 KiB or more is about to be filled (a table's arrays, a slab
// of string objects, a long string's buffer): its first MiB is made present
// in one call rather than in a page fault per page, which under a
// hypervisor costs ten times as much. Pages past the first MiB still come
// as they are touched, so a large block used sparsely costs no memory it
// does not use.
constexpr size_t kPopulateFrom = 16 * 1024;
constexpr size_t kPopulateAtMost = 1024 * 1024;
void* Populated(void* block, size_t size) {
  if (block && size >= kPopulateFrom) LowPopulate(block, size < kPopulateAtMost ? size : kPopulateAtMost);
  return block;
}

}  // namespace

void* LowAlloc(size_t size) { return LowAllocAligned(size, 16); }

void* LowAllocAligned(size_t size, size_t alignment) {
  if (!RegionReady()) return nullptr;
  if (size == 0) size = 1;
  if (size <= kSmallMax && alignment <= 16) return AllocSmall(size);
  return Populated(AllocLarge(size, alignment), size);
}

void* LowAllocZeroed(size_t size, size_t alignment) {
  if (!RegionReady() || size == 0 || size % kPage != 0 || alignment < kPage) return nullptr;
  void* block = AllocLarge(size, alignment);
  // A block made of returned space may hold old bytes and pages; dropping
  // the pages clears them, and costs next to nothing for pages never made.
  if (block && madvise(block, size, MADV_DONTNEED) != 0) std::memset(block, 0, size);
  return block;
}

void LowPopulate(void* from, size_t bytes) {
#ifdef MADV_POPULATE_WRITE
  const uintptr_t begin = AlignUp(reinterpret_cast<uintptr_t>(from), kPage);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(from) + bytes) & ~(kPage - 1);
  if (end > begin && InLowRegion(begin)) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
#else
  (void)from;
  (void)bytes;
#endif
}

bool LowGrowInPlace(void* block, size_t size) {
  const uintptr_t at = reinterpret_cast<uintptr_t>(block);
  if (!InLowRegion(at)) return false;
  LowRegion& r = Region();
  if (const unsigned kind = RunOf(r, at).kind.load(std::memory_order_relaxed)) return size <= kClassSize[kind - 1];
  std::lock_guard<std::mutex> lock(r.mutex);
  return GrowLarge(r, at, size);
}

void LowFree(void* block) {
  const uintptr_t at = reinterpret_cast<uintptr_t>(block);
  if (!InLowRegion(at)) return;
  LowRegion& r = Region();
  if (const unsigned kind = RunOf(r, at).kind.load(std::memory_order_relaxed)) {
    const unsigned c = kind - 1;
    if (Kept* const kept = ThreadKept()) {
      if (kept[c].count == kKept) GiveBack(kept[c], c, kBatch);
      kept[c].blocks[kept[c].count++] = block;
      return;
    }
    std::lock_guard<std::mutex> lock(r.mutex);
    GiveSmall(r, block, c);
    return;
  }
  std::lock_guard<std::mutex> lock(r.mutex);
  GiveLarge(r, at);
}

bool InLowRegion(uintptr_t address) {
  const LowRegion& r = Region();
  return address >= r.begin && address < r.end;
}

}  // namespace ruk
