// The Assoc plug-in: tables that map text keys to typed values. The table
// itself is shared with Array (ruk_value_table.h); this file gives the key:
// the bytes of a string up to its first zero byte, compared byte for byte
// and case-sensitive, kept as the table's own zero-terminated copy.
#include <cstring>

#include "ruk_value_table.h"

using ruk::plugin::Host;

namespace {

constexpr char kAssocTag[] = "HASSOC";

// FNV-1a over the key's bytes, finished with a final mix so that the low
// bits (the first probe) depend on every byte.
uint32_t HashText(const char* bytes, uint32_t length) {
  uint32_t h = 2166136261u;
  for (uint32_t i = 0; i < length; ++i) {
    h ^= static_cast<unsigned char>(bytes[i]);
    h *= 16777619u;
  }
  h ^= h >> 16;
  h *= 0x85EBCA6Bu;
  h ^= h >> 13;
  h *= 0xC2B2AE35u;
  h ^= h >> 16;
  return h;
}

struct TextKeys {
  struct Entry {
    char* key;  // the table's copy, zero-terminated, from MemAlloc
    uint32_t length;
    uint32_t hash;
    uint32_t value;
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
    const void* zero = std::memchr(text.data, 0, text.length);
    key.bytes = text.data;
    key.length = zero != nullptr ? static_cast<uint32_t>(static_cast<const char*>(zero) - text.data)
                                 : text.length;
    key.hash = HashText(key.bytes, key.length);
  }
  static uint32_t Hash(const Key& key) { return key.hash; }
  static uint32_t EntryHash(const Entry& entry) { return entry.hash; }
  static bool Matches(const Entry& entry, const Key& key) {
    return entry.hash == key.hash && entry.length == key.length &&
           std::memcmp(entry.key, key.bytes, key.length) == 0;
  }
  static bool StoreKey(Entry& entry, const Key& key) {
    char* copy = static_cast<char*>(Host().MemAlloc(key.length + 1));
    if (copy == nullptr) return false;
    std::memcpy(copy, key.bytes, key.length);
    copy[key.length] = 0;
    entry.key = copy;
    entry.length = key.length;
    entry.hash = key.hash;
    return true;
  }
  static void ReleaseKey(Entry& entry) { Host().MemFree(entry.key); }
  // Text keys are always hashed.
  static bool DenseIndex(const Key&, uint32_t&) { return false; }
  static bool EntryDenseIndex(const Entry&, uint32_t&) { return false; }
};

}  // namespace

RUK_VALUE_TABLE_EXPORTS(TextKeys)
