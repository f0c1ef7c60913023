// The Array and Assoc plug-ins called in-process. Both are one design with
// the same exports; the shared cases run against each, with integer keys
// for Array and text keys for Assoc.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "test_host.h"

namespace ruk::test {
namespace {

constexpr int32_t kNumber = 0, kString = 1, kHandle = 2, kModule = 3;

class TablePlugin : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(plugin.Loaded());
    host.TakeEvents();
    strings0 = host.LiveStrings();
    blocks0 = host.LiveBlocks();
  }
  void TearDown() override {
    host.AllowAllocations();
    for (RukWord t : tables) plugin.Call("Delete", {t});
    for (RukString s : keyStrings) host.DeleteString(s);
    EXPECT_EQ(host.TakeEvents(), std::vector<Event>{}) << "unexpected events";
    EXPECT_EQ(host.LiveStrings(), strings0) << "strings left behind";
    EXPECT_EQ(host.LiveBlocks(), blocks0) << "blocks left behind";
  }
  bool IsArray() const { return std::string(GetParam()) == "Array"; }

  // A key argument for key number i (a fresh string for Assoc).
  RukWord Key(int32_t i) {
    if (IsArray()) return static_cast<RukWord>(i);
    return TextKey("key" + std::to_string(i));
  }
  RukWord TextKey(const std::string& text) {
    keyStrings.push_back(host.NewString(text));
    return keyStrings.back();
  }
  RukWord NewTable() {
    const RukWord t = plugin.Call("Create");
    if (t != 0) tables.push_back(t);
    return t;
  }
  void Forget(RukWord t) { std::erase(tables, t); }
  std::string GetString(RukWord t, RukWord k) { return TakeString(plugin.Call("GetString", {t, k})); }

  TestHost& host = TestHost::Get();
  LoadedPlugin plugin{GetParam()};
  std::vector<RukWord> tables;
  std::vector<RukString> keyStrings;
  size_t strings0 = 0, blocks0 = 0;
};

TEST_P(TablePlugin, CreateHandsOutEvenDistinctHandles) {
  const RukWord a = NewTable(), b = NewTable();
  EXPECT_NE(a, 0u);
  EXPECT_NE(a, b);
  EXPECT_EQ(a & 1u, 0u);
  EXPECT_EQ(b & 1u, 0u);
}

TEST_P(TablePlugin, EachTypeIsStoredAndReadBackOnlyAsItsType) {
  const RukWord t = NewTable();
  const RukString text = host.NewString("value");
  EXPECT_EQ(plugin.Call("Set", {t, Key(1), 0xFFFFFFFF}), 0u);
  EXPECT_EQ(plugin.Call("SetString", {t, Key(2), text}), 0u);
  EXPECT_EQ(plugin.Call("SetHandle", {t, Key(3), 0x1234}), 0u);
  EXPECT_EQ(plugin.Call("SetModule", {t, Key(4), 0x5678}), 0u);
  host.DeleteString(text);

  struct {
    int key;
    int32_t type;
    RukWord number, handle, module;
    const char* text;
  } expected[] = {
      {1, kNumber, 0xFFFFFFFF, 0, 0, ""},
      {2, kString, 0, 0, 0, "value"},
      {3, kHandle, 0, 0x1234, 0, ""},
      {4, kModule, 0, 0, 0x5678, ""},
      {5, -1, 0, 0, 0, ""},
  };
  for (const auto& e : expected) {
    EXPECT_EQ(plugin.CallInt("GetType", {t, Key(e.key)}), e.type) << e.key;
    EXPECT_EQ(plugin.Call("IsFound", {t, Key(e.key)}), e.type >= 0 ? 1u : 0u) << e.key;
    EXPECT_EQ(plugin.Call("Get", {t, Key(e.key)}), e.number) << e.key;
    EXPECT_EQ(plugin.Call("GetHandle", {t, Key(e.key)}), e.handle) << e.key;
    EXPECT_EQ(plugin.Call("GetModule", {t, Key(e.key)}), e.module) << e.key;
    EXPECT_EQ(GetString(t, Key(e.key)), e.text) << e.key;
  }
}

TEST_P(TablePlugin, ANewValueReplacesTheOldOneAndItsType) {
  const RukWord t = NewTable();
  const RukString text = host.NewString("abc");
  const RukWord k = Key(7);
  plugin.Call("Set", {t, k, 5});
  plugin.Call("SetString", {t, k, text});
  EXPECT_EQ(plugin.CallInt("GetType", {t, k}), kString);
  EXPECT_EQ(plugin.Call("Get", {t, k}), 0u);
  // A stored string is kept as one MemAlloc block of its bytes.
  const size_t withString = host.LiveBlocks();
  plugin.Call("SetHandle", {t, k, 0x40});
  EXPECT_EQ(host.LiveBlocks(), withString - 1) << "the replaced string value is freed";
  EXPECT_EQ(plugin.Call("GetHandle", {t, k}), 0x40u);
  plugin.Call("Set", {t, k, 9});
  EXPECT_EQ(plugin.Call("Get", {t, k}), 9u);
  host.DeleteString(text);
}

TEST_P(TablePlugin, StringValuesAreCopiesBothWays) {
  const RukWord t = NewTable();
  const RukString text = host.NewString("stored");
  plugin.Call("SetString", {t, Key(1), text});
  host.DeleteString(text);  // the program's string goes; the copy stays
  const RukString a = plugin.Call("GetString", {t, Key(1)});
  const RukString b = plugin.Call("GetString", {t, Key(1)});
  EXPECT_NE(a, b);
  EXPECT_EQ(host.Text(a), "stored");
  EXPECT_EQ(host.Text(b), "stored");
  host.DeleteString(a);
  EXPECT_EQ(host.Text(b), "stored");
  host.DeleteString(b);
  // A string value of 0 stores the empty text.
  plugin.Call("SetString", {t, Key(2), 0});
  EXPECT_EQ(plugin.CallInt("GetType", {t, Key(2)}), kString);
  EXPECT_EQ(GetString(t, Key(2)), "");
}

TEST_P(TablePlugin, DeleteValueRemovesTheEntryAndItsString) {
  const RukWord t = NewTable();
  const RukString text = host.NewString("x");
  // Assoc keeps a key this long in a block of its own (short ones live in
  // the entry).
  const std::string longKey = "a key longer than an entry holds";
  auto k1 = [&] { return IsArray() ? Key(1) : TextKey(longKey); };
  plugin.Call("SetString", {t, k1(), text});
  plugin.Call("Set", {t, Key(2), 2});
  const size_t blocks = host.LiveBlocks();
  EXPECT_EQ(plugin.Call("DeleteValue", {t, k1()}), 0u);
  // The value's block goes, and with Assoc the key's copy too.
  const size_t keyBlocks = IsArray() ? 0 : 1;
  EXPECT_EQ(host.LiveBlocks(), blocks - 1 - keyBlocks) << "the string value's block is freed";
  EXPECT_EQ(plugin.Call("IsFound", {t, k1()}), 0u);
  EXPECT_EQ(plugin.CallInt("GetType", {t, k1()}), -1);
  EXPECT_EQ(plugin.Call("DeleteValue", {t, k1()}), 0u) << "removing twice is harmless";
  EXPECT_EQ(plugin.Call("Get", {t, Key(2)}), 2u);
  plugin.Call("Set", {t, k1(), 11});
  EXPECT_EQ(plugin.Call("Get", {t, k1()}), 11u);
  host.DeleteString(text);
}

TEST_P(TablePlugin, DeleteFreesEverythingTheTableOwns) {
  const RukWord t = plugin.Call("Create");
  const RukString text = host.NewString("v");
  for (int i = 0; i < 100; ++i) {
    plugin.Call(i % 2 ? "SetString" : "Set", {t, Key(i), i % 2 ? text : 5u});
  }
  host.DeleteString(text);
  EXPECT_EQ(plugin.Call("Delete", {t}), 0u);
  for (RukString s : keyStrings) host.DeleteString(s);
  keyStrings.clear();
  EXPECT_EQ(host.LiveStrings(), strings0);
  EXPECT_EQ(host.LiveBlocks(), blocks0);
  // The handle is stale now.
  EXPECT_EQ(plugin.CallInt("GetType", {t, Key(1)}), 0);
  EXPECT_EQ(plugin.Call("Delete", {t}), 0u);
}

// Forged, stale and foreign handles: no effect, the neutral results, no
// event, and the live table untouched.
TEST_P(TablePlugin, InvalidTableHandlesTakeTheNeutralPath) {
  const RukWord live = NewTable();
  plugin.Call("Set", {live, Key(1), 42});
  const RukWord stale = plugin.Call("Create");
  plugin.Call("Delete", {stale});
  LoadedPlugin other{IsArray() ? "Assoc" : "Array"};
  const RukWord foreign = other.Call("Create");
  const RukString someString = host.NewString("not a table");
  const RukWord invalid[] = {0, 1, 3, 0x12345678, live + 1, live + 8, stale, foreign,
                             someString, 0xFFFFFFFE};
  for (RukWord t : invalid) {
    const RukWord k = Key(1);
    const RukString text = host.NewString("t");
    const size_t strings = host.LiveStrings();
    for (const char* setter : {"Set", "SetString", "SetHandle", "SetModule"}) {
      EXPECT_EQ(plugin.Call(setter, {t, k, text}), 0u) << setter << " " << t;
    }
    EXPECT_EQ(host.LiveStrings(), strings);
    for (const char* getter : {"Get", "GetHandle", "GetModule", "IsFound", "DeleteValue"}) {
      EXPECT_EQ(plugin.Call(getter, {t, k}), 0u) << getter << " " << t;
    }
    EXPECT_EQ(plugin.CallInt("GetType", {t, k}), 0) << t;
    EXPECT_EQ(GetString(t, k), "") << t;
    EXPECT_EQ(plugin.Call("Delete", {t}), 0u);
    host.DeleteString(text);
  }
  EXPECT_EQ(plugin.Call("Get", {live, Key(1)}), 42u);
  EXPECT_EQ(other.CallInt("GetType", {foreign, Key(1)}), -1) << "the foreign table survives";
  EXPECT_EQ(other.Call("Delete", {foreign}), 0u);
  host.DeleteString(someString);
}

// Random operations against a model, over few keys, so that removed slots
// are reused and the table is rebuilt many times.
TEST_P(TablePlugin, RandomOperationsMatchAModel) {
  const RukWord t = NewTable();
  std::map<int32_t, std::pair<int32_t, uint32_t>> model;  // key -> (type, value)
  std::mt19937 random(12345);
  std::vector<RukWord> keys;
  for (int32_t i = 0; i < 600; ++i) keys.push_back(Key(IsArray() ? i * 97 - 3000 : i));
  for (int step = 0; step < 40000; ++step) {
    const int32_t index = static_cast<int32_t>(random() % keys.size());
    const RukWord k = keys[static_cast<size_t>(index)];
    const uint32_t value = random();
    switch (random() % 5) {
      case 0:
      case 1:
        plugin.Call("Set", {t, k, value});
        model[index] = {kNumber, value};
        break;
      case 2:
        plugin.Call("SetHandle", {t, k, value});
        model[index] = {kHandle, value};
        break;
      default:
        plugin.Call("DeleteValue", {t, k});
        model.erase(index);
        break;
    }
  }
  for (size_t i = 0; i < keys.size(); ++i) {
    auto it = model.find(static_cast<int32_t>(i));
    const int32_t type = it == model.end() ? -1 : it->second.first;
    ASSERT_EQ(plugin.CallInt("GetType", {t, keys[i]}), type) << i;
    if (type == kNumber) {
      ASSERT_EQ(plugin.Call("Get", {t, keys[i]}), it->second.second);
    } else if (type == kHandle) {
      ASSERT_EQ(plugin.Call("GetHandle", {t, keys[i]}), it->second.second);
    }
  }
}

TEST_P(TablePlugin, ManyKeysStayReachable) {
  const RukWord t = NewTable();
  const int32_t count = IsArray() ? 300000 : 20000;
  std::vector<RukWord> keys;
  for (int32_t i = 0; i < count; ++i) keys.push_back(Key(i));
  for (int32_t i = 0; i < count; ++i) plugin.Call("Set", {t, keys[static_cast<size_t>(i)], static_cast<RukWord>(i * 3)});
  for (int32_t i = 0; i < count; i += 2) plugin.Call("DeleteValue", {t, keys[static_cast<size_t>(i)]});
  for (int32_t i = 0; i < count; ++i) {
    const RukWord expected = i % 2 ? static_cast<RukWord>(i * 3) : 0;
    ASSERT_EQ(plugin.Call("Get", {t, keys[static_cast<size_t>(i)]}), expected) << i;
  }
}

// Out of memory at every allocation a call makes: (2, 0), result 0, and the
// table as before the call; then the same call with enough memory works.
TEST_P(TablePlugin, OutOfMemoryLeavesTheTableAsItWas) {
  const RukWord t = NewTable();
  // Five entries fill the first slot array; the sixth needs a larger one.
  for (int i = 0; i < 5; ++i) plugin.Call("Set", {t, Key(i), static_cast<RukWord>(i)});
  const RukString text = host.NewString("new");
  struct Attempt {
    const char* function;
    int key;
  } attempts[] = {{"Set", 5}, {"SetString", 6}, {"SetString", 1}, {"SetHandle", 7}};
  for (const Attempt& a : attempts) {
    const RukWord k = Key(a.key);
    const int32_t typeBefore = plugin.CallInt("GetType", {t, k});
    for (uint64_t budget = 0;; ++budget) {
      const size_t strings = host.LiveStrings(), blocks = host.LiveBlocks();
      host.LimitAllocations(budget);
      EXPECT_EQ(plugin.Call(a.function, {t, k, text}), 0u);
      host.AllowAllocations();
      const std::vector<Event> events = host.TakeEvents();
      if (events.empty()) break;  // enough memory this time
      ASSERT_LT(budget, 10u) << a.function << " never succeeds";
      EXPECT_EQ(events, (std::vector<Event>{{2, 0}})) << a.function;
      EXPECT_EQ(plugin.CallInt("GetType", {t, k}), typeBefore) << a.function << " " << budget;
      EXPECT_EQ(host.LiveStrings(), strings) << a.function << " " << budget;
      EXPECT_EQ(host.LiveBlocks(), blocks) << a.function << " " << budget;
      for (int i = 0; i < 5; ++i) {
        if (i != 1) {
          ASSERT_EQ(plugin.Call("Get", {t, Key(i)}), static_cast<RukWord>(i));
        }
      }
    }
    EXPECT_EQ(plugin.Call("IsFound", {t, k}), 1u) << a.function;
  }
  EXPECT_EQ(GetString(t, Key(6)), "new");
  host.DeleteString(text);
}

TEST_P(TablePlugin, OutOfMemoryInCreateAndGetString) {
  host.LimitAllocations(0);
  EXPECT_EQ(plugin.Call("Create"), 0u);
  host.AllowAllocations();
  EXPECT_EQ(host.TakeEvents(), (std::vector<Event>{{2, 0}}));

  const RukWord t = NewTable();
  const RukString text = host.NewString("kept");
  plugin.Call("SetString", {t, Key(1), text});
  host.DeleteString(text);
  const RukWord k = Key(1);
  for (uint64_t budget = 0; budget < 2; ++budget) {
    const size_t strings = host.LiveStrings();
    host.LimitAllocations(budget);
    EXPECT_EQ(plugin.Call("GetString", {t, k}), 0u);
    host.AllowAllocations();
    EXPECT_EQ(host.TakeEvents(), (std::vector<Event>{{2, 0}}));
    EXPECT_EQ(host.LiveStrings(), strings);
  }
  EXPECT_EQ(GetString(t, k), "kept");
}

INSTANTIATE_TEST_SUITE_P(Plugins, TablePlugin, ::testing::Values("Array", "Assoc"),
                         [](const auto& info) { return std::string(info.param); });

// ---- Array only ------------------------------------------------------------

TEST(ArrayPlugin, KeysSharingLowBitsAreToldApart) {
  LoadedPlugin array{"Array"};
  const RukWord t = array.Call("Create");
  const RukWord keys[] = {0, 16, static_cast<RukWord>(-16), 0x100000, 0x80000000u, 0xFFFFFFFF};
  for (RukWord k : keys) array.Call("Set", {t, k, k ^ 0x5A5A});
  for (RukWord k : keys) {
    EXPECT_EQ(array.Call("IsFound", {t, k}), 1u) << k;
    EXPECT_EQ(array.Call("Get", {t, k}), k ^ 0x5A5A) << k;
  }
  array.Call("DeleteValue", {t, 0});
  EXPECT_EQ(array.Call("IsFound", {t, 0}), 0u);
  EXPECT_EQ(array.Call("Get", {t, 16}), 16u ^ 0x5A5A);
  array.Call("Delete", {t});
}

// Keys from 0 up live in a dense part that grows while it stays a quarter
// full; other keys are hashed. Walking the keys upward (the dense part
// grows and takes over hashed keys below its new end), sparse and negative
// keys, deletes and string values must all read back as a model says, and
// deleting the table frees every stored string.
TEST(ArrayPlugin, DenseAndHashedKeysMatchAModel) {
  TestHost& host = TestHost::Get();
  LoadedPlugin array{"Array"};
  const size_t blocks0 = host.LiveBlocks();
  const RukWord t = array.Call("Create");
  std::map<RukWord, std::pair<int32_t, RukWord>> model;  // key -> (type, number or text length)
  const RukString text = host.NewString("some text");
  auto set = [&](RukWord k, RukWord v) {
    array.Call("Set", {t, k, v});
    model[k] = {kNumber, v};
  };
  // Hashed first (too sparse for the dense part), then reached by it.
  for (RukWord k : {5000u, 3000u, 1000u, 70000u, 0x7FFFFFFFu, 0xFFFFFFF0u}) set(k, k + 1);
  for (RukWord k = 0; k < 6000; k += 3) set(k, k * 7);
  for (RukWord k = 0; k < 6000; k += 9) {
    array.Call("DeleteValue", {t, k});
    model.erase(k);
  }
  for (RukWord k = 1; k < 6000; k += 300) {
    array.Call("SetString", {t, k, text});
    model[k] = {kString, 9};
  }
  set(1, 11);  // a string replaced by a number
  model[1] = {kNumber, 11};
  for (RukWord k = 0; k < 8000; ++k) {
    auto it = model.find(k);
    const int32_t type = it == model.end() ? -1 : it->second.first;
    ASSERT_EQ(array.CallInt("GetType", {t, k}), type) << k;
    if (type == kNumber) {
      ASSERT_EQ(array.Call("Get", {t, k}), it->second.second) << k;
    } else if (type == kString) {
      ASSERT_EQ(TakeString(array.Call("GetString", {t, k})), "some text") << k;
    }
  }
  for (const auto& [k, entry] : model) {
    ASSERT_EQ(array.CallInt("GetType", {t, k}), entry.first) << k;
  }
  array.Call("Delete", {t});
  host.DeleteString(text);
  EXPECT_EQ(host.LiveBlocks(), blocks0) << "blocks left behind";
  EXPECT_EQ(host.TakeEvents(), std::vector<Event>{});
}

// When the dense part cannot grow for want of memory the key is hashed;
// when that fails too the call raises (2, 0) and leaves the table as it was.
TEST(ArrayPlugin, DenseGrowthWithoutMemory) {
  TestHost& host = TestHost::Get();
  LoadedPlugin array{"Array"};
  const RukWord t = array.Call("Create");
  for (RukWord k = 0; k < 16; ++k) array.Call("Set", {t, k, k + 100});
  host.TakeEvents();
  for (uint64_t budget = 0;; ++budget) {
    host.LimitAllocations(budget);
    array.Call("Set", {t, 16, 7});
    host.AllowAllocations();
    const std::vector<Event> events = host.TakeEvents();
    if (events.empty()) break;
    ASSERT_LT(budget, 4u);
    EXPECT_EQ(events, (std::vector<Event>{{2, 0}}));
    EXPECT_EQ(array.Call("IsFound", {t, 16}), 0u);
  }
  EXPECT_EQ(array.Call("Get", {t, 16}), 7u);
  for (RukWord k = 0; k < 16; ++k) EXPECT_EQ(array.Call("Get", {t, k}), k + 100);
  array.Call("Delete", {t});
}

// Get and Set of a recent table and a key in the dense part take a short
// way; it must give what the full lookup gives: a value only under its
// own type, 0 for an empty or removed index, a string replaced by a number
// freed, and nothing at all for a table deleted right after it was used,
// or for tables that take turns in the same recent-handle slot.
TEST(ArrayPlugin, ShortWaysOfGetAndSetMatchTheFullLookup) {
  TestHost& host = TestHost::Get();
  LoadedPlugin array{"Array"};
  const size_t blocks0 = host.LiveBlocks();
  const RukWord t = array.Call("Create");
  for (RukWord k = 0; k < 16; ++k) array.Call("Set", {t, k, k + 100});
  const RukString text = host.NewString("text");
  array.Call("SetString", {t, 3, text});
  array.Call("SetHandle", {t, 4, 0x1234});
  array.Call("DeleteValue", {t, 5});
  const size_t withString = host.LiveBlocks();
  struct Expect {
    RukWord key, get, getHandle;
    int32_t type;
  };
  const Expect expected[] = {{0, 100, 0, kNumber}, {3, 0, 0, kString}, {4, 0, 0x1234, kHandle},
                             {5, 0, 0, -1},        {15, 115, 0, kNumber}, {16, 0, 0, -1}};
  for (const Expect& e : expected) {
    EXPECT_EQ(array.Call("Get", {t, e.key}), e.get) << e.key;
    EXPECT_EQ(array.Call("GetHandle", {t, e.key}), e.getHandle) << e.key;
    EXPECT_EQ(array.CallInt("GetType", {t, e.key}), e.type) << e.key;
  }
  array.Call("Set", {t, 3, 7});  // the string goes
  EXPECT_EQ(host.LiveBlocks(), withString - 1);
  array.Call("SetModule", {t, 0, 8});  // a number becomes a module
  array.Call("Set", {t, 5, 9});        // a removed index filled again
  EXPECT_EQ(array.Call("Get", {t, 3}), 7u);
  EXPECT_EQ(array.Call("Get", {t, 0}), 0u);
  EXPECT_EQ(array.Call("GetModule", {t, 0}), 8u);
  EXPECT_EQ(array.Call("Get", {t, 5}), 9u);

  // Deleted right after use: the handle finds nothing, for Set too, and a
  // table made after it (perhaps in the same block) is not reached by it.
  const RukWord dead = array.Call("Create");
  for (RukWord k = 0; k < 16; ++k) array.Call("Set", {dead, k, 1});
  EXPECT_EQ(array.Call("Get", {dead, 2}), 1u);
  array.Call("Delete", {dead});
  EXPECT_EQ(array.Call("Get", {dead, 2}), 0u);
  array.Call("Set", {dead, 2, 5});
  const RukWord fresh = array.Call("Create");
  array.Call("Set", {dead, 2, 5});
  EXPECT_EQ(array.CallInt("GetType", {fresh, 2}), -1);
  EXPECT_EQ(array.Call("Get", {dead, 2}), 0u);

  // Tables taking turns in one recent slot (every sixteenth handle
  // shares a slot when handles are consecutive even tokens; more are made
  // than there are slots, so some pair shares one in any case).
  std::vector<RukWord> many;
  for (int i = 0; i < 40; ++i) {
    many.push_back(array.Call("Create"));
    array.Call("Set", {many.back(), 1, static_cast<RukWord>(i)});
  }
  for (int turn = 0; turn < 3; ++turn)
    for (size_t i = 0; i < many.size(); ++i) {
      ASSERT_EQ(array.Call("Get", {many[i], 1}), i + turn * 1000u) << i;
      array.Call("Set", {many[i], 1, static_cast<RukWord>(i + (turn + 1) * 1000)});
    }
  for (RukWord m : many) array.Call("Delete", {m});
  array.Call("Delete", {fresh});
  array.Call("Delete", {t});
  host.DeleteString(text);
  EXPECT_EQ(host.LiveBlocks(), blocks0) << "blocks left behind";
  EXPECT_EQ(host.TakeEvents(), std::vector<Event>{});
}

// ---- Assoc only ------------------------------------------------------------

class AssocPlugin : public ::testing::Test {
 protected:
  void TearDown() override {
    plugin.Call("Delete", {table});
    for (RukString s : strings) host.DeleteString(s);
    host.TakeEvents();
  }
  RukString S(const std::string& text) {
    strings.push_back(host.NewString(text));
    return strings.back();
  }
  TestHost& host = TestHost::Get();
  LoadedPlugin plugin{"Assoc"};
  RukWord table = plugin.Call("Create");
  std::vector<RukString> strings;
};

TEST_F(AssocPlugin, KeysAreComparedByteForByte) {
  const char* keys[] = {"ab", "ba", "Key", "key", "12345678x", "12345678y", "", "\xe3\x81\x82"};
  RukWord value = 1;
  for (const char* k : keys) plugin.Call("Set", {table, S(k), value++});
  value = 1;
  for (const char* k : keys) EXPECT_EQ(plugin.Call("Get", {table, S(k)}), value++) << k;
  EXPECT_EQ(plugin.Call("IsFound", {table, S("KEY")}), 0u);
  EXPECT_EQ(plugin.Call("IsFound", {table, S("12345678")}), 0u);
}

// Keys of every length around the size an entry holds itself (and far
// past it), differing only in their last byte or only in their length, are
// told apart; replacing and removing them works the same for both kinds.
TEST_F(AssocPlugin, KeysOfEveryLengthAroundTheInEntrySize) {
  std::vector<std::string> keys;
  for (size_t n = 0; n <= 40; ++n) {
    keys.push_back(std::string(n, 'k'));
    if (n > 0) keys.push_back(std::string(n - 1, 'k') + 'z');
  }
  RukWord value = 1;
  for (const std::string& k : keys) plugin.Call("Set", {table, S(k), value++});
  value = 1;
  for (const std::string& k : keys) EXPECT_EQ(plugin.Call("Get", {table, S(k)}), value++) << k.size();
  for (size_t i = 0; i < keys.size(); i += 2) plugin.Call("DeleteValue", {table, S(keys[i])});
  for (size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(plugin.Call("IsFound", {table, S(keys[i])}), i % 2 ? 1u : 0u) << keys[i].size();
  }
  plugin.Call("Set", {table, S(keys[1]), 99});
  EXPECT_EQ(plugin.Call("Get", {table, S(keys[1])}), 99u);
  // A key that goes on after a zero byte is its text before the zero.
  EXPECT_EQ(plugin.Call("Get", {table, S(std::string(20, 'k') + std::string(1, '\0') + "tail")}),
            plugin.Call("Get", {table, S(std::string(20, 'k'))}));
}

TEST_F(AssocPlugin, TheKeyEndsAtItsFirstZeroByte) {
  plugin.Call("Set", {table, S(std::string("a\0b", 3)), 5});
  EXPECT_EQ(plugin.Call("Get", {table, S("a")}), 5u);
  // A string never written is the empty key.
  plugin.Call("Set", {table, host.NewUnwrittenString(), 9});
  EXPECT_EQ(plugin.Call("Get", {table, S("")}), 9u);
}

// Short keys are read a word at a time: a zero byte at any position of a
// key of any length up to past the in-entry size cuts the key there, and
// bytes that only look like zero in a word test (0x01, 0x80, 0xFF, next to
// each other) do not. Every key is checked against a model of the texts.
TEST_F(AssocPlugin, ZeroAndHighBytesAtEveryPositionOfShortKeys) {
  std::map<std::string, RukWord> model;
  RukWord value = 1;
  for (size_t n = 1; n <= 18; ++n) {
    for (size_t at = 0; at < n; ++at) {
      for (char c : {'\0', '\x01', '\x80', '\xff'}) {
        std::string key(n, 'a');
        for (size_t i = 0; i < n; ++i) key[i] = static_cast<char>('a' + (i * 7 + n) % 26);
        key[at] = c;
        if (at + 1 < n) key[at + 1] = c == '\0' ? '\x01' : '\x81';
        const std::string text = key.substr(0, key.find('\0'));
        plugin.Call("Set", {table, S(key), value});
        model[text] = value++;
      }
    }
  }
  for (const auto& [text, stored] : model) {
    EXPECT_EQ(plugin.Call("Get", {table, S(text)}), stored) << text.size();
    EXPECT_EQ(plugin.Call("IsFound", {table, S(text + std::string(1, '\0') + "x")}), 1u) << text.size();
  }
  EXPECT_EQ(plugin.Call("IsFound", {table, S("\x01")}), model.count("\x01"));
}

// Keys whose first or second eight bytes are the same (so that only the
// other half tells them apart), and keys made of bytes 0x80 and up, are
// all kept apart whatever their hashes.
TEST_F(AssocPlugin, KeysThatDifferInOneHalfOnly) {
  std::vector<std::string> keys;
  for (int i = 0; i < 64; ++i) {
    const std::string varied(8, static_cast<char>(0x80 + i));
    keys.push_back("samehead" + varied);
    keys.push_back(varied + "sametail");
    keys.push_back("samehead" + varied.substr(0, 1 + i % 7));
    keys.push_back(std::string("\xa0\xf6\xdd\xe4\xf8\xbd\xe4\xaf") + varied.substr(0, 1 + i % 8));
  }
  RukWord value = 1;
  for (const std::string& k : keys) plugin.Call("Set", {table, S(k), value++});
  value = 1;
  for (const std::string& k : keys) EXPECT_EQ(plugin.Call("Get", {table, S(k)}), value++) << k;
}

TEST_F(AssocPlugin, AKeyHandleOfZeroIsLikeAnInvalidTable) {
  EXPECT_EQ(plugin.Call("Set", {table, 0, 5}), 0u);
  EXPECT_EQ(plugin.CallInt("GetType", {table, 0}), 0);
  EXPECT_EQ(plugin.Call("IsFound", {table, S("")}), 0u);
  EXPECT_EQ(TakeString(plugin.Call("GetString", {table, 0})), "");
  EXPECT_EQ(host.TakeEvents(), std::vector<Event>{});
}

TEST_F(AssocPlugin, TheStoredKeyIsACopy) {
  const RukString key = S("name");
  plugin.Call("Set", {table, key, 3});
  host.DeleteString(key);
  strings.pop_back();
  EXPECT_EQ(plugin.Call("Get", {table, S("name")}), 3u);
}

// A lookup of a short key first tries the slot where the last one was
// found, in any table. Two tables built alike keep the same key in the same
// slot: each call still answers from its own table, also once the key is
// gone from one of them.
TEST_F(AssocPlugin, TheLastFoundSlotAnswersOnlyForItsOwnTable) {
  const RukWord other = plugin.Call("Create");
  for (const char* k : {"alpha", "beta", "gamma"}) {
    plugin.Call("Set", {table, S(k), 1});
    plugin.Call("Set", {other, S(k), 2});
  }
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(plugin.Call("IsFound", {table, S("beta")}), 1u);
    EXPECT_EQ(plugin.Call("Get", {other, S("beta")}), 2u);
    EXPECT_EQ(plugin.Call("Get", {table, S("beta")}), 1u);
  }
  plugin.Call("DeleteValue", {other, S("beta")});
  EXPECT_EQ(plugin.Call("Get", {table, S("beta")}), 1u);
  EXPECT_EQ(plugin.Call("Get", {other, S("beta")}), 0u);
  EXPECT_EQ(plugin.Call("IsFound", {other, S("beta")}), 0u);
  EXPECT_EQ(plugin.CallInt("GetType", {other, S("beta")}), -1);
  // A key removed and set again, in a slot the guess may or may not name.
  plugin.Call("Set", {other, S("beta"), 3});
  EXPECT_EQ(plugin.Call("Get", {other, S("beta")}), 3u);
  EXPECT_EQ(plugin.Call("Get", {table, S("beta")}), 1u);
  // A deleted table, and a new one that may get its memory back.
  EXPECT_EQ(plugin.Call("Get", {other, S("gamma")}), 2u);
  plugin.Call("Delete", {other});
  EXPECT_EQ(plugin.Call("Get", {other, S("gamma")}), 0u);
  EXPECT_EQ(plugin.Call("IsFound", {other, S("gamma")}), 0u);
  EXPECT_EQ(plugin.Call("Set", {other, S("gamma"), 9}), 0u);
  const RukWord fresh = plugin.Call("Create");
  EXPECT_EQ(plugin.Call("Get", {fresh, S("gamma")}), 0u);
  EXPECT_EQ(plugin.Call("IsFound", {fresh, S("gamma")}), 0u);
  plugin.Call("Set", {fresh, S("gamma"), 4});
  EXPECT_EQ(plugin.Call("Get", {fresh, S("gamma")}), 4u);
  EXPECT_EQ(plugin.Call("Get", {table, S("gamma")}), 1u);
  plugin.Call("Delete", {fresh});
}

// A key found, then the table grown (every entry moves) or emptied before
// the next call with the same key: the answer is the table's, not the old
// slot's.
TEST_F(AssocPlugin, TheLastFoundSlotSurvivesNoRebuildOrRemoval) {
  plugin.Call("Set", {table, S("kept"), 7});
  for (int i = 0; i < 2000; ++i) {
    EXPECT_EQ(plugin.Call("IsFound", {table, S("kept")}), 1u);
    plugin.Call("Set", {table, S("k" + std::to_string(i)), static_cast<RukWord>(i)});
    EXPECT_EQ(plugin.Call("Get", {table, S("kept")}), 7u) << i;
    // The key set last sits where the guess may point next.
    EXPECT_EQ(plugin.Call("Get", {table, S("k" + std::to_string(i))}), static_cast<RukWord>(i));
  }
  for (int i = 0; i < 2000; ++i) {
    const std::string k = "k" + std::to_string(i);
    EXPECT_EQ(plugin.Call("Get", {table, S(k)}), static_cast<RukWord>(i));
    plugin.Call("DeleteValue", {table, S(k)});
    EXPECT_EQ(plugin.Call("Get", {table, S(k)}), 0u) << k;
    EXPECT_EQ(plugin.Call("IsFound", {table, S(k)}), 0u) << k;
  }
  EXPECT_EQ(plugin.Call("Get", {table, S("kept")}), 7u);
  plugin.Call("DeleteValue", {table, S("kept")});
  EXPECT_EQ(plugin.Call("Get", {table, S("kept")}), 0u);
  EXPECT_EQ(plugin.CallInt("GetType", {table, S("kept")}), -1);
}

// Random calls over three tables, each call using the key of the call
// before it more often than not (the case the guessed slot is for), with
// short keys that differ in one word, one byte or their length, keys cut
// by a zero byte, long keys, and tables deleted and made again: every
// answer matches a model, and a deleted table's handle finds nothing.
TEST_F(AssocPlugin, RepeatedKeysOverSeveralTablesMatchAModel) {
  std::vector<std::string> texts;
  for (int i = 0; i < 8; ++i) {
    const char c = static_cast<char>('a' + i);
    texts.push_back(std::string(1, c));
    texts.push_back("samehead" + std::string(8, c));
    texts.push_back(std::string(8, c) + "sametail");
    texts.push_back("samehead" + std::string(1 + i, c));
    texts.push_back(std::string(16, 'x') + std::string(1 + i * 3, c));
  }
  texts.push_back("");
  std::vector<RukString> keys;
  for (const std::string& t : texts) keys.push_back(S(t));
  // The same texts again, as strings that go on after a zero byte.
  for (const std::string& t : texts) keys.push_back(S(t + std::string(1, '\0') + "rest"));
  auto text = [&](size_t key) { return texts[key % texts.size()]; };

  std::vector<RukWord> live = {table, plugin.Call("Create"), plugin.Call("Create")};
  std::vector<std::map<std::string, RukWord>> model(live.size());
  std::vector<RukWord> dead;
  std::mt19937 random(4711);
  size_t key = 0;
  for (int step = 0; step < 60000; ++step) {
    if (random() % 3 == 0) key = random() % keys.size();
    const size_t which = random() % live.size();
    const RukWord t = live[which];
    auto& m = model[which];
    const auto it = m.find(text(key));
    const RukWord expected = it == m.end() ? 0 : it->second;
    switch (random() % 8) {
      case 0:
      case 1:
        ASSERT_EQ(plugin.Call("IsFound", {t, keys[key]}), it == m.end() ? 0u : 1u) << step;
        break;
      case 2:
      case 3:
        ASSERT_EQ(plugin.Call("Get", {t, keys[key]}), expected) << step;
        break;
      case 4:
      case 5: {
        const RukWord value = random() | 1;
        plugin.Call("Set", {t, keys[key], value});
        m[text(key)] = value;
        break;
      }
      case 6:
        plugin.Call("DeleteValue", {t, keys[key]});
        m.erase(text(key));
        break;
      default:
        if (random() % 50 == 0 && which != 0) {
          plugin.Call("Delete", {t});
          dead.push_back(t);
          live[which] = plugin.Call("Create");
          m.clear();
        } else if (!dead.empty()) {
          const RukWord stale = dead[random() % dead.size()];
          ASSERT_EQ(plugin.Call("Get", {stale, keys[key]}), 0u);
          ASSERT_EQ(plugin.Call("IsFound", {stale, keys[key]}), 0u);
        }
        break;
    }
  }
  for (size_t i = 1; i < live.size(); ++i) plugin.Call("Delete", {live[i]});
  EXPECT_EQ(host.TakeEvents(), std::vector<Event>{});
}

}  // namespace
}  // namespace ruk::test
