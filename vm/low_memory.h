// Memory below 4 GiB. String objects, their buffers and MemAlloc blocks come
// from here so that "the handle is the object's address" fits a program
// word. The region is reserved once, at the first request, and an
// allocator of its own (low_memory.cpp) hands out its blocks.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ruk {

// A block of at least `size` bytes (size 0 gives a minimal block) whose
// address lies below 4 GiB, 16-byte aligned; null when memory is short. A
// block of 16 KiB or more comes with its first MiB present (LowPopulate).
void* LowAlloc(size_t size);
// A block of `size` bytes below 4 GiB aligned to `alignment` (a power of
// two); null when memory is short. Returned with LowFree.
void* LowAllocAligned(size_t size, size_t alignment);
// A block like LowAllocAligned's (`alignment` at least a page, `size` a
// multiple of it) whose bytes all read as zero and whose pages come only as
// they are touched or populated: for a block its owner fills a piece at a
// time (a slab of string objects). Null when memory is short.
void* LowAllocZeroed(size_t size, size_t alignment);
// Makes the whole pages within [from, from + bytes) present and writable in
// one call instead of one page fault each (a fault costs far more than the
// page's own clearing, more so under a hypervisor). Only an optimisation:
// nothing changes when the system cannot.
void LowPopulate(void* from, size_t bytes);
// Makes a block from LowAlloc hold at least `size` bytes where it lies (the
// address space behind it is free), keeping its bytes; false when it cannot,
// and the block then still holds at least what it held.
bool LowGrowInPlace(void* block, size_t size);
// Returns a block from LowAlloc; null and addresses outside the region are
// ignored.
void LowFree(void* block);
// True when `address` lies inside the reserved region.
bool InLowRegion(uintptr_t address);

}  // namespace ruk
