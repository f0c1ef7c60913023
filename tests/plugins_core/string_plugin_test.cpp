// The String plug-in called in-process with argument blocks.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "test_host.h"

namespace ruk::test {
namespace {

// Passes string handles and numbers to the String plug-in and checks the returned word, the text
// behind it and what is left in the host. Tests make their arguments with S and delete them
// themselves; results that are strings mostly go through CallText, which reads and deletes them.
// The host object outlives a single test, so SetUp drops old events and TearDown lifts any
// allocation limit and requires that no event is pending. A test that provokes events must
// therefore take them itself. Handles of 0, forged handles and strings never written recur as edge
// cases.
class StringPlugin : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(plugin.Loaded());
    host.TakeEvents();
  }
  void TearDown() override {
    host.AllowAllocations();
    EXPECT_EQ(host.TakeEvents(), std::vector<Event>{}) << "unexpected events";
  }
  // The caller owns the string and has to delete it.
  RukString S(const std::string& text) { return host.NewString(text); }
  // Calls a function that returns a new string, reads and deletes it.
  std::string CallText(const char* function, std::initializer_list<RukWord> args) {
    // A result of 0 counts as a failure here, so the out-of-memory test uses plugin.Call directly.
    const RukString r = plugin.Call(function, args);
    EXPECT_TRUE(host.IsLiveString(r)) << function << " returned no string";
    return TakeString(r);
  }

  TestHost& host = TestHost::Get();
  LoadedPlugin plugin{"String"};
};

constexpr RukWord kForged = 0x12345678;  // no string lives there

// A count of 0 means up to the end: "hello" from 2 with count 0 gives "llo".
struct MiddleCase {
  const char* text;
  uint32_t start;
  uint32_t count;
  const char* expected;
};

TEST_F(StringPlugin, MiddleCutsByBytesAndClampsTheRange) {
  // With start 2 and count 0xFFFFFFFF a 32-bit sum would wrap to 1, yet the result must still be
  // "llo". A start at or past the end gives the empty text.
  const MiddleCase cases[] = {
      {"hello", 2, 0, "llo"},        {"hello", 2, 100, "llo"},   {"hello", 5, 1, ""},
      {"hello", 6, 1, ""},           {"hello", 0, 0, "hello"},  {"hello", 1, 3, "ell"},
      {"hello", 2, 0xFFFFFFFF, "llo"}, {"hello", 0xFFFFFFFF, 1, ""}, {"", 0, 0, ""},
      {"a\x82\xa0z", 1, 2, "\x82\xa0"},
  };
  for (const MiddleCase& c : cases) {
    const RukString s = S(c.text);
    EXPECT_EQ(CallText("Middle", {s, c.start, c.count}), c.expected)
        << c.text << " " << c.start << " " << c.count;
    host.DeleteString(s);
  }
  // A handle that names no string reads as empty text, but the result is still a live new string,
  // as CallText demands.
  EXPECT_EQ(CallText("Middle", {0, 0, 3}), "");
  EXPECT_EQ(CallText("Middle", {kForged, 0, 3}), "");
}

TEST_F(StringPlugin, GetLengthCountsBytes) {
  // The explicit length 5 keeps the zero byte inside the text; the double-byte character at the
  // end counts as two.
  const RukString s = S(std::string("a\0b\x82\xa0", 5));
  EXPECT_EQ(plugin.Call("GetLength", {s}), 5u);
  EXPECT_EQ(plugin.Call("GetLength", {0}), 0u);
  EXPECT_EQ(plugin.Call("GetLength", {kForged}), 0u);
  const RukString unwritten = host.NewUnwrittenString();
  EXPECT_EQ(plugin.Call("GetLength", {unwritten}), 0u);
  host.DeleteString(s);
  host.DeleteString(unwritten);
}

// The texts are std::string because one row has a zero byte in the middle, where a C string would
// end.
struct CaseCase {
  const char* function;
  std::string text;
  std::string expected;
};

TEST_F(StringPlugin, CaseConversionTouchesOnlyAsciiLetterBytes) {
  const CaseCase cases[] = {
      {"ToUpper", "Hello, World 123", "HELLO, WORLD 123"},
      {"ToLower", "Hello, World 123", "hello, world 123"},
      // A double-byte character whose trail byte is a letter code changes.
      {"ToUpper", "\x83\x61\x82\xa0", "\x83\x41\x82\xa0"},
      {"ToLower", "\x83\x41\x82\xa0", "\x83\x61\x82\xa0"},
      {"ToUpper", std::string("a\0b", 3), std::string("A\0B", 3)},
      {"ToUpper", "", ""},
  };
  for (const CaseCase& c : cases) {
    const RukString s = S(c.text);
    EXPECT_EQ(CallText(c.function, {s}), c.expected) << c.function << " " << c.text;
    EXPECT_EQ(host.Text(s), c.text) << "the argument stays as it was";
    host.DeleteString(s);
  }
  EXPECT_EQ(CallText("ToUpper", {0}), "");
  EXPECT_EQ(CallText("ToLower", {kForged}), "");
}

TEST_F(StringPlugin, AsciiReadsOneUnsignedByte) {
  const RukString s = S("A\xff");
  EXPECT_EQ(plugin.Call("Ascii", {s, 0}), 65u);
  // 255 and not -1: the byte is not sign-extended.
  EXPECT_EQ(plugin.Call("Ascii", {s, 1}), 255u);
  EXPECT_EQ(plugin.Call("Ascii", {s, 2}), 0u);
  EXPECT_EQ(plugin.Call("Ascii", {s, 0xFFFFFFFF}), 0u);
  EXPECT_EQ(plugin.Call("Ascii", {0, 0}), 0u);
  EXPECT_EQ(plugin.Call("Ascii", {kForged, 0}), 0u);
  host.DeleteString(s);
}

TEST_F(StringPlugin, CharMakesOneByteFromTheLowBits) {
  EXPECT_EQ(CallText("Char", {65}), "A");
  // 0x141 & 0xFF is 0x41, the letter A.
  EXPECT_EQ(CallText("Char", {0x141}), "A");
  // A code of 0 gives a string of length 1 holding a zero byte, which is not the empty string.
  EXPECT_EQ(CallText("Char", {0}), std::string(1, '\0'));
  EXPECT_EQ(CallText("Char", {0xFFFFFFFF}), "\xff");
}

struct NumberCase {
  std::string text;
  int32_t expected;
};

TEST_F(StringPlugin, StrToNumReadsLikeTheIntegerConversion) {
  // The prefix picks the base: 0x is hexadecimal, a leading 0 octal, so "010" is 8 and "09" stops
  // before the 9 and gives 0. 4294967297 is 2^32 + 1 and wraps to 1. The literal with the zero
  // byte is split in two because "\034" would be a single octal escape.
  const NumberCase cases[] = {
      {"0x1F", 31},        {"0X1f", 31},       {"010", 8},           {"-12abc", -12},
      {"abc", 0},          {"", 0},            {"  \t+7", 7},        {"-0x10", -16},
      {"09", 0},           {"0x", 0},          {"0xg", 0},           {"-", 0},
      {"2147483647", 2147483647}, {"-2147483648", INT32_MIN},
      {"4294967297", 1},  // digits beyond a word wrap
      {std::string("12\0" "34", 5), 12},  {"\n42\n", 42}, {"1 2", 1},
  };
  for (const NumberCase& c : cases) {
    const RukString s = S(c.text);
    EXPECT_EQ(plugin.CallInt("StrToNum", {s}), c.expected) << c.text;
    host.DeleteString(s);
  }
  EXPECT_EQ(plugin.Call("StrToNum", {0}), 0u);
  EXPECT_EQ(plugin.Call("StrToNum", {kForged}), 0u);
}

TEST_F(StringPlugin, NumbersBecomeDecimalAndHexText) {
  EXPECT_EQ(CallText("NumToStr", {static_cast<RukWord>(-5)}), "-5");
  EXPECT_EQ(CallText("NumToStr", {0}), "0");
  // The lowest value has no positive counterpart in 32 bits, so simply negating it as an int32_t
  // would overflow.
  EXPECT_EQ(CallText("NumToStr", {0x80000000u}), "-2147483648");
  EXPECT_EQ(CallText("NumToStr", {2147483647}), "2147483647");
  EXPECT_EQ(CallText("NumToHexStr", {255}), "FF");
  // Hex text treats the word as unsigned, without sign, prefix or leading zeros.
  EXPECT_EQ(CallText("NumToHexStr", {0xFFFFFFFF}), "FFFFFFFF");
  EXPECT_EQ(CallText("NumToHexStr", {0}), "0");
  EXPECT_EQ(CallText("NumToHexStr", {0xABCDEF}), "ABCDEF");
}

// Every digit count, at both of its ends and in between, of both signs:
// the digits are written two at a time, so odd and even counts differ.
TEST_F(StringPlugin, NumToStrAtEveryDigitCount) {
  // The counter is 64 bits wide because the last step makes it 10000000000, which ends the loop.
  for (int64_t power = 1; power <= 1000000000; power *= 10) {
    // For power 1000 these are 999, 1000, 1001 and 2503. At 1000000000 the last one is 2500000003,
    // too large for an int32_t and skipped.
    for (int64_t magnitude : {power - 1, power, power + 1, power * 5 / 2 + 3}) {
      if (magnitude > INT32_MAX) continue;
      for (int64_t value : {magnitude, -magnitude}) {
        EXPECT_EQ(CallText("NumToStr", {static_cast<RukWord>(static_cast<int32_t>(value))}),
                  std::to_string(value));
      }
    }
  }
}

TEST_F(StringPlugin, CompTellsEqualBytes) {
  // The empty strings have different handles, so their equality has to come from the contents.
  const RukString empty1 = S(""), empty2 = S(""), unwritten = host.NewUnwrittenString();
  const RukString abc = S("abc"), abd = S("abd"), ab = S("ab"), ABC = S("ABC");
  const RukString zeroA = S(std::string("a\0b", 3)), zeroB = S(std::string("a\0c", 3));
  // The result is 1 for equal and 0 for different, with no ordering. Null handles are not
  // symmetric: (0, abc) gives 1 but (abc, 0) gives 0. Bytes after a zero byte count too, which is
  // why zeroA and zeroB differ.
  struct {
    RukWord s, t;
    RukWord expected;
  } cases[] = {
      {empty1, empty2, 1}, {empty1, unwritten, 1}, {abc, abc, 1},  {abc, abd, 0},
      {abc, ab, 0},        {ab, abc, 0},           {abc, ABC, 0},  {0, abc, 1},
      {0, 0, 1},           {abc, 0, 0},            {zeroA, zeroB, 0}, {zeroA, zeroA, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plugin.Call("Comp", {c.s, c.t}), c.expected)
        << host.Text(c.s) << " / " << host.Text(c.t);
  }
  for (RukString s : {empty1, empty2, unwritten, abc, abd, ab, ABC, zeroA, zeroB}) {
    host.DeleteString(s);
  }
}

// The expected index counts from the beginning of hay, not from start: "o" in "hello world" from 5
// is found at 7. -1 means not found.
struct FindCase {
  std::string hay;
  std::string needle;
  bool ignoreCase;
  uint32_t start;
  int32_t expected;
};

TEST_F(StringPlugin, FindSearchesFromAClampedStart) {
  // A start past the end is moved to the length, so an empty needle from 99 in "hello" is found at
  // 5, while a non-empty one is not found.
  const FindCase cases[] = {
      {"hello world", "o", false, 0, 4},   {"hello world", "o", false, 5, 7},
      {"hello world", "world", false, 0, 6}, {"hello world", "World", false, 0, -1},
      {"hello world", "", false, 3, 3},    {"hello", "", false, 99, 5},
      {"hello", "x", false, 99, -1},       {"hello", "o", false, 5, -1},
      {"hello", "lo!", false, 0, -1},      {"aaa", "aa", false, 1, 1},
      {"", "", false, 0, 0},               {"", "a", false, 0, -1},
      {"xabcx", "ABC", true, 0, 1},        {"xabcx", "abc", true, 2, -1},
      {"hello", "o", false, 0xFFFFFFFF, -1},
      {std::string("a\0b", 3), "b", false, 0, 2},
  };
  for (const FindCase& c : cases) {
    // Fresh strings for each row, because a search that ignores case changes its arguments.
    const RukString h = S(c.hay), n = S(c.needle);
    EXPECT_EQ(plugin.CallInt("Find", {h, n, c.ignoreCase ? 1u : 0u, c.start}), c.expected)
        << c.hay << " / " << c.needle << " from " << c.start;
    host.DeleteString(h);
    host.DeleteString(n);
  }
}

TEST_F(StringPlugin, FindWithIgnoreCaseLeavesBothStringsInUpperCase) {
  const RukString h = S("xabcx"), n = S("ABC");
  EXPECT_EQ(plugin.CallInt("Find", {h, n, 1, 0}), 1);
  // The haystack is converted in place, so the caller's own string is different after the call.
  EXPECT_EQ(host.Text(h), "XABCX");
  EXPECT_EQ(host.Text(n), "ABC");
  host.DeleteString(h);
  host.DeleteString(n);
}

TEST_F(StringPlugin, FindAnswersNullHandles) {
  const RukString h = S("hello");
  // A haystack of 0 is never a match, whereas a needle of 0 acts as the empty text and returns the
  // clamped start.
  EXPECT_EQ(plugin.CallInt("Find", {0, h, 0, 0}), -1);
  EXPECT_EQ(plugin.CallInt("Find", {h, 0, 0, 2}), 2);
  EXPECT_EQ(plugin.CallInt("Find", {h, 0, 0, 10}), 5);
  // A forged needle reads as the empty text.
  EXPECT_EQ(plugin.CallInt("Find", {h, kForged, 0, 1}), 1);
  host.DeleteString(h);
}

TEST_F(StringPlugin, EveryStringResultIsANewString) {
  const RukString s = S("same");
  const RukString a = plugin.Call("ToUpper", {s});
  const RukString b = plugin.Call("ToUpper", {s});
  EXPECT_NE(a, 0u);
  // Equal input must not lead to a shared result: the caller deletes each one separately.
  EXPECT_NE(a, b);
  EXPECT_NE(a, s);
  EXPECT_EQ(host.Text(a), host.Text(b));
  for (RukString x : {s, a, b}) host.DeleteString(x);
}

TEST_F(StringPlugin, SetUpTwiceKeepsWorking) {
  EXPECT_EQ(plugin.SetUpAgain(), host.Table());
  EXPECT_EQ(CallText("NumToStr", {7}), "7");
}

// Out of memory at each allocation a string result needs: the function
// returns 0, raises (2, 0) once and leaves no string behind.
TEST_F(StringPlugin, OutOfMemoryGivesNoStringAndTheEvent) {
  const RukString s = S("Hello");
  struct Call {
    const char* function;
    std::vector<RukWord> args;
  } calls[] = {
      {"Middle", {s, 1, 2}}, {"ToUpper", {s}},     {"ToLower", {s}},
      {"Char", {65}},        {"NumToStr", {-5u}},  {"NumToHexStr", {255}},
  };
  for (const Call& c : calls) {
    // A string result takes two allocations. Budget 0 fails the first; budget 1 fails the second,
    // when a half-made string has to be removed again.
    for (uint64_t budget = 0; budget < 2; ++budget) {
      const size_t strings = host.LiveStrings();
      host.LimitAllocations(budget);
      // Call is given its arguments as a braced list, which cannot be built from a vector, so they
      // go through a zeroed block of four words.
      RukWord block[4] = {};
      std::copy(c.args.begin(), c.args.end(), block);
      const RukWord r = plugin.Call(c.function, {block[0], block[1], block[2], block[3]});
      host.AllowAllocations();
      EXPECT_EQ(r, 0u) << c.function << " with " << budget << " allocations";
      // Taking the events also empties the list, so the next round sees only its own and TearDown
      // finds none.
      EXPECT_EQ(host.TakeEvents(), (std::vector<Event>{{2, 0}})) << c.function;
      EXPECT_EQ(host.LiveStrings(), strings) << c.function << " left a string behind";
    }
  }
  EXPECT_EQ(host.Text(s), "Hello");
  host.DeleteString(s);
}

}  // namespace
}  // namespace ruk::test
