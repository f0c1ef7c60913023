// The low region's blocks: a block of 16 KiB or more comes with its first
// MiB already present (one call instead of a page fault per page), and the
// rest of a large block only as it is touched.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "vm/low_memory.h"

namespace ruk {
namespace {

constexpr size_t kPage = 4096;

// How many of the whole pages in [from, from + bytes) are resident.
size_t ResidentPages(const void* from, size_t bytes) {
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(from) + kPage - 1) & ~(kPage - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(from) + bytes) & ~(kPage - 1);
  if (end <= begin) return 0;
  std::vector<unsigned char> state((end - begin) / kPage);
  if (mincore(reinterpret_cast<void*>(begin), end - begin, state.data()) != 0) return 0;
  size_t n = 0;
  for (unsigned char s : state) n += s & 1;
  return n;
}

TEST(LowMemory, BlocksToBeFilledArePresentWhenHandedOut) {
#ifndef MADV_POPULATE_WRITE
  GTEST_SKIP() << "the system cannot make pages present ahead";
#endif
  for (size_t size : {size_t(16) << 10, size_t(64) << 10, size_t(300) << 10}) {
    void* block = LowAlloc(size);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(ResidentPages(block, size), size / kPage - (reinterpret_cast<uintptr_t>(block) % kPage != 0)) << size;
    LowFree(block);
  }
  // A large block: its first MiB is there, its far end is not until used.
  const size_t large = size_t(64) << 20;
  auto* block = static_cast<char*>(LowAllocAligned(large, kPage));
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(ResidentPages(block, size_t(1) << 20), (size_t(1) << 20) / kPage);
  EXPECT_EQ(ResidentPages(block + large - (size_t(1) << 20), size_t(1) << 20), 0u);
  LowFree(block);
}

}  // namespace
}  // namespace ruk
