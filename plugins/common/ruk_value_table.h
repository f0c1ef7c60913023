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

// Slot states kept in the slot's type field beside the value types.
inline constexpr uint32_t kSlotEmpty = 0xFFFFFFFFu;
inline constexpr uint32_t kSlotRemoved = 0xFFFFFFFEu;

inline bool SlotInUse(uint32_t type) { return type <= kValueModule; }

// The object a program holds as a table handle. Trivial, so that the
// registry's zero-filled block is an empty table.
template <class KeyTraits>
struct ValueTable {
  using Slot = typename KeyTraits::Slot;
  using Key = typename KeyTraits::Key;

  const char* tag;
  Slot* slots;        // capacity slots, null while the table never held a key
  uint32_t capacity;  // 0 or a power of two
  uint32_t live;      // entries in use
  uint32_t removed;   // tombstones

  Slot* Find(const Key& key) const {
    if (capacity == 0) return nullptr;
    const uint32_t hash = KeyTraits::Hash(key);
    const uint32_t mask = capacity - 1;
    uint32_t i = hash & mask;
    uint32_t perturb = hash;
    for (;;) {
      Slot& slot = slots[i];
      if (slot.type == kSlotEmpty) return nullptr;
      if (slot.type != kSlotRemoved && KeyTraits::Matches(slot, key)) return &slot;
      perturb >>= 5;
      i = (i * 5 + perturb + 1) & mask;
    }
  }

  // The slot of `key`, made when missing (its type is then kSlotEmpty and
  // `created` is set; the caller stores a type and value at once). Null
  // when memory is short: the table is then as before.
  Slot* FindOrAdd(const Key& key, bool& created) {
    created = false;
    if (Slot* slot = Find(key)) return slot;
    if (!HasRoomForOneMore() && !Rebuild(CapacityFor(live + 1))) return nullptr;
    Slot* slot = FreeSlotFor(KeyTraits::Hash(key));
    if (!KeyTraits::StoreKey(*slot, key)) return nullptr;
    if (slot->type == kSlotRemoved) --removed;
    slot->type = kSlotEmpty;
    ++live;
    created = true;
    return slot;
  }

  // Removes an entry found with Find (its value is the caller's business).
  void Remove(Slot* slot) {
    KeyTraits::ReleaseKey(*slot);
    slot->type = kSlotRemoved;
    --live;
    ++removed;
  }

  template <class Fn>
  void ForEachEntry(Fn&& fn) {
    for (uint32_t i = 0; i < capacity; ++i) {
      if (SlotInUse(slots[i].type)) fn(slots[i]);
    }
  }

  // Frees every key and the slots; the values are the caller's business.
  void ReleaseStorage() {
    ForEachEntry([](Slot& slot) { KeyTraits::ReleaseKey(slot); });
    Host().MemFree(slots);
    slots = nullptr;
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

  Slot* FreeSlotFor(uint32_t hash) const {
    const uint32_t mask = capacity - 1;
    uint32_t i = hash & mask;
    uint32_t perturb = hash;
    while (SlotInUse(slots[i].type)) {
      perturb >>= 5;
      i = (i * 5 + perturb + 1) & mask;
    }
    return &slots[i];
  }

  // Moves every entry into a new slot array of `newCapacity` slots; the
  // old array stays untouched when the new one cannot be allocated.
  bool Rebuild(uint64_t newCapacity) {
    const uint64_t bytes = newCapacity * sizeof(Slot);
    if (bytes > UINT32_MAX) return false;
    Slot* fresh = static_cast<Slot*>(Host().MemAlloc(static_cast<uint32_t>(bytes)));
    if (fresh == nullptr) return false;
    std::memset(static_cast<void*>(fresh), 0xFF, bytes);  // every slot kSlotEmpty
    Slot* old = slots;
    const uint32_t oldCapacity = capacity;
    slots = fresh;
    capacity = static_cast<uint32_t>(newCapacity);
    removed = 0;
    for (uint32_t i = 0; i < oldCapacity; ++i) {
      if (SlotInUse(old[i].type)) *FreeSlotFor(KeyTraits::SlotHash(old[i])) = old[i];
    }
    Host().MemFree(old);
    return true;
  }
};

// The thirteen functions of a table plug-in.
template <class KeyTraits>
class TablePlugin {
 public:
  using Table = ValueTable<KeyTraits>;
  using Slot = typename KeyTraits::Slot;
  using Key = typename KeyTraits::Key;

  static RukWord Create() {
    Table* table = Registry().template New<Table>(KeyTraits::Tag());
    return table == nullptr ? 0 : HandleOf(table);
  }

  static RukWord Delete(RukWord handle) {
    Table* table = FindTable(handle);
    if (table == nullptr) return 0;
    table->ForEachEntry([](Slot& slot) { DropValue(slot); });
    table->ReleaseStorage();
    Registry().Release(table);
    return 0;
  }

  // Stores a number, handle or module value.
  static RukWord SetWord(const RukWord* args, ValueType type) {
    Table* table = FindTable(args[0]);
    if (table == nullptr || !KeyTraits::IsKeyArgument(args[1])) return 0;
    Store(table, args[1], type, args[2]);
    return 0;
  }

  // Stores a copy of the string v (0 stores the empty text).
  static RukWord SetString(const RukWord* args) {
    Table* table = FindTable(args[0]);
    if (table == nullptr || !KeyTraits::IsKeyArgument(args[1])) return 0;
    const RukString copy = NewString();
    if (copy == 0) return 0;
    if (args[2] != 0 && !CopyString(copy, args[2])) {
      DeleteString(copy);
      return 0;
    }
    if (!Store(table, args[1], kValueString, copy)) DeleteString(copy);
    return 0;
  }

  // The number, handle or module stored under k when its type matches.
  static RukWord GetWord(const RukWord* args, ValueType type) {
    const Slot* slot = FindEntry(args[0], args[1]);
    return slot != nullptr && slot->type == type ? slot->value : 0;
  }

  // A new string holding the stored string; empty when there is none.
  static RukWord GetString(const RukWord* args) {
    const RukString result = NewString();
    if (result == 0) return 0;
    const Slot* slot = FindEntry(args[0], args[1]);
    if (slot != nullptr && slot->type == kValueString && !CopyString(result, slot->value)) {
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
    if (Slot* slot = table->Find(key)) {
      DropValue(*slot);
      table->Remove(slot);
    }
    return 0;
  }

  static RukWord IsFound(const RukWord* args) {
    return FindEntry(args[0], args[1]) != nullptr ? 1 : 0;
  }

  // The stored type, -1 without an entry, 0 for an invalid table or key.
  static RukWord GetType(const RukWord* args) {
    Table* table = FindTable(args[0]);
    if (table == nullptr || !KeyTraits::IsKeyArgument(args[1])) return 0;
    Key key;
    KeyTraits::ReadKey(args[1], key);
    const Slot* slot = table->Find(key);
    return slot != nullptr ? slot->type : IntResult(-1);
  }

 private:
  static HandleRegistry& Registry() {
    static HandleRegistry registry;
    return registry;
  }

  static Table* FindTable(RukWord handle) {
    return Registry().template Find<Table>(handle, KeyTraits::Tag());
  }

  static Slot* FindEntry(RukWord handle, RukWord keyArgument) {
    Table* table = FindTable(handle);
    if (table == nullptr || !KeyTraits::IsKeyArgument(keyArgument)) return nullptr;
    Key key;
    KeyTraits::ReadKey(keyArgument, key);
    return table->Find(key);
  }

  static void DropValue(Slot& slot) {
    if (slot.type == kValueString) DeleteString(slot.value);
  }

  // Puts (type, value) under the key, replacing (and deleting a string)
  // what was there. False, with (2, 0) raised, when memory is short.
  static bool Store(Table* table, RukWord keyArgument, ValueType type, RukWord value) {
    Key key;
    KeyTraits::ReadKey(keyArgument, key);
    bool created = false;
    Slot* slot = table->FindOrAdd(key, created);
    if (slot == nullptr) {
      RaiseNoMemory();
      return false;
    }
    if (!created) DropValue(*slot);
    slot->type = type;
    slot->value = value;
    return true;
  }
};

}  // namespace ruk::plugin

// Defines SetUp and the exported functions of a table plug-in.
#define RUK_VALUE_TABLE_EXPORTS(Traits)                                                        \
  RUK_PLUGIN_SETUP()                                                                           \
  using RukTablePlugin = ruk::plugin::TablePlugin<Traits>;                                     \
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
