// The compiled file: "RUKa", code word count, data byte count, code words,
// data bytes; all little-endian.
#pragma once
#include <cstdint>

namespace ruk {

inline constexpr char kCompiledMagic[4] = {'R', 'U', 'K', 'a'};
inline constexpr uint32_t kCompiledHeaderBytes = 12;
inline constexpr uint32_t kMemoryWords = 65536;

// The largest program a loader accepts: four times the code and sixteen
// times the data the compiler can emit, yet small enough that a crafted
// file (a sparse file of a gigabyte costs a few kilobytes of disk) cannot
// make a loader claim gigabytes: the run's dispatch table alone takes 16
// bytes per code word. Larger programs are refused as out of memory.
inline constexpr uint32_t kMaxProgramCodeWords = 1u << 22;  // 4,194,304 words
inline constexpr uint32_t kMaxProgramDataBytes = 1u << 24;  // 16 MiB

// Result codes shared by the loaders (odd, so they never look like objects).
enum LoadResult : int {
  kLoadOk = 0,
  kLoadCannotOpen = 1,
  kLoadNoMemory = 5,
  kLoadBadFormat = 9,
};

// A data item takes its 4-byte length word plus the content padded to 4.
inline constexpr uint32_t DataItemSize(uint32_t length) {
  return 4u + ((length + 3u) & ~3u);
}

inline uint32_t ReadLE32(const unsigned char* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline void WriteLE32(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
  p[2] = static_cast<unsigned char>(v >> 16);
  p[3] = static_cast<unsigned char>(v >> 24);
}

}  // namespace ruk
