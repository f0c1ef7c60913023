// ruk_bench_gen OUTDIR: writes the compiled benchmark programs (and the
// bundled hello example) into OUTDIR.
#include <cstdio>
#include <fstream>
#include <string>

#include "bench/programs.h"

namespace {

// Binary mode keeps the bytes unchanged. A failed open makes the write fail too, so the one check
// at the end covers both.
bool WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(f);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTDIR\n", argv[0]);
    return 2;
  }
  std::string dir = argv[1];
  // The first failure skips the remaining files, and OUTDIR must already exist. The arguments 32
  // and 3000 belong to the results bench/runner.cpp expects, 2178309 and 23135141.
  bool ok = WriteFile(dir + "/fib.RUK", ruk::bench::FibProgram(32)) &&
            WriteFile(dir + "/loop.RUK", ruk::bench::LoopProgram(3000)) &&
            WriteFile(dir + "/empty.RUK", ruk::bench::EmptyProgram()) &&
            WriteFile(dir + "/hello.RUK", ruk::bench::HelloProgram());
  if (!ok) std::fprintf(stderr, "cannot write into %s\n", dir.c_str());
  return ok ? 0 : 1;
}
