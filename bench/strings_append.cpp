// ruk_bench_strings: appends 10 bytes n times to one string through the
// machine's string functions, for growing n. Linear growth keeps the cost
// per append flat; a fixed growth step would make it rise with n.
#include <algorithm>
#include <chrono>
#include <cstdio>

#include "vm/vm.h"

namespace {

// Best of several rounds: seconds for n appends to a fresh string.
double TimeAppends(uint32_t n) {
  double best = 1e9;
  for (int round = 0; round < 5; ++round) {
    RukString s = ruk::StrCreate();
    auto start = std::chrono::steady_clock::now();
    for (uint32_t i = 0; i < n; ++i) ruk::StrAppend(s, "0123456789", 10);
    double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    bool whole = ruk::StrLength(s) == n * 10u;
    ruk::StrDelete(s);
    if (!whole) return -1;
    best = std::min(best, t);
  }
  return best;
}

}  // namespace

int main() {
  ruk::PrepareStringList();
  const uint32_t sizes[] = {25000, 50000, 100000, 200000};
  double perAppend[4] = {};
  std::printf("string append, 10 bytes each (best of 5):\n");
  for (int k = 0; k < 4; ++k) {
    double t = TimeAppends(sizes[k]);
    if (t < 0) {
      std::printf("  %7u appends: wrong final length\n", sizes[k]);
      return 1;
    }
    perAppend[k] = t / sizes[k] * 1e9;
    std::printf("  %7u appends: %8.3f ms  %6.1f ns/append\n", sizes[k], t * 1e3, perAppend[k]);
  }
  double growth = perAppend[3] / perAppend[0];
  std::printf("  cost per append at 200000 vs 25000: x%.2f (%s)\n", growth,
              growth < 2.0 ? "linear" : "NOT linear");
  ruk::ReleaseAllStrings();
  return growth < 2.0 ? 0 : 1;
}
