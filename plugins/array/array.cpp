// The Array plug-in: tables that map 32-bit integer keys to typed values.
// The table itself is shared with Assoc (ruk_value_table.h); this file
// gives the key: the integer as it comes, hashed to itself. Keys taken in
// arithmetic progression (the usual loop over a table) then visit the
// slots in a fixed stride that the processor's prefetcher follows, which
// no mixing hash allows; regular patterns that meet in the same first slot
// (multiples of a power of two) are parted by the perturbed probing. Keys
// from 0 up live in the table's dense part while it stays a quarter full,
// as the keys of a list or a sieve do.
#include "ruk_value_table.h"

namespace {

constexpr char kArrayTag[] = "HARRAY";

struct IntegerKeys {
  struct Entry {
    uint32_t key;
    uint32_t value;
  };
  struct Key {
    uint32_t value;
  };

  static const char* Tag() { return kArrayTag; }
  static bool IsKeyArgument(RukWord) { return true; }
  static void ReadKey(RukWord argument, Key& key) { key.value = argument; }
  static uint32_t Hash(const Key& key) { return key.value; }
  static uint32_t EntryHash(const Entry& entry) { return entry.key; }
  static bool Matches(const Entry& entry, const Key& key) { return entry.key == key.value; }
  static bool StoreKey(Entry& entry, const Key& key) {
    entry.key = key.value;
    return true;
  }
  static void ReleaseKey(Entry&) {}
  // Keys from 0 up may live in the table's dense part, and Get and Set
  // reach them there the short way.
  static constexpr bool kDenseKeys = true;
  static bool DenseIndex(const Key& key, uint32_t& index) {
    index = key.value;
    return true;
  }
  static bool EntryDenseIndex(const Entry& entry, uint32_t& index) {
    index = entry.key;
    return true;
  }
};

}  // namespace

RUK_VALUE_TABLE_EXPORTS(IntegerKeys)
