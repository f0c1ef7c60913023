// Band-limited resampling of SoundFont samples: a windowed-sinc kernel
// evaluated at any fractional input position, with the input supplied by a
// function so that loops can be continued past their end.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

namespace ruk::rukbank {

class Resampler {
 public:
  // `ratio` = output rate / input rate. When it is below 1 the kernel's
  // cut-off falls with it, so downsampling does not alias.
  explicit Resampler(double ratio);

  // The band-limited input at position t (in input samples); at(i) returns
  // input sample i for any integer i.
  template <typename At>
  double ValueAt(double t, At&& at) const {
    if (identity_ && t == std::floor(t)) return at(static_cast<long>(t));  // nothing to filter
    long first = static_cast<long>(std::ceil(t - halfWidth_));
    long last = static_cast<long>(std::floor(t + halfWidth_));
    double sum = 0;
    for (long i = first; i <= last; ++i) sum += at(i) * Kernel(t - static_cast<double>(i));
    return sum;
  }

 private:
  double Kernel(double x) const;

  bool identity_ = false;  // ratio 1: the input's own samples
  double halfWidth_ = 0;  // in input samples
  double stepsPerSample_ = 0;
  std::vector<double> table_;  // the kernel at x = k / stepsPerSample_, k >= 0
};

}  // namespace ruk::rukbank
