// String objects in-process: capacity rules, self-appends, handle checks
// and the list of live strings.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "vm/vm.h"

namespace ruk {
namespace {

class Strings : public ::testing::Test {
 protected:
  void SetUp() override { PrepareStringList(); }
  void TearDown() override {
    ReleaseAllStrings();
    EXPECT_EQ(LiveStringCount(), 0u);
  }
};

std::string Text(RukString s) { return StrBuffer(s) ? std::string(StrBuffer(s), StrLength(s)) : ""; }

TEST_F(Strings, NewStringHasNoBufferUntilWritten) {
  RukString s = StrCreate();
  ASSERT_NE(s, 0u);
  EXPECT_EQ(s & 1, 0u);
  EXPECT_EQ(StrBuffer(s), nullptr);
  EXPECT_EQ(StrCapacity(s), 0u);
  EXPECT_EQ(StrAppend(s, "", 0), RUK_OK);
  EXPECT_EQ(StrCapacity(s), 256u);
  EXPECT_EQ(StrLength(s), 0u);
  ASSERT_NE(StrBuffer(s), nullptr);
  EXPECT_EQ(StrBuffer(s)[0], '\0');
}

TEST_F(Strings, SetCapacityRule) {
  struct {
    uint32_t bytes, capacity;
  } const cases[] = {{0, 256}, {1, 512}, {255, 512}, {256, 512}, {257, 768}};
  for (const auto& c : cases) {
    RukString s = StrCreate();
    std::string bytes(c.bytes, 'x');
    ASSERT_EQ(StrSet(s, bytes.data(), c.bytes), RUK_OK);
    EXPECT_EQ(StrCapacity(s), c.capacity) << c.bytes;
    EXPECT_EQ(Text(s), bytes);
    EXPECT_EQ(StrBuffer(s)[c.bytes], '\0');
  }
}

TEST_F(Strings, SetShrinksOnlyFarLargerBuffers) {
  RukString s = StrCreate();
  std::string big(1000, 'b'), small(100, 's');
  StrSet(s, big.data(), 1000);
  EXPECT_EQ(StrCapacity(s), 1280u);
  StrSet(s, small.data(), 100);  // 1280 > 100 rounded up + 256: shrinks
  EXPECT_EQ(StrCapacity(s), 512u);
  StrSet(s, small.data(), 100);  // 512 is just right: kept
  EXPECT_EQ(StrCapacity(s), 512u);
  EXPECT_EQ(Text(s), small);
}

TEST_F(Strings, AppendPastCapacityMoves) {
  RukString s = StrCreate();
  std::string text(255, 'a');
  StrAppend(s, text.data(), 255);
  EXPECT_EQ(StrCapacity(s), 256u);
  StrAppend(s, "b", 1);
  EXPECT_EQ(StrCapacity(s), 512u);
  EXPECT_EQ(Text(s), text + "b");
}

TEST_F(Strings, AppendGrowsGeometrically) {
  RukString s = StrCreate();
  uint32_t moves = 0, capacity = 0;
  for (int i = 0; i < 200000; ++i) {
    StrAppend(s, "0123456789", 10);
    if (StrCapacity(s) != capacity) ++moves;
    capacity = StrCapacity(s);
    ASSERT_EQ(capacity % 256, 0u);
    ASSERT_GT(capacity, StrLength(s));
  }
  EXPECT_EQ(StrLength(s), 2000000u);
  EXPECT_LT(moves, 20u);
  EXPECT_LT(capacity, 2 * 2000000u + 256);
}

TEST_F(Strings, SelfOperations) {
  RukString s = StrCreate();
  StrSet(s, "abc", 3);
  EXPECT_EQ(StrCopy(s, s), RUK_OK);
  EXPECT_EQ(Text(s), "abc");
  EXPECT_EQ(StrAppendStr(s, s), RUK_OK);
  EXPECT_EQ(Text(s), "abcabc");
  std::string longer(300, 'z');
  StrSet(s, longer.data(), 300);
  StrAppendStr(s, s);  // the bytes come from the buffer being replaced
  EXPECT_EQ(Text(s), longer + longer);
  StrSet(s, StrBuffer(s) + 2, 10);  // overlapping set in place
  EXPECT_EQ(Text(s), std::string(10, 'z'));
}

// A long string's buffer grows where it lies when it can, also when the
// appended bytes are its own; the bytes and the capacity rule hold either way.
TEST_F(Strings, LongStringsGrowWithTheirBytesKept) {
  RukString s = StrCreate();
  std::string model;
  for (int i = 0; i < 300000; ++i) model += char('a' + i % 23);
  StrSet(s, model.data(), static_cast<uint32_t>(model.size()));
  for (int round = 0; round < 3; ++round) {
    const uint32_t capacity = StrCapacity(s);
    StrAppendStr(s, s);
    model += model;
    ASSERT_EQ(StrLength(s), model.size());
    EXPECT_EQ(StrCapacity(s), std::max<uint32_t>(capacity * 2, (model.size() + 256) / 256 * 256));
    uint32_t length = 0;
    const char* bytes = StrView(s, &length);
    ASSERT_EQ(std::string(bytes, length), model) << round;
    EXPECT_EQ(bytes[length], '\0');
    StrAppend(s, "tail", 4);
    model += "tail";
  }
  EXPECT_EQ(Text(s), model);
}

TEST_F(Strings, CopyAndAppendFromOtherStrings) {
  RukString a = StrCreate(), b = StrCreate();
  StrSet(a, "left", 4);
  StrSet(b, "right", 5);
  StrAppendStr(a, b);
  EXPECT_EQ(Text(a), "leftright");
  StrCopy(b, a);
  EXPECT_EQ(Text(b), "leftright");
  EXPECT_EQ(StrCopy(a, 0), RUK_OK);
  EXPECT_EQ(Text(a), "leftright");
}

TEST_F(Strings, ForgedAndStaleHandlesAreNoString) {
  RukString s = StrCreate();
  StrSet(s, "x", 1);
  RukString inside = s + 8;  // an address inside a live object
  for (RukString h : {0u, 1u, 3u, 0x12345678u, inside, 0xFFFFFFFEu}) {
    EXPECT_EQ(StrAppend(h, "a", 1), RUK_OK);
    EXPECT_EQ(StrSet(h, "a", 1), RUK_OK);
    EXPECT_EQ(StrLength(h), 0u);
    EXPECT_EQ(StrBuffer(h), nullptr);
    EXPECT_FALSE(IsLiveString(h));
    StrDelete(h);
  }
  EXPECT_EQ(Text(s), "x");
  StrDelete(s);
  EXPECT_FALSE(IsLiveString(s));
  EXPECT_EQ(StrLength(s), 0u);
  StrDelete(s);  // twice: nothing
  EXPECT_EQ(LiveStringCount(), 0u);
}

// Slot boundaries that hold no live string: slots never handed out, a
// deleted one, and a copy of a live object's bytes outside the object
// slabs (a program can put any bytes in a string).
TEST_F(Strings, SlotsWithoutALiveStringAreNoString) {
  RukString a = StrCreate(), b = StrCreate();
  StrSet(a, "a", 1);
  EXPECT_TRUE(IsLiveString(a));
  for (RukString h : {b + 32, b + 64, b + 32 * 100, a - 32 * 1000}) {
    EXPECT_FALSE(IsLiveString(h)) << h;
    EXPECT_EQ(StrSet(h, "zz", 2), RUK_OK);
    EXPECT_EQ(StrLength(h), 0u);
  }
  StrDelete(b);
  EXPECT_FALSE(IsLiveString(b));
  RukString copy = StrCreate();
  std::string bytes(128, '\0');
  StrSet(copy, bytes.data(), 128);
  char* buffer = StrBuffer(copy);
  const uintptr_t at = (reinterpret_cast<uintptr_t>(buffer) + 31) & ~uintptr_t(31);
  std::memcpy(reinterpret_cast<void*>(at), reinterpret_cast<const void*>(uintptr_t(a)), 32);
  const RukString forged = static_cast<RukString>(at);
  EXPECT_FALSE(IsLiveString(forged));
  EXPECT_EQ(StrBuffer(forged), nullptr);
  StrSet(forged, "x", 1);
  EXPECT_EQ(Text(a), "a");
}

// Sets and appends of every short length, from other strings and from the
// string itself (overlapping), against a model.
TEST_F(Strings, ShortCopiesOfEveryLength) {
  std::string source;
  for (int i = 0; i < 48; ++i) source += char('A' + i);
  for (uint32_t n = 0; n <= 40; ++n) {
    RukString s = StrCreate();
    StrSet(s, source.data(), n);
    EXPECT_EQ(Text(s), source.substr(0, n));
    StrAppend(s, source.data() + 1, n);
    EXPECT_EQ(Text(s), source.substr(0, n) + source.substr(1, n)) << n;
    StrSet(s, source.data(), 48);
    StrSet(s, StrBuffer(s) + 1, n);  // overlapping, forwards
    EXPECT_EQ(Text(s), source.substr(1, n)) << n;
    EXPECT_EQ(StrBuffer(s)[n], '\0');
    StrDelete(s);
  }
}

TEST_F(Strings, ViewGivesBufferAndLengthInOneCheck) {
  RukString s = StrCreate();
  uint32_t length = 99;
  EXPECT_EQ(StrView(s, &length), nullptr);
  EXPECT_EQ(length, 0u);
  StrSet(s, "hello", 5);
  const char* view = StrView(s, &length);
  EXPECT_EQ(length, 5u);
  EXPECT_EQ(std::string(view, 6), std::string("hello", 6));
  char* buffer = StrBuffer(s);
  EXPECT_EQ(StrView(s, &length), buffer);
  EXPECT_EQ(length, 5u);
  for (RukString h : {0u, 1u, s + 32, s + 8}) {
    length = 99;
    EXPECT_EQ(StrView(h, &length), nullptr);
    EXPECT_EQ(length, 0u);
  }
  StrDelete(s);
  EXPECT_EQ(StrView(s, &length), nullptr);
}

// A short string keeps its bytes beside its handle, but its capacity is
// still the one the rules give, and a writer asking for its buffer may use
// all of it (AddressSanitizer checks the bound).
TEST_F(Strings, ShortStringBufferHasItsFullCapacity) {
  struct {
    const char* write;  // how the string got its bytes
    uint32_t capacity;
  } const cases[] = {{"set", 512}, {"append", 256}, {"set empty", 256}};
  for (const auto& c : cases) {
    RukString s = StrCreate();
    if (std::string(c.write) == "set") StrSet(s, "abc", 3);
    if (std::string(c.write) == "append") StrAppend(s, "abc", 3);
    if (std::string(c.write) == "set empty") StrSet(s, "", 0);
    const uint32_t length = StrLength(s);
    ASSERT_EQ(StrCapacity(s), c.capacity) << c.write;
    char* buffer = StrBuffer(s);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(std::string(buffer, length + 1), std::string("abc").substr(0, length) + '\0') << c.write;
    std::memset(buffer, 'q', c.capacity - 1);
    buffer[c.capacity - 1] = '\0';
    EXPECT_EQ(StrCapacity(s), c.capacity);
    EXPECT_EQ(StrLength(s), length);
    uint32_t viewed = 0;
    EXPECT_EQ(StrView(s, &viewed), buffer);  // the same buffer from now on
    EXPECT_EQ(StrBuffer(s), buffer);
    StrAppend(s, "z", 1);
    EXPECT_EQ(Text(s), std::string(length, 'q') + "z");
    StrDelete(s);
  }
}

// Random sets, appends and copies of lengths around the size a string
// keeps beside its handle, against a model of the capacity rules: the
// length, capacity, bytes and terminator agree after every step, whether
// or not the buffer was asked for in between.
TEST_F(Strings, CapacityAndBytesFollowTheRulesAtEveryLength) {
  struct Model {
    std::string text;
    uint32_t capacity = 0;
  };
  std::vector<RukString> handles;
  std::vector<Model> models(6);
  for (size_t i = 0; i < models.size(); ++i) handles.push_back(StrCreate());
  std::string pool;
  for (int i = 0; i < 64; ++i) pool += char('a' + i % 26);
  uint32_t seed = 12345;
  auto next = [&seed](uint32_t bound) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) % bound;
  };
  auto above = [](uint64_t needed) { return static_cast<uint32_t>((needed + 256) / 256 * 256); };
  for (int step = 0; step < 20000; ++step) {
    const uint32_t i = next(6), j = next(6), n = next(40);
    Model& m = models[i];
    switch (next(5)) {
      case 0: {  // set
        const uint32_t target = (n + 255) / 256 * 256 + 256;
        if (m.capacity < n + 1 || m.capacity > target) m.capacity = target;
        m.text = pool.substr(next(20), n);
        ASSERT_EQ(StrSet(handles[i], m.text.data(), n), RUK_OK);
        break;
      }
      case 1: {  // append
        const std::string piece = pool.substr(next(20), n);
        const uint64_t needed = m.text.size() + n;
        if (m.capacity < needed + 1) m.capacity = std::max(above(needed), m.capacity * 2);
        m.text += piece;
        ASSERT_EQ(StrAppend(handles[i], piece.data(), n), RUK_OK);
        break;
      }
      case 2: {  // copy
        if (i != j) {
          const Model& from = models[j];
          const uint32_t size = static_cast<uint32_t>(from.text.size());
          const uint32_t target = (size + 255) / 256 * 256 + 256;
          if (m.capacity < size + 1 || m.capacity > target) m.capacity = target;
          m.text = from.text;
        }
        ASSERT_EQ(StrCopy(handles[i], handles[j]), RUK_OK);
        break;
      }
      case 3: {  // append another string, or itself
        const std::string piece = models[j].text;
        const uint64_t needed = m.text.size() + piece.size();
        if (m.capacity < needed + 1) m.capacity = std::max(above(needed), m.capacity * 2);
        m.text += piece;
        ASSERT_EQ(StrAppendStr(handles[i], handles[j]), RUK_OK);
        break;
      }
      case 4:  // a writer asks for the buffer
        if (m.capacity != 0) {
          ASSERT_NE(StrBuffer(handles[i]), nullptr);
        }
        break;
    }
    if (m.text.size() > 200) {  // start again small
      StrDelete(handles[i]);
      handles[i] = StrCreate();
      m = Model{};
    }
    uint32_t length = 0;
    const char* bytes = StrView(handles[i], &length);
    ASSERT_EQ(StrCapacity(handles[i]), m.capacity) << step;
    ASSERT_EQ(length, m.text.size()) << step;
    if (m.capacity == 0) {
      ASSERT_EQ(bytes, nullptr);
      continue;
    }
    ASSERT_EQ(std::string(bytes, length), m.text) << step;
    ASSERT_EQ(bytes[length], '\0') << step;
  }
}

// Making a string and setting or copying it in one call leaves the same
// handle, capacity and bytes as the two calls, from every kind of source.
TEST_F(Strings, CreateAndFillInOneCallMatchesTwoCalls) {
  const std::string long_text(300, 'x');
  const std::string huge_text(70000, 'y');
  for (const std::string& text : {std::string(), std::string("w1"), std::string(15, 'a'), std::string(16, 'b'),
                                  long_text, huge_text, std::string("a\0b", 3)}) {
    RukString made = 0;
    const RukString twin = StrCreate();
    ASSERT_EQ(StrSet(twin, text.data(), static_cast<uint32_t>(text.size())), RUK_OK);
    StrDelete(twin);  // the next creation takes its slot again
    ASSERT_EQ(StrCreateFrom(text.data(), static_cast<uint32_t>(text.size()), &made), RUK_OK);
    EXPECT_EQ(made, twin) << text.size();
    const uint32_t capacity = StrCapacity(made);
    EXPECT_EQ(Text(made), text);

    // Copies of that string, of a string grown by appends (a larger
    // capacity than a set gives), of a deleted one and of none.
    RukString grown = StrCreate();
    for (int i = 0; i < 40; ++i) StrAppend(grown, "z", 1);
    StrSet(grown, text.data(), static_cast<uint32_t>(text.size()));
    const RukString gone = StrCreate();
    StrDelete(gone);
    for (RukString source : {made, grown, gone, RukString(0), RukString(12345)}) {
      const RukString copy = StrCreate();
      ASSERT_EQ(StrCopy(copy, source), RUK_OK);
      const uint32_t copyCapacity = StrCapacity(copy);
      const std::string copyText = Text(copy);
      StrDelete(copy);
      RukString again = 0;
      ASSERT_EQ(StrCreateCopy(source, &again), RUK_OK);
      EXPECT_EQ(again, copy);
      EXPECT_EQ(StrCapacity(again), copyCapacity) << text.size();
      EXPECT_EQ(Text(again), copyText);
      StrDelete(again);
    }
    EXPECT_EQ(StrCapacity(made), capacity);
    StrDelete(made);
    StrDelete(grown);
  }
}

// With no freed slot to reuse (a fresh pool), the one-call makers take
// the same fresh slot, capacity and bytes as the two calls.
TEST_F(Strings, CreateAndFillInOneCallFromAFreshPool) {
  for (const std::string& text : {std::string("w1"), std::string(15, 'a'), std::string(300, 'x')}) {
    auto run = [&](bool together) {
      ReleaseAllStrings();
      PrepareStringList();
      RukString made = 0;
      if (together) {
        EXPECT_EQ(StrCreateFrom(text.data(), static_cast<uint32_t>(text.size()), &made), RUK_OK);
      } else {
        made = StrCreate();
        StrSet(made, text.data(), static_cast<uint32_t>(text.size()));
      }
      RukString copy = 0;
      if (together) {
        EXPECT_EQ(StrCreateCopy(made, &copy), RUK_OK);
      } else {
        copy = StrCreate();
        StrCopy(copy, made);
      }
      return std::make_tuple(made, StrCapacity(made), Text(made), copy, StrCapacity(copy), Text(copy));
    };
    EXPECT_EQ(run(false), run(true)) << text.size();
  }
}

// Appending a string and deleting it in one call ends as the two calls
// do: into a short or long string, one never written, into itself, into no
// string, and from no string (nothing is deleted then).
TEST_F(Strings, AppendAndDeleteInOneCallMatchesTwoCalls) {
  const std::string long_text(40, 'q');
  const std::string neverWritten = "(never written)";
  for (const std::string& start : {std::string("w"), std::string(14, 'a'), long_text, neverWritten}) {
    for (const std::string& piece : {std::string("123"), std::string(2, 'b'), long_text}) {
      for (int self = 0; self < 2; ++self) {
        auto run = [&](bool together) {
          ReleaseAllStrings();  // both runs start from the same pool
          PrepareStringList();
          const RukString dst = StrCreate();
          if (start != neverWritten) StrSet(dst, start.data(), static_cast<uint32_t>(start.size()));
          RukString src = dst;
          if (!self) {
            src = StrCreate();
            StrSet(src, piece.data(), static_cast<uint32_t>(piece.size()));
          }
          if (together) {
            EXPECT_EQ(StrAppendStrAndDelete(dst, src), RUK_OK);
          } else {
            EXPECT_EQ(StrAppendStr(dst, src), RUK_OK);
            StrDelete(src);
          }
          const std::string text = self ? "" : Text(dst);
          const uint32_t capacity = StrCapacity(dst);
          const RukString next = StrCreate();  // takes the slot given back last
          if (!self) StrDelete(dst);
          StrDelete(next);
          return std::make_tuple(text, capacity, next, LiveStringCount());
        };
        EXPECT_EQ(run(false), run(true)) << start.size() << " " << piece.size() << " " << self;
      }
    }
  }
  const RukString s = StrCreate();
  StrSet(s, "x", 1);
  EXPECT_EQ(StrAppendStrAndDelete(s, 12346), RUK_OK);  // no string: nothing appended or deleted
  EXPECT_EQ(StrAppendStrAndDelete(12346, s), RUK_OK);  // into no string: s is still deleted
  EXPECT_FALSE(IsLiveString(s));
}

TEST_F(Strings, ReleaseAllFreesEveryString) {
  for (int i = 0; i < 100; ++i) StrSet(StrCreate(), "abc", 3);
  EXPECT_EQ(LiveStringCount(), 100u);
  ReleaseAllStrings();
  EXPECT_EQ(LiveStringCount(), 0u);
  PrepareStringList();
}

// A run's handles depend only on its own creations and deletions, never on
// what runs before it did in the same process, so a program run twice (on
// either tier) sees the same handle values, also after the pool has grown.
TEST_F(Strings, EveryRunHandsOutTheSameHandles) {
  auto run = [](int creations) {
    std::vector<RukString> handles;
    for (int i = 0; i < creations; ++i) {
      handles.push_back(StrCreate());
      if (i % 3 == 2) StrDelete(handles[i - 1]);  // the next creation takes that slot again
    }
    EXPECT_EQ(LiveStringCount(), uint32_t(creations - creations / 3));
    ReleaseAllStrings();
    PrepareStringList();
    return handles;
  };
  const std::vector<RukString> first = run(3000);
  EXPECT_TRUE(std::all_of(first.begin(), first.end(), [](RukString h) { return h != 0 && (h & 1) == 0; }));
  const std::vector<RukString> larger = run(9000);  // more strings than any run before
  EXPECT_TRUE(std::equal(first.begin(), first.end(), larger.begin()));
  EXPECT_EQ(run(3000), first);
  EXPECT_EQ(run(9000), larger);
}

}  // namespace
}  // namespace ruk
