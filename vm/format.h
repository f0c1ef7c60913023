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

// Bytes after the header that the announced counts cover: the most a reader
// needs from a file whose header it has read.
inline uint64_t AnnouncedBodyBytes(const unsigned char* header, size_t size) {
  if (size < kCompiledHeaderBytes) return 0;
  return uint64_t{ReadLE32(header + 4)} * 4u + ReadLE32(header + 8);
}

// Reads a compiled file held in memory by the rule above. False when the
// bytes do not start with the magic.
inline bool ReadCompiledFile(const unsigned char* bytes, size_t size, CompiledFileView* view) {
  *view = CompiledFileView{};
  if (!HasCompiledMagic(bytes, size)) return false;
  if (size >= 8) view->announcedCodeWords = ReadLE32(bytes + 4);
  if (size >= kCompiledHeaderBytes) view->announcedDataBytes = ReadLE32(bytes + 8);
  if (size <= kCompiledHeaderBytes) return true;
  const unsigned char* body = bytes + kCompiledHeaderBytes;
  const uint64_t bodySize = size - kCompiledHeaderBytes;
  const uint64_t announcedCodeBytes = uint64_t{view->announcedCodeWords} * 4u;
  view->codeWords = static_cast<uint32_t>(std::min(announcedCodeBytes, bodySize) / 4u);
  const uint64_t afterCode = bodySize > announcedCodeBytes ? bodySize - announcedCodeBytes : 0;
  view->dataBytes = static_cast<uint32_t>(std::min<uint64_t>(view->announcedDataBytes, afterCode));
  view->code = body;
  view->data = body + std::min(announcedCodeBytes, bodySize);
  return true;
}

}  // namespace ruk
