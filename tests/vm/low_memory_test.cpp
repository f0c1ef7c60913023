// The low region's allocator: blocks never overlap and keep their bytes
// while out, every size class and large blocks alike, from any thread;
// returned memory is used again (across classes too); large blocks grow in
// place when the space behind them is free; a block of 16 KiB or more comes
// with its first MiB already present, and the rest of a large block only as
// it is touched.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <thread>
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

struct Block {
  unsigned char* at;
  size_t size;
  unsigned char fill;
};

bool Intact(const Block& b) {
  for (size_t i = 0; i < b.size; ++i)
    if (b.at[i] != static_cast<unsigned char>(b.fill + i)) return false;
  return true;
}

Block Take(size_t size, size_t alignment, unsigned char fill) {
  auto* at = static_cast<unsigned char*>(alignment ? LowAllocAligned(size, alignment) : LowAlloc(size));
  Block b{at, size, fill};
  if (at)
    for (size_t i = 0; i < size; ++i) at[i] = static_cast<unsigned char>(fill + i);
  return b;
}

// Blocks of random sizes (every small class, the class edges, large ones,
// some aligned) taken and returned in random order: each lies in the
// region, is aligned, overlaps no other block out, and keeps its bytes.
void Churn(uint32_t seed, int steps, std::vector<Block>& out) {
  std::mt19937 random(seed);
  const size_t edges[] = {0, 1, 16, 17, 128, 129, 8192, 8193, 16384, 65536, 65537};
  for (int step = 0; step < steps; ++step) {
    if (!out.empty() && random() % 5 < 2) {
      const size_t i = random() % out.size();
      ASSERT_TRUE(Intact(out[i])) << "block of " << out[i].size << " bytes changed while out";
      LowFree(out[i].at);
      out[i] = out.back();
      out.pop_back();
      continue;
    }
    const uint32_t pick = random() % 100;
    const size_t size = pick < 10 ? edges[random() % std::size(edges)]
                        : pick < 85 ? random() % 600
                        : pick < 97 ? random() % 12000
                                    : random() % 300000;
    const size_t alignment = random() % 8 == 0 ? size_t(1) << (4 + random() % 13) : 0;
    Block b = Take(size, alignment, static_cast<unsigned char>(random()));
    ASSERT_NE(b.at, nullptr) << size << " aligned to " << alignment;
    const uintptr_t at = reinterpret_cast<uintptr_t>(b.at);
    ASSERT_TRUE(InLowRegion(at));
    ASSERT_TRUE(InLowRegion(at + (size ? size - 1 : 0)));
    ASSERT_EQ(at % (alignment ? alignment : 16), 0u) << size << " aligned to " << alignment;
    out.push_back(b);
  }
}

void ExpectNoOverlap(const std::vector<Block>& blocks) {
  std::map<uintptr_t, size_t> byAddress;
  for (const Block& b : blocks) byAddress.emplace(reinterpret_cast<uintptr_t>(b.at), b.size ? b.size : 1);
  ASSERT_EQ(byAddress.size(), blocks.size()) << "one address handed out twice";
  uintptr_t end = 0;
  for (const auto& [at, size] : byAddress) {
    EXPECT_GE(at, end) << "blocks overlap";
    end = at + size;
  }
}

// A zeroed block reads as zero even when it is made of returned space that
// held bytes, and none of its pages is there before it is touched.
TEST(LowMemory, ZeroedBlocksReadAsZeroAndComeAsTouched) {
  constexpr size_t kSize = size_t(64) << 10;
  auto* used = static_cast<unsigned char*>(LowAllocAligned(kSize * 4, kSize));
  ASSERT_NE(used, nullptr);
  std::memset(used, 0xA5, kSize * 4);
  LowFree(used);
  for (int i = 0; i < 4; ++i) {
    auto* block = static_cast<unsigned char*>(LowAllocZeroed(kSize, kSize));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % kSize, 0u);
    EXPECT_EQ(ResidentPages(block, kSize), 0u);
    EXPECT_TRUE(std::all_of(block, block + kSize, [](unsigned char c) { return c == 0; })) << i;
    block[kSize - 1] = 1;
    LowFree(block);
  }
  EXPECT_EQ(LowAllocZeroed(kSize + 1, kSize), nullptr);  // not whole pages
  EXPECT_EQ(LowAllocZeroed(kSize, 16), nullptr);         // not page-aligned
  EXPECT_EQ(LowAllocZeroed(0, kPage), nullptr);
}

TEST(LowMemory, BlocksStayApartAndIntactUnderChurn) {
  std::vector<Block> out;
  Churn(1, 20000, out);
  ExpectNoOverlap(out);
  for (const Block& b : out) {
    EXPECT_TRUE(Intact(b));
    LowFree(b.at);
  }
}

TEST(LowMemory, ThreadsTakeAndReturnEachOthersBlocks) {
  // Two threads churn at once; then each returns the other's blocks, and
  // they end while blocks they kept at hand are still theirs.
  std::vector<Block> first, second;
  std::thread a([&] { Churn(2, 8000, first); });
  std::thread b([&] { Churn(3, 8000, second); });
  a.join();
  b.join();
  std::vector<Block> all = first;
  all.insert(all.end(), second.begin(), second.end());
  ExpectNoOverlap(all);
  std::thread c([&] {
    for (const Block& blk : first) LowFree(blk.at);
  });
  std::thread d([&] {
    for (const Block& blk : second) LowFree(blk.at);
  });
  c.join();
  d.join();
  for (const Block& blk : all) EXPECT_TRUE(blk.at != nullptr);
  // What the ended threads held is used again, and intact from here on.
  std::vector<Block> again;
  Churn(4, 4000, again);
  ExpectNoOverlap(again);
  for (const Block& blk : again) LowFree(blk.at);
}

TEST(LowMemory, ReturnedMemoryIsUsedAgain) {
  // A large block taken and returned over and over reuses its space.
  void* first = LowAlloc(3 << 20);
  ASSERT_NE(first, nullptr);
  LowFree(first);
  for (int i = 0; i < 100; ++i) {
    void* again = LowAlloc(3 << 20);
    EXPECT_EQ(again, first);
    LowFree(again);
  }
  // 16 MiB of small blocks of one class, all returned: their runs serve
  // large blocks afterwards instead of fresh address space.
  std::vector<void*> small;
  for (int i = 0; i < (16 << 20) / 48; ++i) small.push_back(LowAlloc(48));
  const auto [low, high] = std::minmax_element(small.begin(), small.end());
  const uintptr_t from = reinterpret_cast<uintptr_t>(*low), to = reinterpret_cast<uintptr_t>(*high);
  for (void* p : small) LowFree(p);
  std::vector<void*> large;
  for (int i = 0; i < 8; ++i) large.push_back(LowAlloc(1 << 20));
  int inside = 0;
  for (void* p : large) inside += reinterpret_cast<uintptr_t>(p) >= from && reinterpret_cast<uintptr_t>(p) < to;
  EXPECT_GE(inside, 6) << "the small blocks' runs were not given back";
  for (void* p : large) LowFree(p);
}

TEST(LowMemory, ReturnedLargeBlocksGiveTheirPagesBack) {
  auto* block = static_cast<char*>(LowAlloc(256 << 10));
  ASSERT_NE(block, nullptr);
  std::memset(block, 1, 256 << 10);
  LowFree(block);
  EXPECT_EQ(ResidentPages(block, 256 << 10), 0u);
}

TEST(LowMemory, LargeBlocksGrowInPlaceWhenTheSpaceBehindIsFree) {
  // Two blocks one right behind the other (returned space from earlier
  // tests is used up first; fresh space comes in order).
  std::vector<char*> aside;
  char *a = nullptr, *b = nullptr;
  for (int tries = 0; tries < 200 && b != a + (64 << 10); ++tries) {
    if (a) aside.push_back(a), aside.push_back(b);
    a = static_cast<char*>(LowAlloc(64 << 10));
    b = static_cast<char*>(LowAlloc(64 << 10));
  }
  ASSERT_EQ(b, a + (64 << 10));
  std::memset(a, 7, 64 << 10);
  EXPECT_FALSE(LowGrowInPlace(a, 128 << 10)) << "grew over a block that is out";
  LowFree(b);
  EXPECT_TRUE(LowGrowInPlace(a, 100 << 10)) << "the space behind is free";
  EXPECT_TRUE(LowGrowInPlace(a, 128 << 10));
  // The grown block owns that space: a new block lands elsewhere.
  char* c = static_cast<char*>(LowAlloc(32 << 10));
  EXPECT_TRUE(c >= a + (128 << 10) || c + (32 << 10) <= a);
  LowFree(c);
  EXPECT_EQ(a[(64 << 10) - 1], 7);
  EXPECT_TRUE(LowGrowInPlace(a, 10));  // never shrinks
  LowFree(a);
  for (char* p : aside) LowFree(p);
  // A small block grows only within its class.
  void* s = LowAlloc(20);
  EXPECT_TRUE(LowGrowInPlace(s, 32));
  EXPECT_FALSE(LowGrowInPlace(s, 33));
  LowFree(s);
}

TEST(LowMemory, ReturningWhatIsNoBlockDoesNothing) {
  int outside = 0;
  LowFree(nullptr);
  LowFree(&outside);
  EXPECT_FALSE(LowGrowInPlace(&outside, 8));
  // An address inside the region that no large block starts at.
  char* block = static_cast<char*>(LowAlloc(40 << 10));
  ASSERT_NE(block, nullptr);
  LowFree(block + 4096);
  std::memset(block, 3, 40 << 10);
  void* other = LowAlloc(40 << 10);
  EXPECT_TRUE(static_cast<char*>(other) >= block + (40 << 10) || static_cast<char*>(other) + (40 << 10) <= block);
  LowFree(other);
  LowFree(block);
  EXPECT_EQ(LowAlloc(size_t(1) << 40), nullptr);
}

}  // namespace
}  // namespace ruk
