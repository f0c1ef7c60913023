// The low region and its jemalloc arena.
//
// The region is one private anonymous mapping reserved without commitment
// (MAP_NORESERVE), so only the pages actually used count. It is placed just
// below 4 GiB when that range is free; otherwise (for instance under
// AddressSanitizer, whose shadow covers that range) MAP_32BIT gives a region
// in the second gigabyte. jemalloc asks our extent hooks for address space;
// the hooks hand out consecutive pieces of the region and never give them
// back: jemalloc keeps released extents for reuse (dalloc opts out) and
// returns their pages to the system with madvise.
#include "vm/low_memory.h"

#include <jemalloc/jemalloc.h>
#include <sys/mman.h>

#include <mutex>

namespace ruk {
namespace {

constexpr uintptr_t kFourGiB = uintptr_t(1) << 32;

struct LowRegion {
  uintptr_t begin = 0;
  uintptr_t end = 0;
  uintptr_t next = 0;  // first address not yet handed to jemalloc
  std::mutex mutex;
  unsigned arena = 0;
  bool ready = false;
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
  r.begin = r.next = a;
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

void* ExtentAlloc(extent_hooks_t*, void* newAddr, size_t size, size_t alignment, bool* zero,
                  bool* commit, unsigned) {
  LowRegion& r = Region();
  std::lock_guard<std::mutex> lock(r.mutex);
  if (alignment == 0) alignment = 1;
  uintptr_t at = (r.next + alignment - 1) & ~(uintptr_t(alignment) - 1);
  if (newAddr && reinterpret_cast<uintptr_t>(newAddr) != at) return nullptr;
  if (at < r.next || at > r.end || size > r.end - at) return nullptr;
  r.next = at + size;
  *zero = true;  // never handed out before: fresh zero pages
  *commit = true;
  return reinterpret_cast<void*>(at);
}

// Opting out: jemalloc keeps the extent and reuses it later.
bool ExtentDalloc(extent_hooks_t*, void*, size_t, bool, unsigned) { return true; }

bool ExtentPurge(extent_hooks_t*, void* addr, size_t, size_t offset, size_t length, unsigned) {
  return madvise(static_cast<char*>(addr) + offset, length, MADV_DONTNEED) != 0;
}

// Splitting and merging need no work: the region is one mapping.
bool ExtentSplit(extent_hooks_t*, void*, size_t, size_t, size_t, bool, unsigned) { return false; }
bool ExtentMerge(extent_hooks_t*, void*, size_t, void*, size_t, bool, unsigned) { return false; }

extent_hooks_t gHooks = {
    ExtentAlloc, ExtentDalloc, nullptr /* destroy */, nullptr /* commit */, nullptr /* decommit */,
    nullptr /* purge_lazy */, ExtentPurge, ExtentSplit, ExtentMerge,
};

bool SetUpArena() {
  LowRegion& r = Region();
  if (!ReserveRegion(r)) return false;
  extent_hooks_t* hooks = &gHooks;
  size_t size = sizeof r.arena;
  if (mallctl("arenas.create", &r.arena, &size, &hooks, sizeof hooks) != 0) return false;
  r.ready = true;
  return true;
}

bool ArenaReady() {
  static const bool ready = SetUpArena();
  return ready;
}

// Each thread gets a cache of its own for the region's blocks, so taking and
// returning a small block (a string temporary) takes no lock. The cache
// only ever holds blocks of the region: every block it is given comes from
// LowFree, which accepts nothing else. When the thread ends, the cache goes
// back to jemalloc; a thread that still allocates after that (a destructor
// at process exit) goes without one.
enum class CacheState : uint8_t { NotMade, Made, Gone };
struct ThreadCache {
  unsigned index = 0;
  CacheState state = CacheState::NotMade;
};
thread_local ThreadCache tCache;  // trivial: usable at any time of the thread

struct ThreadCacheRelease {
  ~ThreadCacheRelease() {
    if (tCache.state != CacheState::Made) return;
    tCache.state = CacheState::Gone;
    mallctl("tcache.destroy", nullptr, nullptr, &tCache.index, sizeof tCache.index);
  }
};
thread_local ThreadCacheRelease tCacheRelease;

int CacheFlag() {
  if (tCache.state == CacheState::NotMade) {
    (void)&tCacheRelease;  // constructs the thread's release guard
    size_t size = sizeof tCache.index;
    tCache.state = mallctl("tcache.create", &tCache.index, &size, nullptr, 0) == 0 ? CacheState::Made
                                                                                     : CacheState::Gone;
  }
  return tCache.state == CacheState::Made ? MALLOCX_TCACHE(tCache.index) : MALLOCX_TCACHE_NONE;
}

int Flags(size_t alignment = 16) { return MALLOCX_ARENA(Region().arena) | CacheFlag() | MALLOCX_ALIGN(alignment); }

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

void* LowAlloc(size_t size) {
  if (!ArenaReady()) return nullptr;
  if (size == 0) size = 1;
  void* p = mallocx(size, Flags());
  // The hooks never hand out memory outside the region; checked anyway since
  // a handle above 4 GiB would be cut short.
  if (p && !InLowRegion(reinterpret_cast<uintptr_t>(p))) return nullptr;
  return Populated(p, size);
}

void* LowAllocAligned(size_t size, size_t alignment) {
  if (!ArenaReady()) return nullptr;
  if (size == 0) size = 1;
  void* p = mallocx(size, Flags(alignment < 16 ? 16 : alignment));
  if (p && !InLowRegion(reinterpret_cast<uintptr_t>(p))) return nullptr;
  return Populated(p, size);
}

void LowPopulate(void* from, size_t bytes) {
#ifdef MADV_POPULATE_WRITE
  constexpr uintptr_t kPage = 4096;
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(from) + kPage - 1) & ~(kPage - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(from) + bytes) & ~(kPage - 1);
  if (end > begin && InLowRegion(begin)) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
#else
  (void)from;
  (void)bytes;
#endif
}

bool LowGrowInPlace(void* block, size_t size) {
  if (!block || !InLowRegion(reinterpret_cast<uintptr_t>(block)) || !ArenaReady()) return false;
  return xallocx(block, size, 0, Flags()) >= size;
}

void LowFree(void* block) {
  if (!block || !InLowRegion(reinterpret_cast<uintptr_t>(block))) return;
  dallocx(block, CacheFlag());
}

bool InLowRegion(uintptr_t address) {
  const LowRegion& r = Region();
  return address >= r.begin && address < r.end;
}

}  // namespace ruk
