// The table object shared by the Array and Assoc plug-ins: keys mapped to
// typed values (number, string, handle, module), kept in an open-addressing
// hash table whose memory comes from the host's MemAlloc.
//
// The two plug-ins differ only in their key: KeyTraits gives the slot
// layout, how a key argument is read, hashed, compared, stored and freed.
// RUK_VALUE_TABLE_EXPORTS(Traits) then defines the thirteen exports.
//
// Probing starts at hash & mask and continues with the perturbed sequence
// i = 5i + 1 + (perturb >>= 5), which visits every slot and breaks up the
// clusters of regular key patterns; integer keys hash to themselves, so a
// dense run of keys lands in a dense run of slots. Removed entries leave a
// tombstone; the table is rebuilt when live entries and tombstones fill two
// thirds of it.
//
// Keys that are small numbers (KeyTraits::DenseIndex) may instead live in a
// dense part: a control byte and a value word per index 0..denseCapacity-1,
// reached without hashing or probing, and filled in key order when a
// program walks a range of keys (a sieve, a list). Every key below
// denseCapacity lives there and only there. The dense part doubles to take
// a key just past it while the table's entries would fill at least a
// quarter of it, so it never costs more than a few words per entry.
#pragma once

#include <cstdint>
#include <cstring>

#include "ruk_plugin_support.h"

namespace ruk::plugin {

enum ValueType : uint32_t {
  kValueNumber = 0,
  kValueString = 1,
  kValueHandle = 2,
  kValueModule = 3,
};

// Slot states kept in a slot's control byte beside the value types.
inline constexpr uint8_t kSlotEmpty = 0xFF;
inline constexpr uint8_t kSlotRemoved = 0xFE;

inline bool SlotInUse(uint8_t control) { return control <= kValueModule; }

// The object a program holds as a table handle. Trivial, so that the
// registry's zero-filled block is an empty table.
//
// One MemAlloc block holds a control byte per slot (the value type, or
// empty, or removed) followed by the entries (key and value). Only the
// control bytes are cleared when the block is made, so a large table
// touches the memory of the entries it really holds.
template <class KeyTraits>
struct ValueTable {
  using Entry = typename KeyTraits::Entry;
  using Key = typename KeyTraits::Key;
  static constexpr uint32_t kNone = UINT32_MAX;
  static constexpr bool kShortKeys = requires(const Key& key) { KeyTraits::IsShort(key); };

  const char* tag;
  uint8_t* control;   // capacity control bytes, null while the table never held a key
  Entry* entries;     // capacity entries, in the same block after the control bytes
  uint32_t capacity;  // 0 or a power of two
  uint32_t live;      // entries in use
  uint32_t removed;   // tombstones
  uint8_t* denseControl;  // denseCapacity control bytes, then the values (one block)
  RukWord* denseValues;
  uint32_t denseCapacity;  // 0 or a power of two
  uint32_t denseLive;

  // Where one entry's type and value live, in either part; null when none.
  struct Slot {
    uint8_t* control;
    RukWord* value;
    explicit operator bool() const { return control != nullptr; }
  };

  // The entry of `key`, or a null slot. `guess`: as Find's.
  __attribute__((always_inline)) Slot Lookup(const Key& key, bool guess = true) {
    uint32_t index;
    if (KeyTraits::DenseIndex(key, index) && index < denseCapacity) {
      if (!SlotInUse(denseControl[index])) return {nullptr, nullptr};
      return {denseControl + index, denseValues + index};
    }
    const uint32_t i = Find(key, guess);
    if (i == kNone) return {nullptr, nullptr};
    return {control + i, &entries[i].value};
  }

  // The entry of `key`, made when missing (`created` is then set and the
  // caller stores a type and value at once). A null slot when memory is
  // short: the table is then as before.
  Slot LookupOrAdd(const Key& key, bool& created) {
    created = false;
    uint32_t index;
    if (KeyTraits::DenseIndex(key, index) && (index < denseCapacity || GrowDenseFor(index))) {
      if (!SlotInUse(denseControl[index])) {
        denseControl[index] = kValueNumber;  // the caller sets the real type
        ++denseLive;
        created = true;
      }
      return {denseControl + index, denseValues + index};
    }
    const uint32_t i = FindOrAdd(key, created);
    if (i == kNone) return {nullptr, nullptr};
    return {control + i, &entries[i].value};
  }

  // Removes the entry of `key` after `drop(type, value)`; nothing when
  // there is none.
  template <class Drop>
  void Erase(const Key& key, Drop&& drop) {
    uint32_t index;
    if (KeyTraits::DenseIndex(key, index) && index < denseCapacity) {
      if (!SlotInUse(denseControl[index])) return;
      drop(denseControl[index], denseValues[index]);
      denseControl[index] = kSlotEmpty;
      --denseLive;
      return;
    }
    const uint32_t i = Find(key);
    if (i == kNone) return;
    drop(control[i], entries[i].value);
    Remove(i);
  }

  // The slot of `key`, or kNone. Keys whose traits tell short keys apart
  // (KeyTraits::IsShort) probe with the short keys' compare alone, a loop
  // that calls nothing and so saves no registers; the others probe out of
  // line.
  //
  // A short key first tries the slot where the last short key was found,
  // in whichever table: a program asks about one key several times in a
  // row (IsFound, Get, then Set of a word), and the hit skips the hash and
  // the probe. The slot is only a guess, checked like any probed slot (in
  // range, in use, the same key), and a key lives in at most one slot of a
  // table, so a guess left over from another table, from before a rebuild
  // or from a removed entry finds only this table's entry of this key, or
  // nothing and the probe runs. A caller that is usually the first to ask
  // about a key (IsFound) passes `guess` false: it only leaves its slot for
  // the calls after it.
  __attribute__((always_inline)) uint32_t Find(const Key& key, bool guess = true) const {
    if constexpr (kShortKeys) {
      if (!KeyTraits::IsShort(key)) return FindLong(key);
      const uint32_t last = lastShortSlot_;
      if (guess && last < capacity && SlotInUse(control[last]) && KeyTraits::MatchesShort(entries[last], key))
        return last;
      const uint32_t i =
          Probe(key, [](const Entry& entry, const Key& k) { return KeyTraits::MatchesShort(entry, k); });
      if (i != kNone) lastShortSlot_ = i;
      return i;
    } else {
      return Probe(key, [](const Entry& entry, const Key& k) { return KeyTraits::Matches(entry, k); });
    }
  }
  __attribute__((noinline)) uint32_t FindLong(const Key& key) const {
    return Probe(key, [](const Entry& entry, const Key& k) { return KeyTraits::Matches(entry, k); });
  }

  template <class Same>
  uint32_t Probe(const Key& key, Same&& same) const {
    if (capacity == 0) return kNone;
    const uint32_t hash = KeyTraits::Hash(key);
    const uint32_t mask = capacity - 1;
    uint32_t i = hash & mask;
    uint32_t perturb = hash;
    for (;;) {
      const uint8_t c = control[i];
      if (c == kSlotEmpty) return kNone;
      if (c != kSlotRemoved && same(entries[i], key)) return i;
      perturb >>= 5;
      i = (i * 5 + perturb + 1) & mask;
    }
  }

  // The slot of `key`, made when missing (`created` is then set and the
  // caller stores a type and value at once). kNone when memory is short:
  // the table is then as before.
  uint32_t FindOrAdd(const Key& key, bool& created) {
    created = false;
    const uint32_t found = Find(key);
    if (found != kNone) return found;
    return Add(key, created);
  }

  // FindOrAdd's second half, out of line: the lookup that finds its key
  // (the usual case) then keeps fewer values alive across the probe loop.
  __attribute__((noinline)) uint32_t Add(const Key& key, bool& created) {
    if (!HasRoomForOneMore() && !Rebuild(CapacityFor(uint64_t{live} + 1))) return kNone;
    const uint32_t i = FreeSlotFor(KeyTraits::Hash(key));
    if (!KeyTraits::StoreKey(entries[i], key)) return kNone;
    if (control[i] == kSlotRemoved) --removed;
    control[i] = kValueNumber;  // the caller sets the real type
    ++live;
    created = true;
    return i;
  }

  // Removes the entry in slot i (its value is the caller's business).
  void Remove(uint32_t i) {
    KeyTraits::ReleaseKey(entries[i]);
    control[i] = kSlotRemoved;
    --live;
    ++removed;
  }

  // fn(type, value) for every entry of both parts.
  template <class Fn>
  void ForEachValue(Fn&& fn) {
    for (uint32_t i = 0; i < denseCapacity; ++i) {
      if (SlotInUse(denseControl[i])) fn(denseControl[i], denseValues[i]);
    }
    for (uint32_t i = 0; i < capacity; ++i) {
      if (SlotInUse(control[i])) fn(control[i], entries[i].value);
    }
  }

  // Frees every key and the slots; the values are the caller's business.
  void ReleaseStorage() {
    for (uint32_t i = 0; i < capacity; ++i) {
      if (SlotInUse(control[i])) KeyTraits::ReleaseKey(entries[i]);
    }
    Host().MemFree(control);
    Host().MemFree(denseControl);
    control = nullptr;
    entries = nullptr;
    capacity = live = removed = 0;
    denseControl = nullptr;
    denseValues = nullptr;
    denseCapacity = denseLive = 0;
  }

 private:
  // The slot the last probe for a short key found (Find), shared by every
  // table of the plug-in.
  static inline uint32_t lastShortSlot_ = 0;

  static constexpr uint32_t kMinCapacity = 8;
  static constexpr uint32_t kMinDense = 16;
  static constexpr uint32_t kMaxDense = uint32_t{1} << 28;

  // Makes the dense part take `index` when the table's entries would fill
  // at least a quarter of it; false (the key then goes to the hashed part)
  // when they would not, or when memory is short.
  bool GrowDenseFor(uint32_t index) {
    if (index >= kMaxDense) return false;
    uint64_t newCapacity = denseCapacity ? denseCapacity : kMinDense;
    while (newCapacity <= index) newCapacity *= 2;
    if (newCapacity > kMinDense && (uint64_t{denseLive} + live + 1) * 4 < newCapacity) return false;
    auto* block = static_cast<uint8_t*>(Host().MemAlloc(static_cast<uint32_t>(newCapacity * 5)));
    if (block == nullptr) return false;
    std::memset(block, kSlotEmpty, newCapacity);
    auto* values = reinterpret_cast<RukWord*>(block + newCapacity);
    if (denseCapacity != 0) {
      std::memcpy(block, denseControl, denseCapacity);
      std::memcpy(values, denseValues, size_t{denseCapacity} * sizeof(RukWord));
    }
    Host().MemFree(denseControl);
    denseControl = block;
    denseValues = values;
    denseCapacity = static_cast<uint32_t>(newCapacity);
    MoveHashedIntoDense();
    return true;
  }

  // Keys the dense part now covers leave the hashed part.
  void MoveHashedIntoDense() {
    for (uint32_t i = 0; i < capacity && live != 0; ++i) {
      uint32_t index;
      if (!SlotInUse(control[i]) || !KeyTraits::EntryDenseIndex(entries[i], index) || index >= denseCapacity)
        continue;
      denseControl[index] = control[i];
      denseValues[index] = entries[i].value;
      ++denseLive;
      Remove(i);
    }
  }

  bool HasRoomForOneMore() const {
    return capacity != 0 && (uint64_t{live} + removed + 1) * 3 <= uint64_t{capacity} * 2;
  }

  // The smallest power of two that holds `count` entries at most half full.
  static uint64_t CapacityFor(uint64_t count) {
    uint64_t capacity = kMinCapacity;
    while (capacity < count * 2) capacity *= 2;
    return capacity;
  }

  // Bytes before the entries: the control bytes, rounded up for alignment.
  static uint64_t EntryOffset(uint64_t capacity) {
    constexpr uint64_t align = alignof(Entry) < 16 ? 16 : alignof(Entry);
    return (capacity + align - 1) / align * align;
  }

  uint32_t FreeSlotFor(uint32_t hash) const {
    const uint32_t mask = capacity - 1;
    uint32_t i = hash & mask;
    uint32_t perturb = hash;
    while (SlotInUse(control[i])) {
      perturb >>= 5;
      i = (i * 5 + perturb + 1) & mask;
    }
    return i;
  }

  // Moves every entry into a new block of `newCapacity` slots; the old
  // block stays untouched when the new one cannot be allocated.
  bool Rebuild(uint64_t newCapacity) {
    const uint64_t offset = EntryOffset(newCapacity);
    const uint64_t bytes = offset + newCapacity * sizeof(Entry);
    if (bytes > UINT32_MAX) return false;
    auto* block = static_cast<uint8_t*>(Host().MemAlloc(static_cast<uint32_t>(bytes)));
    if (block == nullptr) return false;
    std::memset(block, kSlotEmpty, newCapacity);
    uint8_t* oldControl = control;
    Entry* oldEntries = entries;
    const uint32_t oldCapacity = capacity;
    control = block;
    entries = reinterpret_cast<Entry*>(block + offset);
    capacity = static_cast<uint32_t>(newCapacity);
    removed = 0;
    for (uint32_t i = 0; i < oldCapacity; ++i) {
      if (!SlotInUse(oldControl[i])) continue;
      const uint32_t j = FreeSlotFor(KeyTraits::EntryHash(oldEntries[i]));
      control[j] = oldControl[i];
      entries[j] = oldEntries[i];
    }
    Host().MemFree(oldControl);
    return true;
  }
};

// The thirteen functions of a table plug-in.
// A string value as a table keeps it: a MemAlloc block holding the length
// word and the bytes (the word is the block's address), or 0 for the empty
// text.
struct StoredText {
  // False, with (2, 0) raised, when memory is short.
  static bool Make(StringBytes text, RukWord& stored) {
    stored = 0;
    if (text.length == 0) return true;
    auto* block = static_cast<uint8_t*>(Host().MemAlloc(4 + text.length));
    if (block == nullptr || !IsHandleAddress(block)) {
      if (block != nullptr) Host().MemFree(block);
      RaiseNoMemory();
      return false;
    }
    std::memcpy(block, &text.length, 4);
    std::memcpy(block + 4, text.data, text.length);
    stored = static_cast<RukWord>(reinterpret_cast<uintptr_t>(block));
    return true;
  }
  static bool CopyInto(RukString target, RukWord stored) {
    if (stored == 0) return SetStringBytes(target, "", 0);
    const auto* block = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(stored));
    uint32_t length;
    std::memcpy(&length, block, 4);
    return SetStringBytes(target, reinterpret_cast<const char*>(block + 4), length);
  }
  static void Free(RukWord stored) {
    if (stored != 0) Host().MemFree(reinterpret_cast<void*>(static_cast<uintptr_t>(stored)));
  }
};

template <class KeyTraits>
class TablePlugin {
 public:
  using Table = ValueTable<KeyTraits>;
  using Entry = typename KeyTraits::Entry;
  using Key = typename KeyTraits::Key;

  static RukWord Create() {
    Table* table = Registry().template New<Table>(KeyTraits::Tag());
    return table == nullptr ? 0 : HandleOf(table);
  }

  static RukWord Delete(RukWord handle) {
    Table* table = FindTable(handle);
    if (table == nullptr) return 0;
    EmptyTable(table);
    Registry().Release(table);
    return 0;
  }

  // Deletes every table (and the strings stored in them): every handle dies.
  static void DeleteAll() {
    Registry().ReleaseAll([](void* object) { EmptyTable(static_cast<Table*>(object)); });
  }

  // The layers of Get, Set and IsFound (word, lookup, store) are forced
  // inline so that each export is one function calling only the host: the
  // compiler otherwise keeps one shared copy of each layer, about ten
  // instructions a call for the calls and saved registers between them.

  // Stores a number, handle or module value. A recent table whose dense
  // part already holds a value other than a string under the key (a
  // search that marks and clears entries again and again) takes the short
  // way: nothing to allocate or free, only the type and value change.
  __attribute__((always_inline)) static RukWord SetWord(const RukWord* args, ValueType type) {
    if constexpr (kDenseShortWay) {
      Table* table = Registry().template FindRecent<Table>(args[0], KeyTraits::Tag());
      uint32_t index;
      if (table && DenseKey(args[1], index) && index < table->denseCapacity) {
        uint8_t& control = table->denseControl[index];
        if (SlotInUse(control) && control != kValueString) {
          control = static_cast<uint8_t>(type);
          table->denseValues[index] = args[2];
          return 0;
        }
      }
      return SetWordAnyhow(args, type);
    } else {
      return StoreWord(args, type);  // no short way to keep small: all inline
    }
  }
  __attribute__((noinline)) static RukWord SetWordAnyhow(const RukWord* args, ValueType type) {
    return StoreWord(args, type);
  }
  __attribute__((always_inline)) static RukWord StoreWord(const RukWord* args, ValueType type) {
    Table* table = FindTable(args[0]);
    if (table == nullptr || !KeyTraits::IsKeyArgument(args[1])) return 0;
    Store(table, args[1], type, args[2]);
    return 0;
  }

  // Stores a copy of the string v (0 stores the empty text).
  //
  // A stored string is never handed out (GetString makes a new one), so it
  // is kept as its bytes alone: one MemAlloc block of the length word and
  // the bytes, 0 for the empty text. A short string then costs a small
  // block instead of a host string object with its 256-byte buffer.
  static RukWord SetString(const RukWord* args) {
    Table* table = FindTable(args[0]);
    if (table == nullptr || !KeyTraits::IsKeyArgument(args[1])) return 0;
    RukWord copy = 0;
    if (!StoredText::Make(ReadString(args[2]), copy)) return 0;
    if (!Store(table, args[1], kValueString, copy)) StoredText::Free(copy);
    return 0;
  }

  // The number, handle or module stored under k when its type matches.
  // A recent table and a key its dense part covers take the short way:
  // an index that holds no entry has a control byte that is no type.
  __attribute__((always_inline)) static RukWord GetWord(const RukWord* args, ValueType type) {
    if constexpr (kDenseShortWay) {
      Table* table = Registry().template FindRecent<Table>(args[0], KeyTraits::Tag());
      uint32_t index;
      if (table && DenseKey(args[1], index) && index < table->denseCapacity)
        return table->denseControl[index] == type ? table->denseValues[index] : 0;
      return GetWordAnyhow(args, type);
    } else {
      return FoundWord(args, type);  // no short way to keep small: all inline
    }
  }
  __attribute__((noinline)) static RukWord GetWordAnyhow(const RukWord* args, ValueType type) {
    return FoundWord(args, type);
  }
  __attribute__((always_inline)) static RukWord FoundWord(const RukWord* args, ValueType type) {
    const Slot slot = FindEntry(args[0], args[1]);
    return slot && *slot.control == type ? *slot.value : 0;
  }

  // A new string holding the stored string; empty when there is none.
  static RukWord GetString(const RukWord* args) {
    const RukString result = NewString();
    if (result == 0) return 0;
    const Slot slot = FindEntry(args[0], args[1]);
    if (slot && *slot.control == kValueString && !StoredText::CopyInto(result, *slot.value)) {
      DeleteString(result);
      return 0;
    }
    return result;
  }

  static RukWord DeleteValue(const RukWord* args) {
    Table* table = FindTable(args[0]);
    if (table == nullptr || !KeyTraits::IsKeyArgument(args[1])) return 0;
    Key key;
    KeyTraits::ReadKey(args[1], key);
    table->Erase(key, DropValue);
    return 0;
  }

  // IsFound usually asks first about a key that Get or Set then uses: it
  // makes no guess at the slot (ValueTable::Find), it only leaves it.
  static RukWord IsFound(const RukWord* args) { return FindEntry(args[0], args[1], false) ? 1 : 0; }

  // The stored type, -1 without an entry, 0 for an invalid table or key.
  static RukWord GetType(const RukWord* args) {
    Table* table = FindTable(args[0]);
    if (table == nullptr || !KeyTraits::IsKeyArgument(args[1])) return 0;
    Key key;
    KeyTraits::ReadKey(args[1], key);
    const Slot slot = table->Lookup(key);
    return slot ? *slot.control : IntResult(-1);
  }

 private:
  // The tables this plug-in handed out and has not deleted.
  static inline HandleRegistry registry_;
  static HandleRegistry& Registry() { return registry_; }

  static Table* FindTable(RukWord handle) {
    return Registry().template Find<Table>(handle, KeyTraits::Tag());
  }

  using Slot = typename Table::Slot;

  // The short ways of Get and Set, for keys that are plain numbers and may
  // live in the dense part (KeyTraits::kDenseKeys).
  static constexpr bool kDenseShortWay = requires { requires KeyTraits::kDenseKeys; };

  // The dense index of a key argument, when it is a key and may have one.
  static bool DenseKey(RukWord keyArgument, uint32_t& index) {
    if (!KeyTraits::IsKeyArgument(keyArgument)) return false;
    Key key;
    KeyTraits::ReadKey(keyArgument, key);
    return KeyTraits::DenseIndex(key, index);
  }

  // The entry of the key in the table; a null slot when there is none or
  // the handle is not a live table.
  __attribute__((always_inline)) static Slot FindEntry(RukWord handle, RukWord keyArgument, bool guess = true) {
    Table* table = FindTable(handle);
    if (table == nullptr || !KeyTraits::IsKeyArgument(keyArgument)) return {nullptr, nullptr};
    Key key;
    KeyTraits::ReadKey(keyArgument, key);
    return table->Lookup(key, guess);
  }

  static void EmptyTable(Table* table) {
    table->ForEachValue(DropValue);
    table->ReleaseStorage();
  }

  static void DropValue(uint8_t type, RukWord value) {
    if (type == kValueString) StoredText::Free(value);
  }

  // Puts (type, value) under the key, replacing (and deleting a string)
  // what was there. False, with (2, 0) raised, when memory is short.
  __attribute__((always_inline)) static bool Store(Table* table, RukWord keyArgument, ValueType type, RukWord value) {
    Key key;
    KeyTraits::ReadKey(keyArgument, key);
    bool created = false;
    const Slot slot = table->LookupOrAdd(key, created);
    if (!slot) {
      RaiseNoMemory();
      return false;
    }
    if (!created) DropValue(*slot.control, *slot.value);
    *slot.control = static_cast<uint8_t>(type);
    *slot.value = value;
    return true;
  }
};

}  // namespace ruk::plugin

// Defines SetUp and the exported functions of a table plug-in.
#define RUK_VALUE_TABLE_EXPORTS(Traits)                                                        \
  RUK_PLUGIN_SETUP()                                                                           \
  using RukTablePlugin = ruk::plugin::TablePlugin<Traits>;                                     \
  RUK_EXPORT void TearDown(void) { RukTablePlugin::DeleteAll(); }                              \
  RUK_EXPORT RukWord Create(RukWord*) { return RukTablePlugin::Create(); }                     \
  RUK_EXPORT RukWord Delete(RukWord* args) { return RukTablePlugin::Delete(args[0]); }         \
  RUK_EXPORT RukWord Set(RukWord* args) {                                                      \
    return RukTablePlugin::SetWord(args, ruk::plugin::kValueNumber);                           \
  }                                                                                            \
  RUK_EXPORT RukWord SetString(RukWord* args) { return RukTablePlugin::SetString(args); }      \
  RUK_EXPORT RukWord SetHandle(RukWord* args) {                                                \
    return RukTablePlugin::SetWord(args, ruk::plugin::kValueHandle);                           \
  }                                                                                            \
  RUK_EXPORT RukWord SetModule(RukWord* args) {                                                \
    return RukTablePlugin::SetWord(args, ruk::plugin::kValueModule);                           \
  }                                                                                            \
  RUK_EXPORT RukWord Get(RukWord* args) {                                                      \
    return RukTablePlugin::GetWord(args, ruk::plugin::kValueNumber);                           \
  }                                                                                            \
  RUK_EXPORT RukWord GetString(RukWord* args) { return RukTablePlugin::GetString(args); }      \
  RUK_EXPORT RukWord GetHandle(RukWord* args) {                                                \
    return RukTablePlugin::GetWord(args, ruk::plugin::kValueHandle);                           \
  }                                                                                            \
  RUK_EXPORT RukWord GetModule(RukWord* args) {                                                \
    return RukTablePlugin::GetWord(args, ruk::plugin::kValueModule);                           \
  }                                                                                            \
  RUK_EXPORT RukWord DeleteValue(RukWord* args) { return RukTablePlugin::DeleteValue(args); }  \
  RUK_EXPORT RukWord IsFound(RukWord* args) { return RukTablePlugin::IsFound(args); }          \
  RUK_EXPORT RukWord GetType(RukWord* args) { return RukTablePlugin::GetType(args); }
