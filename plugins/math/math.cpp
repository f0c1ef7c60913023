// The Math plug-in: fixed-point trigonometry and a pseudo-random generator.
// A real number r travels as the integer r * 2^shift, truncated toward zero.
// The shift and the generator's state are shared by every handle of the
// library; TearDown (the last handle unloaded, or the end of the run) puts
// them back to their initial values, so a fresh load starts from those.
#include <cmath>
#include <cstdint>

#include "ruk_plugin_support.h"

using namespace ruk::plugin;

RUK_PLUGIN_SETUP()

namespace {

constexpr uint32_t kInitialShift = 0;
constexpr uint32_t kInitialSeed = 1;

uint32_t g_shift = kInitialShift;
double g_scale = 1.0;
uint32_t g_seed = kInitialSeed;

constexpr uint32_t kMaxShift = 31;
constexpr uint32_t kRandMultiplier = 48828125u;
constexpr uint32_t kRandIncrement = 457253u;
constexpr uint32_t kRandMask = 0xA47D26C3u;

// Truncates toward zero into a 64-bit integer and keeps its low 32 bits.
// Values a 64-bit integer cannot hold (and NaN) give 0, the low half of the
// processor's "integer indefinite" answer, instead of undefined behaviour.
RukWord TruncateToWord(double value) {
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  if (!(value > -kLimit && value < kLimit)) return 0;
  const int64_t whole = static_cast<int64_t>(value);
  return static_cast<RukWord>(static_cast<uint64_t>(whole));
}

// f applied to a signed fixed-point argument, the result in fixed point.
RukWord FixedPoint(double (*f)(double), RukWord argument) {
  const double x = static_cast<double>(static_cast<int32_t>(argument)) / g_scale;
  return TruncateToWord(f(x) * g_scale);
}

}  // namespace

RUK_EXPORT void TearDown(void) {
  g_shift = kInitialShift;
  g_scale = 1.0;
  g_seed = kInitialSeed;
}

RUK_EXPORT RukWord SetShift(RukWord* args) {
  g_shift = args[0] > kMaxShift ? kMaxShift : args[0];
  g_scale = std::ldexp(1.0, static_cast<int>(g_shift));
  return 0;
}

RUK_EXPORT RukWord GetShift(RukWord*) { return g_shift; }

RUK_EXPORT RukWord Sin(RukWord* args) {
  return FixedPoint([](double x) { return std::sin(x); }, args[0]);
}
RUK_EXPORT RukWord Cos(RukWord* args) {
  return FixedPoint([](double x) { return std::cos(x); }, args[0]);
}
RUK_EXPORT RukWord Tan(RukWord* args) {
  return FixedPoint([](double x) { return std::tan(x); }, args[0]);
}
RUK_EXPORT RukWord Atan(RukWord* args) {
  return FixedPoint([](double x) { return std::atan(x); }, args[0]);
}

// Atan2 (a, b): the angle of the point (a, b), both taken as unsigned, so
// it lies between 0 and pi/2. Only the ratio matters: no division by scale.
RUK_EXPORT RukWord Atan2(RukWord* args) {
  const double a = static_cast<double>(args[0]);
  const double b = static_cast<double>(args[1]);
  return TruncateToWord(std::atan2(b, a) * g_scale);
}

RUK_EXPORT RukWord RandSeed(RukWord* args) {
  g_seed = args[0];
  return 0;
}

// Rand (n): the next number in 0 .. n-1; n = 0 gives 0 and leaves the
// sequence where it was.
RUK_EXPORT RukWord Rand(RukWord* args) {
  const uint32_t n = args[0];
  if (n == 0) return 0;
  g_seed = g_seed * kRandMultiplier + kRandIncrement;
  return (g_seed ^ kRandMask) % n;
}
