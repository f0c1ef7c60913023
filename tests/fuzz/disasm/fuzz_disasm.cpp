// Fuzz target: arbitrary bytes through rukdisa's reader and lister.
#include <cstdint>
#include <cstdio>

#include "disasm/disasm.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FILE* sink = std::fopen("/dev/null", "w");
  ruk::disasm::Image* image = nullptr;
  if (ruk::disasm::LoadImageFromBytes(data, size, &image) == 0) {
    ruk::disasm::ListImage(image, sink);
    ruk::disasm::IsTruncated(image);
    ruk::disasm::FreeImage(image);
  }
  return 0;
}
