// The Assoc plug-in: tables that map text keys to typed values. The table
// itself is shared with Array (ruk_value_table.h); this file gives the key:
// the bytes of a string up to its first zero byte, compared byte for byte
// and case-sensitive, kept as the table's own copy (in the entry itself
// when short).
#include <bit>
#include <cstring>

#include "ruk_value_table.h"

using ruk::plugin::Host;

namespace {

constexpr char kAssocTag[] = "HASSOC";

// A key of more than 16 bytes: its bytes taken eight at a time (the last
// eight overlapping the ones before), each mixed in by a multiply; a final
// mix makes the low bits (the first probe) depend on every byte. The
// length is mixed in, so equal keys hash alike and different lengths
// differ.
uint32_t HashLongText(const char* bytes, uint32_t length) {
  constexpr uint64_t kMul = 0xFF51AFD7ED558CCDull;
  uint64_t h = 0x9E3779B97F4A7C15ull ^ length;
  auto mix = [&](uint64_t word) {
    h = (h ^ word) * kMul;
    h ^= h >> 32;
  };
  uint64_t word;
  for (uint32_t i = 0; i + 8 < length; i += 8) {
    std::memcpy(&word, bytes + i, 8);
    mix(word);
  }
  std::memcpy(&word, bytes + length - 8, 8);
  mix(word);
  h ^= h >> 29;
  h *= 0xC4CEB9FE1A85EC53ull;
  h ^= h >> 32;
  return static_cast<uint32_t>(h);
}

// A key of at most 16 bytes, given as its two zero-padded words: one
// 64 x 64 -> 128-bit multiply of the words, each xor-ed with a constant,
// and the two halves of the product folded, so every bit of both words
// reaches the low bits the first probe uses. A key holds no zero byte, so
// its padded words alone tell it from every other key. The constants have
// the top bit of every byte set: only a key whose first (or second) eight
// bytes are exactly those bytes could make a factor zero.
inline uint32_t HashShortText(uint64_t low, uint64_t high) {
  constexpr uint64_t kSeedLow = 0xA0F6DDE4F8BDE4AFull;
  constexpr uint64_t kSeedHigh = 0xE783FED1A0B4A8DBull;
  static_assert((kSeedLow & 0x8080808080808080ull) == 0x8080808080808080ull);
  static_assert((kSeedHigh & 0x8080808080808080ull) == 0x8080808080808080ull);
  __extension__ using Wide = unsigned __int128;
  const Wide product = static_cast<Wide>(low ^ kSeedLow) * (high ^ kSeedHigh);
  const uint64_t folded = static_cast<uint64_t>(product) ^ static_cast<uint64_t>(product >> 64);
  return static_cast<uint32_t>(folded ^ (folded >> 32));
}

// True when one of the eight bytes of `word` is zero.
inline bool HasZeroByte(uint64_t word) {
  return ((word - 0x0101010101010101ull) & ~word & 0x8080808080808080ull) != 0;
}

// The length of the text up to its first zero byte (all of it without one).
inline uint32_t TextLength(const char* bytes, uint32_t length) {
  const void* zero = std::memchr(bytes, 0, length);
  return zero != nullptr ? static_cast<uint32_t>(static_cast<const char*>(zero) - bytes) : length;
}

// The n <= 16 bytes as two little-endian words, zero-padded, when none of
// them is zero; false (the words then say nothing) when one is. Loads stay
// inside the n bytes: one or two overlapping words, or three single bytes
// for n < 4, and the zero test reads exactly those loads.
inline bool ShortKeyWords(const char* bytes, uint32_t n, uint64_t& low, uint64_t& high) {
  static_assert(std::endian::native == std::endian::little, "the shifts below drop a word's first bytes");
  if (n >= 8) {
    uint64_t first, last;
    std::memcpy(&first, bytes, 8);
    std::memcpy(&last, bytes + n - 8, 8);
    low = first;
    high = n == 8 ? 0 : last >> (8 * (16 - n));
    return !HasZeroByte(first) && !HasZeroByte(last);
  }
  high = 0;
  if (n >= 4) {
    uint32_t first, last;
    std::memcpy(&first, bytes, 4);
    std::memcpy(&last, bytes + n - 4, 4);
    low = first | uint64_t{last} << (8 * (n - 4));
    return !HasZeroByte(uint64_t{last} << 32 | first);
  }
  if (n == 0) {
    low = 0;
    return true;
  }
  const auto byte = [&](uint32_t i) { return uint64_t{static_cast<unsigned char>(bytes[i])}; };
  const uint64_t b0 = byte(0), middle = byte(n / 2), end = byte(n - 1);
  low = b0 | middle << (8 * (n / 2)) | end << (8 * (n - 1));
  return b0 != 0 && middle != 0 && end != 0;
}

struct TextKeys {
  // A key of up to kInline bytes is kept in the entry itself, zero-padded,
  // so finding it reads one place in memory and compares two words; a
  // longer one in a block of its own.
  static constexpr uint32_t kInline = 16;
  struct Entry {
    uint32_t length;
    uint32_t hash;
    uint32_t value;
    union {
      char* block;  // the table's copy, from MemAlloc, when length > kInline
      uint64_t words[2];  // the text and zero padding, when length <= kInline
    } key;
  };
  struct Key {
    uint64_t low, high;  // the padded words of a key of up to kInline bytes
    const char* bytes;
    uint32_t length;
    uint32_t hash;  // of a longer key; a short key's is made when needed (Hash)
  };

  static const char* Tag() { return kAssocTag; }
  // A key handle of 0 is answered like an invalid table.
  static bool IsKeyArgument(RukWord argument) { return argument != 0; }
  // The key text ends at the string's first zero byte; a string never
  // written is the empty text. A short string without a zero byte (nearly
  // every key) is read, checked and hashed from the same one to three
  // loads; anything else is measured first.
  __attribute__((always_inline)) static void ReadKey(RukWord argument, Key& key) {
    const ruk::plugin::StringBytes text = ruk::plugin::ReadString(argument);
    key.bytes = text.data;
    if (text.length <= kInline && ShortKeyWords(text.data, text.length, key.low, key.high)) {
      key.length = text.length;
      key.hash = 0;
      return;
    }
    key = MeasuredKey(text);
  }
  // Out of line and by value, so that the key of the usual path never has
  // its address taken and stays in registers.
  __attribute__((noinline)) static Key MeasuredKey(ruk::plugin::StringBytes text) {
    Key key{0, 0, text.data, TextLength(text.data, text.length), 0};
    if (key.length <= kInline) {
      ShortKeyWords(text.data, key.length, key.low, key.high);
    } else {
      key.hash = HashLongText(key.bytes, key.length);
    }
    return key;
  }
  // A short key's hash is made here, when a probe needs it: a key found in
  // the slot the table guessed first (ValueTable::Find) needs none.
  static uint32_t Hash(const Key& key) { return IsShort(key) ? HashShortText(key.low, key.high) : key.hash; }
  static uint32_t EntryHash(const Entry& entry) { return entry.hash; }
  // A short key matches by its length and words alone (the table probes
  // for short keys with this compare only); a long one by its hash, length
  // and bytes.
  static bool IsShort(const Key& key) { return key.length <= kInline; }
  static bool MatchesShort(const Entry& entry, const Key& key) {
    return entry.length == key.length && entry.key.words[0] == key.low && entry.key.words[1] == key.high;
  }
  static bool Matches(const Entry& entry, const Key& key) {
    if (IsShort(key)) return MatchesShort(entry, key);
    return entry.hash == key.hash && entry.length == key.length &&
           SameLongKey(entry.key.block, key.bytes, key.length);
  }
  // Kept out of line: the probe loop of the short keys then needs no
  // registers saved around a library call.
  __attribute__((noinline)) static bool SameLongKey(const char* stored, const char* bytes, uint32_t length) {
    return std::memcmp(stored, bytes, length) == 0;
  }
  static bool StoreKey(Entry& entry, const Key& key) {
    if (key.length <= kInline) {
      entry.key.words[0] = key.low;
      entry.key.words[1] = key.high;
    } else {
      char* copy = static_cast<char*>(Host().MemAlloc(key.length));
      if (copy == nullptr) return false;
      std::memcpy(copy, key.bytes, key.length);
      entry.key.block = copy;
    }
    entry.length = key.length;
    entry.hash = Hash(key);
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
