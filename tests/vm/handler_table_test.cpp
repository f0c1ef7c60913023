// The machine's table of event handlers against a model: many codes,
// negative and extreme ones, replacing, removing and registering again, so
// that removed slots are reused and the table is rebuilt many times.
#include <gtest/gtest.h>

#include <climits>
#include <map>
#include <random>

#include "vm/handler_table.h"

namespace ruk::internal {
namespace {

TEST(HandlerTable, MatchesAModel) {
  HandlerTable table;
  std::map<int32_t, uint32_t> model;
  std::mt19937 random(7);
  const int32_t special[] = {0, -1, INT_MIN, INT_MAX, 64, -64, 1 << 20};
  auto code = [&](uint32_t r) {
    return r % 8 == 0 ? special[r / 8 % 7] : static_cast<int32_t>(r % 3000) - 1500;
  };
  for (int step = 0; step < 200000; ++step) {
    const int32_t c = code(random());
    if (random() % 3 == 0) {
      table.Erase(c);
      model.erase(c);
    } else {
      const uint32_t address = random() % 100000;
      ASSERT_TRUE(table.InsertOrAssign(c, address));
      model[c] = address;
    }
    ASSERT_EQ(table.Size(), model.size());
  }
  for (int32_t c = -1600; c < 1600; ++c) {
    uint32_t address = 0;
    const bool found = table.Find(c, &address);
    auto it = model.find(c);
    ASSERT_EQ(found, it != model.end()) << c;
    if (found) {
      ASSERT_EQ(address, it->second) << c;
    }
  }
  uint32_t address = 0;
  for (int32_t c : special) ASSERT_EQ(table.Find(c, &address), model.count(c) == 1) << c;
  table.Clear();
  EXPECT_EQ(table.Size(), 0u);
  EXPECT_FALSE(table.Find(0, &address));
  EXPECT_TRUE(table.InsertOrAssign(5, 9));
  EXPECT_TRUE(table.Find(5, &address));
  EXPECT_EQ(address, 9u);
}

// Codes that share their low bits (multiples of a large power of two) are
// parted by the probe sequence, however many there are.
TEST(HandlerTable, CodesSharingLowBits) {
  HandlerTable table;
  for (int32_t i = 0; i < 4096; ++i) ASSERT_TRUE(table.InsertOrAssign(i << 20, uint32_t(i)));
  for (int32_t i = 0; i < 4096; ++i) {
    uint32_t address = 0;
    ASSERT_TRUE(table.Find(i << 20, &address)) << i;
    ASSERT_EQ(address, uint32_t(i));
  }
}

TEST(HandlerTable, HalfAMillionCodesThenEveryOtherRemoved) {
  HandlerTable table;
  for (int32_t c = 1; c <= 500000; ++c) ASSERT_TRUE(table.InsertOrAssign(c, uint32_t(c) * 2));
  for (int32_t c = 1; c <= 500000; c += 2) table.Erase(c);
  EXPECT_EQ(table.Size(), 250000u);
  for (int32_t c = 1; c <= 500000; ++c) {
    uint32_t address = 0;
    const bool found = table.Find(c, &address);
    ASSERT_EQ(found, c % 2 == 0) << c;
    if (found) {
      ASSERT_EQ(address, uint32_t(c) * 2);
    }
  }
}

}  // namespace
}  // namespace ruk::internal
