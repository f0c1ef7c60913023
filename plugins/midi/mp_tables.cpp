// The two fixed tables, computed once from their formulas.
#include <cmath>

#include "mp_common.h"

namespace ruk::midi {

const int32_t* FrequencyTable() {
  static const auto table = [] {
    struct T { int32_t v[128]; } t{};
    for (int n = 0; n < 128; ++n)
      t.v[n] = static_cast<int32_t>(std::floor(440.0 * 128.0 * std::pow(2.0, (n - 69) / 12.0)));
    return t;
  }();
  return table.v;
}

const int32_t* SineTable() {
  static const auto table = [] {
    struct T { int32_t v[256]; } t{};
    // Plain double arithmetic: cos at the quarter points is a tiny
    // non-zero value, which is what makes sine[64] -1 and sine[192] 0.
    for (int i = 0; i < 256; ++i)
      t.v[i] = static_cast<int32_t>(std::floor(-127.0 * std::cos(2.0 * M_PI * i / 256.0)));
    return t;
  }();
  return table.v;
}

}  // namespace ruk::midi
