// Windows bitmap files decoded into 0x00RRGGBB pixels (cairo's RGB24 layout,
// top row first). The decoding is gdk-pixbuf's; this layer checks the "BM"
// signature, bounds what is read, and drops any alpha channel, because the
// desktop copies bitmap pixels as they are.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ruk::window {

struct BmpImage {
  int width = 0;
  int height = 0;
  std::vector<uint32_t> pixels;  // width * height, row by row from the top
};

// False for a file that cannot be read, does not begin with "BM", or that
// the decoder refuses.
bool DecodeBmpFile(const std::string& path, BmpImage* out);

}  // namespace ruk::window
