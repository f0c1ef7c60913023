// The Math plug-in called in-process: fixed-point functions and the
// random generator.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

#include "test_host.h"

namespace ruk::test {
namespace {

// Calls the Math plug-in's functions and compares the returned words with hand-worked values or
// the C++ math library. The shift scales the trigonometric functions and the seed decides the next
// random number; both stay set between calls, so the fixture puts them at 0 and 1 before a test.
// Afterwards it requires that the host recorded no event.
class MathPlugin : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(plugin.Loaded());
    plugin.Call("SetShift", {0});
    plugin.Call("RandSeed", {1});
  }
  void TearDown() override { EXPECT_EQ(TestHost::Get().TakeEvents(), std::vector<Event>{}); }
  LoadedPlugin plugin{"Math"};
};

// Arguments are raw words: the real argument is a / 2^shift, and the result is scaled by 2^shift
// and cut. Atan of 65536 at shift 16 is atan(1) * 65536 = 51471.85, so 51471.
struct FixedCase {
  uint32_t shift;
  const char* function;
  RukWord a;
  RukWord b;
  int32_t expected;
};

TEST_F(MathPlugin, FixedPointFunctionsTruncateTowardZero) {
  // Atan2 takes x first and y second: (1, 0) gives 0 and (0, 1) gives pi/2.
  const FixedCase cases[] = {
      {0, "Sin", 0, 0, 0},
      {0, "Cos", 0, 0, 1},
      {0, "Cos", 3, 0, 0},  // cos 3 is about -0.99
      {0, "Atan", 1, 0, 0},
      {0, "Sin", static_cast<RukWord>(-2), 0, 0},
      {16, "Cos", 0, 0, 65536},
      {16, "Sin", 102944, 0, 65535},  // pi/2 rounded: just below 1
      {16, "Sin", static_cast<RukWord>(-102944), 0, -65535},
      {16, "Atan", 65536, 0, 51471},
      {16, "Tan", 0, 0, 0},
      {16, "Atan2", 65536, 65536, 51471},
      {16, "Atan2", 1, 0, 0},
      {16, "Atan2", 0, 1, 102943},  // pi/2
      {16, "Atan2", 0xFFFFFFFF, 0, 0},  // unsigned: a huge positive a
      {16, "Atan2", 1, 0xFFFFFFFF, 102943},
      {0, "Atan2", 5, 5, 0},
      {31, "Cos", 0, 0, INT32_MIN},  // 2^31 keeps its low 32 bits
      {31, "Sin", 0x40000000, 0, static_cast<int32_t>(std::sin(0.5) * 2147483648.0)},
  };
  for (const FixedCase& c : cases) {
    plugin.Call("SetShift", {c.shift});
    EXPECT_EQ(plugin.CallInt(c.function, {c.a, c.b}), c.expected)
        << c.function << "(" << c.a << ", " << c.b << ") shift " << c.shift;
  }
}

TEST_F(MathPlugin, TanBeyond32BitsKeepsTheLowBits) {
  plugin.Call("SetShift", {16});
  // 102944 lies just past pi/2 at shift 16, so the tangent is about -224500 and the scaled value
  // about -1.47e10.
  const double exact = std::tan(102944 / 65536.0) * 65536.0;
  const int64_t whole = static_cast<int64_t>(exact);
  ASSERT_GT(std::fabs(exact), 4294967296.0) << "the case must leave 32 bits";
  EXPECT_EQ(plugin.Call("Tan", {102944}), static_cast<RukWord>(static_cast<uint64_t>(whole)));
  // Every integer argument at shift 0 stays defined, including the extremes.
  plugin.Call("SetShift", {0});
  for (RukWord x : {0x7FFFFFFFu, 0x80000000u, 355u, 103993u, 1u}) {
    const int64_t w = static_cast<int64_t>(std::tan(static_cast<int32_t>(x)));
    EXPECT_EQ(plugin.Call("Tan", {x}), static_cast<RukWord>(static_cast<uint64_t>(w))) << x;
  }
}

TEST_F(MathPlugin, ShiftIsClampedTo31) {
  EXPECT_EQ(plugin.Call("SetShift", {40}), 0u);
  EXPECT_EQ(plugin.Call("GetShift"), 31u);
  // Taken as unsigned: read as -1 it would not be above 31.
  plugin.Call("SetShift", {0xFFFFFFFF});
  EXPECT_EQ(plugin.Call("GetShift"), 31u);
  plugin.Call("SetShift", {16});
  EXPECT_EQ(plugin.Call("GetShift"), 16u);
}

TEST_F(MathPlugin, RandFollowsItsGenerator) {
  EXPECT_EQ(plugin.Call("RandSeed", {1}), 0u);
  // 49285378 xor 0xA47D26C3 is 2794270657, and modulo 100 that leaves 57.
  EXPECT_EQ(plugin.Call("Rand", {100}), 57u);  // seed becomes 49285378
  // Rand (0) gives 0 and leaves the sequence where it was.
  plugin.Call("RandSeed", {1});
  EXPECT_EQ(plugin.Call("Rand", {0}), 0u);
  EXPECT_EQ(plugin.Call("Rand", {100}), 57u);
  // The next numbers follow seed * 48828125 + 457253.
  uint32_t seed = 49285378u;
  for (int i = 0; i < 20; ++i) {
    // Wraps modulo 2^32. This copy steps once per Rand call; an extra call in the loop would put
    // the two sequences out of step.
    seed = seed * 48828125u + 457253u;
    const uint32_t n = 1000u + static_cast<uint32_t>(i) * 7919u;
    EXPECT_EQ(plugin.Call("Rand", {n}), (seed ^ 0xA47D26C3u) % n);
  }
  EXPECT_EQ(plugin.Call("Rand", {1}), 0u);
  plugin.Call("RandSeed", {0xFFFFFFFF});
  EXPECT_LT(plugin.Call("Rand", {0xFFFFFFFF}), 0xFFFFFFFFu);
}

TEST_F(MathPlugin, SettingsSurviveASecondSetUp) {
  // 12 differs from the fixture's 0, so a set-up that reset the shift would show.
  plugin.Call("SetShift", {12});
  EXPECT_EQ(plugin.SetUpAgain(), TestHost::Get().Table());
  EXPECT_EQ(plugin.Call("GetShift"), 12u);
}

}  // namespace
}  // namespace ruk::test
