#include "tools/rukbank/resample.h"

#include <algorithm>
#include <numbers>

namespace ruk::rukbank {
namespace {

constexpr int kZeroCrossings = 12;  // kernel half-width, in cut-off periods
constexpr int kTableSteps = 256;    // table entries per cut-off period

double Sinc(double x) {
  if (x == 0) return 1;
  double px = std::numbers::pi * x;
  return std::sin(px) / px;
}

double Blackman(double u) {  // u in -1..1
  double a = std::numbers::pi * (u + 1);
  return 0.42 - 0.5 * std::cos(a) + 0.08 * std::cos(2 * a);
}

}  // namespace

Resampler::Resampler(double ratio) : identity_(ratio == 1.0) {
  // Slightly below the output's Nyquist frequency leaves the window room.
  double cutoff = std::min(1.0, ratio) * 0.95;
  halfWidth_ = kZeroCrossings / cutoff;
  stepsPerSample_ = kTableSteps * cutoff;
  size_t entries = static_cast<size_t>(halfWidth_ * stepsPerSample_) + 2;
  table_.resize(entries);
  for (size_t k = 0; k < entries; ++k) {
    double x = static_cast<double>(k) / stepsPerSample_;
    table_[k] = x >= halfWidth_ ? 0 : cutoff * Sinc(cutoff * x) * Blackman(x / halfWidth_);
  }
}

double Resampler::Kernel(double x) const {
  double pos = std::abs(x) * stepsPerSample_;
  size_t k = static_cast<size_t>(pos);
  if (k + 1 >= table_.size()) return 0;
  double frac = pos - static_cast<double>(k);
  return table_[k] + (table_[k + 1] - table_[k]) * frac;
}

}  // namespace ruk::rukbank
