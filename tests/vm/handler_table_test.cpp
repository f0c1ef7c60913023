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

// One step on the table and its model: `c` removed, or set to `address`.
void EraseOrSet(HandlerTable& table, std::map<int32_t, uint32_t>& model, int32_t c, bool erase,
                uint32_t address) {
  if (erase) {
    table.Erase(c);
    model.erase(c);
  } else {
    ASSERT_TRUE(table.InsertOrAssign(c, address));
    model[c] = address;
  }
  ASSERT_EQ(table.Size(), model.size());
}

// Every code in [from, to) is found in `table` exactly when `model` has
// it, with the model's address.
void ExpectMatches(const HandlerTable& table, const std::map<int32_t, uint32_t>& model, int32_t from,
                   int32_t to) {
  for (int32_t c = from; c < to; ++c) {
    uint32_t address = 0;
    const bool found = table.Find(c, &address);
    auto it = model.find(c);
    ASSERT_EQ(found, it != model.end()) << c;
    if (found) {
      ASSERT_EQ(address, it->second) << c;
    }
  }
}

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
    const bool erase = random() % 3 == 0;
    const uint32_t address = random() % 100000;
    ASSERT_NO_FATAL_FAILURE(EraseOrSet(table, model, c, erase, address));
  }
  ExpectMatches(table, model, -1600, 1600);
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

// Codes numbered from 1001 up end in the dense part, which grows only while
// more than half of it is in use; codes far apart stay hashed.
TEST(HandlerTable, DensePartTakesRunsButNotSparseCodes) {
  HandlerTable table;
  for (int32_t c = 1001; c <= 501000; ++c) ASSERT_TRUE(table.InsertOrAssign(c, uint32_t(c)));
  EXPECT_GE(table.DenseSize(), 501001u);
  EXPECT_LT(table.DenseSize(), 2u * 501000u);
  HandlerTable sparse;
  for (int32_t i = 1; i <= 1000; ++i) ASSERT_TRUE(sparse.InsertOrAssign(i * 4096, uint32_t(i)));
  EXPECT_EQ(sparse.DenseSize(), 0u);
  uint32_t address = 0;
  EXPECT_TRUE(sparse.Find(4096 * 17, &address));
  EXPECT_EQ(address, 17u);
  EXPECT_FALSE(sparse.Find(17, &address));
}

// Codes registered while hashed move into the dense part when it grows
// over them: each keeps its handler, replacing and removing it work on
// whichever part holds it, and negative codes never move.
TEST(HandlerTable, GrowingOverHashedCodesKeepsEveryRule) {
  HandlerTable table;
  std::map<int32_t, uint32_t> model;
  auto put = [&](int32_t code, uint32_t address) {
    ASSERT_TRUE(table.InsertOrAssign(code, address));
    model[code] = address;
  };
  put(-5, 1);
  put(INT_MIN, 2);
  put(1000, 3);  // one code alone: hashed
  EXPECT_EQ(table.DenseSize(), 0u);
  put(1000, 4);  // replaced in the hashed part
  table.Erase(1000);
  model.erase(1000);
  for (int32_t c = 0; c < 1500; c += 1) put(c, uint32_t(c) + 10);
  EXPECT_GE(table.DenseSize(), 1024u);
  put(700, 99);  // replaced in the dense part
  for (int32_t c = 0; c < 1500; c += 3) {
    table.Erase(c);
    model.erase(c);
  }
  table.Erase(5000);  // never registered: nothing happens
  EXPECT_EQ(table.Size(), model.size());
  ExpectMatches(table, model, -10, 5000);
  uint32_t address = 0;
  ASSERT_TRUE(table.Find(INT_MIN, &address));
  EXPECT_EQ(address, 2u);
  // Registering again after removal, in both parts.
  put(3, 33);
  put(-5, 55);
  ASSERT_TRUE(table.Find(3, &address));
  EXPECT_EQ(address, 33u);
  ASSERT_TRUE(table.Find(-5, &address));
  EXPECT_EQ(address, 55u);
  EXPECT_EQ(table.Size(), model.size());
  table.Clear();
  EXPECT_EQ(table.DenseSize(), 0u);
  EXPECT_FALSE(table.Find(3, &address));
}

// Random codes from ranges that widen over the run, so the dense part grows
// many times with codes of every kind on both sides of its end.
TEST(HandlerTable, WideningRangesMatchAModel) {
  HandlerTable table;
  std::map<int32_t, uint32_t> model;
  std::mt19937 random(11);
  for (int step = 0; step < 300000; ++step) {
    const uint32_t range = 16u << (step / 20000);
    const uint32_t r = random();
    const int32_t c = r % 10 == 0 ? -static_cast<int32_t>(r % range) : static_cast<int32_t>(r % range);
    const bool erase = random() % 4 == 0;
    const uint32_t address = random() % 100000;
    ASSERT_NO_FATAL_FAILURE(EraseOrSet(table, model, c, erase, address));
  }
  for (const auto& [c, expected] : model) {
    uint32_t address = 0;
    ASSERT_TRUE(table.Find(c, &address)) << c;
    ASSERT_EQ(address, expected) << c;
  }
  for (int32_t c = -70000; c < 70000; ++c) {
    uint32_t address = 0;
    ASSERT_EQ(table.Find(c, &address), model.count(c) == 1) << c;
  }
}

}  // namespace
}  // namespace ruk::internal
