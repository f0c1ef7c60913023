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

  const char* tag;
  uint8_t* control;   // capacity control bytes, null while the table never held a key
  Entry* entries;     // capacity entries, in the same block after the control bytes
  uint32_t capacity;  // 0 or a power of two
  uint32_t live;      // entries in use
  uint32_t removed;   // tombstones

  // The slot of `key`, or kNone.
  uint32_t Find(const Key& key) const {
    if (capacity == 0) return kNone;
    const uint32_t hash = KeyTraits::Hash(key);
    const uint32_t mask = capacity - 1;
    uint32_t i = hash & mask;
    uint32_t perturb = hash;
    for (;;) {
      const uint8_t c = control[i];
      if (c == kSlotEmpty) return kNone;
      if (c != kSlotRemoved && KeyTraits::Matches(entries[i], key)) return i;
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

  template <class Fn>
  void ForEachEntry(Fn&& fn) {
    for (uint32_t i = 0; i < capacity; ++i) {
      if (SlotInUse(control[i])) fn(control[i], entries[i]);
    }
  }

  // Frees every key and the slots; the values are the caller's business.
  void ReleaseStorage() {
    ForEachEntry([](uint8_t, Entry& entry) { KeyTraits::ReleaseKey(entry); });
    Host().MemFree(control);
    control = nullptr;
    entries = nullptr;
    capacity = live = removed = 0;
  }

 private:
  static constexpr uint32_t kMinCapacity = 8;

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

  // Stores a number, handle or module value.
  static RukWord SetWord(const RukWord* args, ValueType type) {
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
  static RukWord GetWord(const RukWord* args, ValueType type) {
    const Table* table = nullptr;
    const uint32_t i = FindEntry(args[0], args[1], table);
    return i != Table::kNone && table->control[i] == type ? table->entries[i].value : 0;
  }

  // A new string holding the stored string; empty when there is none.
  static RukWord GetString(const RukWord* args) {
    const RukString result = NewString();
    if (result == 0) return 0;
    const Table* table = nullptr;
    const uint32_t i = FindEntry(args[0], args[1], table);
    if (i != Table::kNone && table->control[i] == kValueString &&
        !StoredText::CopyInto(result, table->entries[i].value)) {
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
    const uint32_t i = table->Find(key);
    if (i != Table::kNone) {
      DropValue(table->control[i], table->entries[i]);
      table->Remove(i);
    }
    return 0;
  }

  static RukWord IsFound(const RukWord* args) {
    const Table* table = nullptr;
    return FindEntry(args[0], args[1], table) != Table::kNone ? 1 : 0;
  }

  // The stored type, -1 without an entry, 0 for an invalid table or key.
  static RukWord GetType(const RukWord* args) {
    Table* table = FindTable(args[0]);
    if (table == nullptr || !KeyTraits::IsKeyArgument(args[1])) return 0;
    Key key;
    KeyTraits::ReadKey(args[1], key);
    const uint32_t i = table->Find(key);
    return i != Table::kNone ? table->control[i] : IntResult(-1);
  }

 private:
  // The tables this plug-in handed out and has not deleted.
  static inline HandleRegistry registry_;
  static HandleRegistry& Registry() { return registry_; }

  static Table* FindTable(RukWord handle) {
    return Registry().template Find<Table>(handle, KeyTraits::Tag());
  }

  // The slot of the key in the table, or kNone; `table` is set when the
  // handle is a live table.
  static uint32_t FindEntry(RukWord handle, RukWord keyArgument, const Table*& table) {
    table = FindTable(handle);
    if (table == nullptr || !KeyTraits::IsKeyArgument(keyArgument)) return Table::kNone;
    Key key;
    KeyTraits::ReadKey(keyArgument, key);
    return table->Find(key);
  }

  static void EmptyTable(Table* table) {
    table->ForEachEntry([](uint8_t type, Entry& entry) { DropValue(type, entry); });
    table->ReleaseStorage();
  }

  static void DropValue(uint8_t type, const Entry& entry) {
    if (type == kValueString) StoredText::Free(entry.value);
  }

  // Puts (type, value) under the key, replacing (and deleting a string)
  // what was there. False, with (2, 0) raised, when memory is short.
  static bool Store(Table* table, RukWord keyArgument, ValueType type, RukWord value) {
    Key key;
    KeyTraits::ReadKey(keyArgument, key);
    bool created = false;
    const uint32_t i = table->FindOrAdd(key, created);
    if (i == Table::kNone) {
      RaiseNoMemory();
      return false;
    }
    if (!created) DropValue(table->control[i], table->entries[i]);
    table->control[i] = static_cast<uint8_t>(type);
    table->entries[i].value = value;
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
