// The compiled file: "RUKa", code word count, data byte count, code words,
// data bytes; all little-endian.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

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

// ---- Reading a compiled file ------------------------------------------------
//
// The one rule for a file shorter than its header announces, shared by the
// machine's loader and rukdisa: what the file holds is kept, and nothing
// else.
// - A file that has the magic but fewer than 12 bytes reads as N = 0, D = 0
//   (a count cut short reads as 0).
// - Whole code words up to N are kept; a partial last word (1 to 3 bytes) is
//   dropped.
// - Data bytes up to D are taken only from what follows the N announced code
//   words, so the bytes of a partial code word never become data.
// - Bytes after the announced data are ignored.
// The counts come from what was read, never from the header alone, so a
// forged header announcing 4 Gi words costs nothing.
struct CompiledFileView {
  uint32_t announcedCodeWords = 0;  // N from the header
  uint32_t announcedDataBytes = 0;  // D from the header
  uint32_t codeWords = 0;           // whole code words the file holds (at most N)
  uint32_t dataBytes = 0;           // data bytes the file holds (at most D)
  const unsigned char* code = nullptr;  // codeWords little-endian words
  const unsigned char* data = nullptr;  // dataBytes bytes

  bool IsShort() const { return codeWords != announcedCodeWords || dataBytes != announcedDataBytes; }
  uint32_t CodeWord(uint32_t index) const { return ReadLE32(code + 4u * size_t{index}); }
};

inline bool HasCompiledMagic(const unsigned char* bytes, size_t size) {
  return size >= 4 && std::memcmp(bytes, kCompiledMagic, 4) == 0;
}

// N and D from the first `size` bytes of a file (a count cut short reads as
// 0).
struct AnnouncedCounts {
  uint32_t codeWords = 0;
  uint32_t dataBytes = 0;
};

inline AnnouncedCounts ReadAnnouncedCounts(const unsigned char* header, size_t size) {
  AnnouncedCounts counts;
  if (size >= 8) counts.codeWords = ReadLE32(header + 4);
  if (size >= kCompiledHeaderBytes) counts.dataBytes = ReadLE32(header + 8);
  return counts;
}

// Bytes after the header that the announced counts cover: the most a reader
// needs from a file whose header it has read (none when the header is cut
// short, as such a file has no body).
inline uint64_t AnnouncedBodyBytes(const unsigned char* header, size_t size) {
  if (size < kCompiledHeaderBytes) return 0;
  const AnnouncedCounts counts = ReadAnnouncedCounts(header, size);
  return uint64_t{counts.codeWords} * 4u + counts.dataBytes;
}

// What the rule keeps of a file whose body (the bytes after the header) is
// `bodyBytes` long.
struct HeldSizes {
  uint32_t codeWords = 0;
  uint32_t dataBytes = 0;
};

inline HeldSizes SizesHeld(const AnnouncedCounts& counts, uint64_t bodyBytes) {
  const uint64_t announcedCodeBytes = uint64_t{counts.codeWords} * 4u;
  const uint64_t afterCode = bodyBytes > announcedCodeBytes ? bodyBytes - announcedCodeBytes : 0;
  HeldSizes held;
  held.codeWords = static_cast<uint32_t>(std::min(announcedCodeBytes, bodyBytes) / 4u);
  held.dataBytes = static_cast<uint32_t>(std::min<uint64_t>(counts.dataBytes, afterCode));
  return held;
}

// Larger programs are refused as out of memory before anything is read.
inline bool WithinProgramLimits(const HeldSizes& sizes) {
  return sizes.codeWords <= kMaxProgramCodeWords && sizes.dataBytes <= kMaxProgramDataBytes;
}

// Reads a compiled file held in memory by the rule above. False when the
// bytes do not start with the magic.
inline bool ReadCompiledFile(const unsigned char* bytes, size_t size, CompiledFileView* view) {
  *view = CompiledFileView{};
  if (!HasCompiledMagic(bytes, size)) return false;
  const AnnouncedCounts counts = ReadAnnouncedCounts(bytes, size);
  view->announcedCodeWords = counts.codeWords;
  view->announcedDataBytes = counts.dataBytes;
  if (size <= kCompiledHeaderBytes) return true;
  const HeldSizes held = SizesHeld(counts, size - kCompiledHeaderBytes);
  view->codeWords = held.codeWords;
  view->dataBytes = held.dataBytes;
  view->code = bytes + kCompiledHeaderBytes;
  view->data = view->code + std::min<uint64_t>(uint64_t{counts.codeWords} * 4u, size - kCompiledHeaderBytes);
  return true;
}

}  // namespace ruk
