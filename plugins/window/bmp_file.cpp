#include "bmp_file.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdio>
#include <memory>

namespace ruk::window {
namespace {

// Larger files are refused rather than read whole into memory.
constexpr long kMaxFileBytes = 256L << 20;
// Images beyond this many pixels are refused (a header may claim anything).
constexpr int64_t kMaxPixels = int64_t{1} << 26;

bool ReadWholeFile(const std::string& path, std::vector<unsigned char>* bytes) {
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rb"), std::fclose);
  if (!file) return false;
  if (std::fseek(file.get(), 0, SEEK_END) != 0) return false;
  const long size = std::ftell(file.get());
  if (size < 2 || size > kMaxFileBytes) return false;
  std::rewind(file.get());
  bytes->resize(static_cast<size_t>(size));
  return std::fread(bytes->data(), 1, bytes->size(), file.get()) == bytes->size();
}

// Keeps the decoder from allocating an image of the size a broken header
// claims: it decodes to one pixel instead, and the file is refused.
void RefuseHugeImages(GdkPixbufLoader* loader, gint width, gint height, gpointer refused) {
  if (width <= 0 || height <= 0 || int64_t{width} * height > kMaxPixels) {
    *static_cast<bool*>(refused) = true;
    gdk_pixbuf_loader_set_size(loader, 1, 1);
  }
}

uint32_t ReadU32(const std::vector<unsigned char>& b, size_t at) {
  return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 | uint32_t{b[at + 3]} << 24;
}
uint16_t ReadU16(const std::vector<unsigned char>& b, size_t at) {
  return static_cast<uint16_t>(b[at] | b[at + 1] << 8);
}
void WriteU32(std::vector<unsigned char>* b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) (*b)[at + i] = static_cast<unsigned char>(v >> (8 * i));
}

// Files of 16 bits per pixel and more may carry a colour table they do not
// use; the decoder then looks for the pixels in the wrong place. Such a
// table is dropped, and the pixels follow the header (and its masks).
void DropUnusedColourTable(std::vector<unsigned char>* bytes) {
  constexpr size_t kFileHeader = 14, kInfoHeader = 40, kMasks = 12;
  const std::vector<unsigned char>& b = *bytes;
  if (b.size() < kFileHeader + kInfoHeader || ReadU32(b, 14) != kInfoHeader) return;
  const uint16_t bitCount = ReadU16(b, 28);
  const uint32_t compression = ReadU32(b, 30);
  if (bitCount < 16 || (compression != 0 && compression != 3) || ReadU32(b, 46) == 0) return;
  const size_t header = kFileHeader + kInfoHeader + (compression == 3 ? kMasks : 0);
  const uint32_t pixelsAt = ReadU32(b, 10);
  if (pixelsAt <= header || pixelsAt >= b.size()) return;
  std::vector<unsigned char> normal(b.begin(), b.begin() + static_cast<ptrdiff_t>(header));
  normal.insert(normal.end(), b.begin() + pixelsAt, b.end());
  WriteU32(&normal, 10, static_cast<uint32_t>(header));
  WriteU32(&normal, 46, 0);
  WriteU32(&normal, 2, static_cast<uint32_t>(normal.size()));
  *bytes = std::move(normal);
}

GdkPixbuf* Decode(const std::vector<unsigned char>& bytes) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("bmp", nullptr);
  if (loader == nullptr) return nullptr;
  bool refused = false;
  g_signal_connect(loader, "size-prepared", G_CALLBACK(RefuseHugeImages), &refused);
  bool ok = gdk_pixbuf_loader_write(loader, bytes.data(), bytes.size(), nullptr);
  ok = gdk_pixbuf_loader_close(loader, nullptr) && ok && !refused;
  GdkPixbuf* pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (pixbuf != nullptr) g_object_ref(pixbuf);
  g_object_unref(loader);
  return pixbuf;
}

}  // namespace

bool DecodeBmpFile(const std::string& path, BmpImage* out) {
  std::vector<unsigned char> bytes;
  if (!ReadWholeFile(path, &bytes) || bytes[0] != 'B' || bytes[1] != 'M') return false;
  DropUnusedColourTable(&bytes);
  GdkPixbuf* pixbuf = Decode(bytes);
  if (pixbuf == nullptr) return false;
  const int width = gdk_pixbuf_get_width(pixbuf);
  const int height = gdk_pixbuf_get_height(pixbuf);
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const bool usable = width > 0 && height > 0 && int64_t{width} * height <= kMaxPixels &&
                      gdk_pixbuf_get_bits_per_sample(pixbuf) == 8 && channels >= 3;
  if (usable) {
    const guchar* data = gdk_pixbuf_read_pixels(pixbuf);
    out->width = width;
    out->height = height;
    out->pixels.resize(static_cast<size_t>(width) * static_cast<size_t>(height));
    for (int y = 0; y < height; ++y) {
      const guchar* row = data + static_cast<ptrdiff_t>(y) * stride;
      for (int x = 0; x < width; ++x) {
        const guchar* p = row + x * channels;
        out->pixels[static_cast<size_t>(y) * width + x] =
            (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
      }
    }
  }
  g_object_unref(pixbuf);
  return usable;
}

}  // namespace ruk::window
