// The Assoc plug-in: tables that map text keys to typed values. The table
// itself is shared with Array (ruk_value_table.h); this file gives the key:
// the bytes of a string up to its first zero byte, compared byte for byte
// and case-sensitive, kept as the table's own copy (in the entry itself
// when short).
#include <cstring>

#include "ruk_value_table.h"

using ruk::plugin::Host;

namespace {

constexpr char kAssocTag[] = "HASSOC";

// The key's bytes taken eight (or four) at a time, short keys as one or two
// overlapping loads that stay inside the key, each mixed in by a multiply;
// a final mix makes the low bits (the first probe) depend on every byte.
// Which words a key gives is fixed by its length, so equal keys hash
// alike and the length is mixed in.
uint32_t HashText(const char* bytes, uint32_t length) {
  constexpr uint64_t kMul = 0xFF51AFD7ED558CCDull;
  uint64_t h = 0x9E3779B97F4A7C15ull ^ length;
  auto mix = [&](uint64_t word) {
    h = (h ^ word) * kMul;
    h ^= h >> 32;
  };
  if (length >= 8) {
    uint64_t word;
    for (uint32_t i = 0; i + 8 < length; i += 8) {
      std::memcpy(&word, bytes + i, 8);
      mix(word);
    }
    std::memcpy(&word, bytes + length - 8, 8);
    mix(word);
  } else if (length >= 4) {
    uint32_t low, high;
    std::memcpy(&low, bytes, 4);
    std::memcpy(&high, bytes + length - 4, 4);
    mix(uint64_t{high} << 32 | low);
  } else if (length > 0) {
    const auto byte = [&](uint32_t i) { return uint64_t{static_cast<unsigned char>(bytes[i])}; };
    mix(byte(0) | byte(length / 2) << 8 | byte(length - 1) << 16);
  }
  h ^= h >> 29;
  h *= 0xC4CEB9FE1A85EC53ull;
  h ^= h >> 32;
  return static_cast<uint32_t>(h);
}

// Whether the first and last Word of n bytes agree (sizeof(Word) <= n <=
// 2 * sizeof(Word)), which covers all n bytes.
template <typename Word>
inline bool SameEnds(const char* a, const char* b, uint32_t n) {
  Word a0, a1, b0, b1;
  std::memcpy(&a0, a, sizeof(Word));
  std::memcpy(&a1, a + n - sizeof(Word), sizeof(Word));
  std::memcpy(&b0, b, sizeof(Word));
  std::memcpy(&b1, b + n - sizeof(Word), sizeof(Word));
  return ((a0 ^ b0) | (a1 ^ b1)) == 0;
}

// Equal bytes, for the short keys most tables have without a library call:
// loads stay inside both ranges (the first and last eight or four bytes
// overlap for lengths between).
inline bool SameBytes(const char* a, const char* b, uint32_t n) {
  if (n > 16) return std::memcmp(a, b, n) == 0;
  if (n >= 8) return SameEnds<uint64_t>(a, b, n);
  if (n >= 4) return SameEnds<uint32_t>(a, b, n);
  for (uint32_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return false;
  return true;
}

// True when one of the eight bytes of `word` is zero.
inline bool HasZeroByte(uint64_t word) {
  return ((word - 0x0101010101010101ull) & ~word & 0x8080808080808080ull) != 0;
}

// The length of the text up to its first zero byte (all of it without one).
inline uint32_t TextLength(const char* bytes, uint32_t length) {
  if (length >= 8 && length <= 16) {
    uint64_t first, last;
    std::memcpy(&first, bytes, 8);
    std::memcpy(&last, bytes + length - 8, 8);
    if (!HasZeroByte(first) && !HasZeroByte(last)) return length;
  } else if (length >= 4 && length < 8) {
    uint32_t first, last;
    std::memcpy(&first, bytes, 4);
    std::memcpy(&last, bytes + length - 4, 4);
    if (!HasZeroByte(uint64_t{last} << 32 | first)) return length;
  } else if (length > 32) {
    const void* zero = std::memchr(bytes, 0, length);
    return zero != nullptr ? static_cast<uint32_t>(static_cast<const char*>(zero) - bytes) : length;
  }
  for (uint32_t i = 0; i < length; ++i)
    if (bytes[i] == 0) return i;
  return length;
}

struct TextKeys {
  // A key of up to kInline bytes is kept in the entry itself, so finding it
  // reads one place in memory; a longer one in a block of its own.
  static constexpr uint32_t kInline = 16;
  struct Entry {
    uint32_t length;
    uint32_t hash;
    uint32_t value;
    union {
      char* block;  // the table's copy, from MemAlloc, when length > kInline
      char text[kInline];
    } key;
    const char* Bytes() const { return length > kInline ? key.block : key.text; }
  };
  struct Key {
    const char* bytes;
    uint32_t length;
    uint32_t hash;
  };

  static const char* Tag() { return kAssocTag; }
  // A key handle of 0 is answered like an invalid table.
  static bool IsKeyArgument(RukWord argument) { return argument != 0; }
  // The key text ends at the string's first zero byte; a string never
  // written is the empty text.
  static void ReadKey(RukWord argument, Key& key) {
    const ruk::plugin::StringBytes text = ruk::plugin::ReadString(argument);
    key.bytes = text.data;
    key.length = TextLength(text.data, text.length);
    key.hash = HashText(key.bytes, key.length);
  }
  static uint32_t Hash(const Key& key) { return key.hash; }
  static uint32_t EntryHash(const Entry& entry) { return entry.hash; }
  static bool Matches(const Entry& entry, const Key& key) {
    return entry.hash == key.hash && entry.length == key.length && SameBytes(entry.Bytes(), key.bytes, key.length);
  }
  static bool StoreKey(Entry& entry, const Key& key) {
    if (key.length <= kInline) {
      std::memcpy(entry.key.text, key.bytes, key.length);
    } else {
      char* copy = static_cast<char*>(Host().MemAlloc(key.length));
      if (copy == nullptr) return false;
      std::memcpy(copy, key.bytes, key.length);
      entry.key.block = copy;
    }
    entry.length = key.length;
    entry.hash = key.hash;
    return true;
  }
  static void ReleaseKey(Entry& entry) {
    if (entry.length > kInline) Host().MemFree(entry.key.block);
  }
  // Text keys are always hashed.
  static bool DenseIndex(const Key&, uint32_t&) { return false; }
  static bool EntryDenseIndex(const Entry&, uint32_t&) { return false; }
};

}  // namespace

RUK_VALUE_TABLE_EXPORTS(TextKeys)

// The functions that only read their key string: the host may pass the
// caller's own string where a program passes a copy made for the call.
RUK_EXPORT const char* const* RukStringReaders(void) {
  static const char* const kReaders[] = {"Get", "GetHandle", "GetModule", "GetType", "IsFound", nullptr};
  return kReaders;
}
