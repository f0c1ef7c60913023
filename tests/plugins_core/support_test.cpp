// The shared plug-in helpers on their own: the handle registry, result
// strings and string reading, with rukrun's services table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ruk_plugin_support.h"
#include "test_host.h"

namespace ruk::test {
namespace {

using namespace ruk::plugin;

// Tests the helpers that plug-ins share, without a plug-in in between. A HandleRegistry makes
// tagged objects in host memory, HandleOf gives the word that stands for one, and Find turns that
// word back into the object only while it is live, in that registry and under the same tag. The
// string helpers make and read host strings. SetUp has to store the host's services table before
// any of them is used. TearDown only lifts the allocation limit, so tests that expect events take
// them themselves.
const char kTagA[] = "HTEST";
// A named array of its own, since two equal string literals may share one address.
const char kTagB[] = "HTEST";  // the same text at another address

// New fills in the tag, which comes first, and leaves the rest zeroed.
struct Thing {
  const char* tag;
  uint32_t value;
};

class PluginSupport : public ::testing::Test {
 protected:
  void SetUp() override {
    StoreHost(host.Table());
    host.TakeEvents();
  }
  void TearDown() override { host.AllowAllocations(); }
  TestHost& host = TestHost::Get();
};

TEST_F(PluginSupport, RegistryFindsOnlyLiveObjectsOfItsTag) {
  HandleRegistry registry;
  Thing* thing = registry.New<Thing>(kTagA);
  ASSERT_NE(thing, nullptr);
  EXPECT_EQ(thing->value, 0u) << "fields after the tag start zeroed";
  const RukWord handle = HandleOf(thing);
  EXPECT_NE(handle, 0u);
  EXPECT_EQ(handle & 1u, 0u);
  EXPECT_EQ(registry.Find<Thing>(handle, kTagA), thing);
  EXPECT_EQ(registry.Find<Thing>(handle, kTagB), nullptr) << "tags are told apart by address";
  // Covers null, odd words, near neighbours of the live handle and words far from it; none may be
  // taken for the object.
  for (RukWord forged : {0u, 1u, handle + 1, handle + 2, handle - 8, 0xFFFFFFFEu, 0x12345678u}) {
    EXPECT_EQ(registry.Find(forged, kTagA), nullptr) << forged;
    EXPECT_FALSE(registry.Contains(forged)) << forged;
  }
  HandleRegistry other;
  EXPECT_EQ(other.Find(handle, kTagA), nullptr) << "another plug-in's registry";
  registry.Release(thing);
  EXPECT_EQ(registry.Find(handle, kTagA), nullptr) << "stale after release";
  EXPECT_EQ(registry.Size(), 0u);
  EXPECT_EQ(host.TakeEvents(), std::vector<Event>{});
}

// A handle of 0 finds nothing, whichever of the registry's recent handles
// are in use or were cleared by a release.
TEST_F(PluginSupport, AHandleOfZeroFindsNothingWhateverTheRecentHandles) {
  HandleRegistry registry;
  std::vector<Thing*> things;
  for (int i = 0; i < 40; ++i) {
    things.push_back(registry.New<Thing>(kTagA));
    ASSERT_NE(things.back(), nullptr);
    // A successful lookup comes right before the lookup of 0, so an entry just remembered must not
    // answer for it.
    EXPECT_EQ(registry.Find(HandleOf(things.back()), kTagA), things.back());
    EXPECT_EQ(registry.Find(0, kTagA), nullptr) << i;
  }
  for (Thing* thing : things) {
    registry.Release(thing);
    EXPECT_EQ(registry.Find(0, kTagA), nullptr);
  }
}

TEST_F(PluginSupport, RegistryReleasesOnlyItsOwnObjects) {
  HandleRegistry registry, other;
  // Counted before both objects are made, so the final comparison covers the blocks of both
  // registries.
  const size_t blocks = host.LiveBlocks();
  Thing* mine = registry.New<Thing>(kTagA);
  Thing* theirs = other.New<Thing>(kTagA);
  registry.Release(theirs);  // not recorded here: left alone
  EXPECT_EQ(other.Find(HandleOf(theirs), kTagA), theirs);
  int seen = 0;
  // Adds 1 for the own object and 100 for a foreign one: a sum of 1 means exactly one visit, 2 a
  // repeated one, and 101 that the foreign object was seen too.
  registry.ForEach([&](void* object) { seen += object == mine ? 1 : 100; });
  EXPECT_EQ(seen, 1);
  registry.Release(mine);
  other.Release(theirs);
  EXPECT_EQ(host.LiveBlocks(), blocks);
}

// The next object often gets the block just released; it never gets the
// old handle, which stays dead for good.
TEST_F(PluginSupport, RegistryNeverHandsOutAHandleTwice) {
  HandleRegistry registry, other;
  std::vector<RukWord> seen;
  for (int round = 0; round < 50; ++round) {
    Thing* thing = registry.New<Thing>(kTagA);
    ASSERT_NE(thing, nullptr);
    const RukWord handle = HandleOf(thing);
    EXPECT_EQ(handle & 1u, 0u);
    EXPECT_NE(handle, 0u);
    EXPECT_LT(handle, 1u << 30) << "tokens stay below the host's memory";
    // Checked while the new object is live, possibly in the same block, which is when an old
    // handle could reach it by mistake.
    for (RukWord old : seen) {
      EXPECT_NE(old, handle);
      EXPECT_EQ(registry.Find(old, kTagA), nullptr) << "a dead handle found the new object";
    }
    Thing* foreign = other.New<Thing>(kTagA);
    // Handles differ between registries as well, so one from another registry cannot match by
    // chance.
    EXPECT_NE(HandleOf(foreign), handle);
    EXPECT_EQ(registry.Find(HandleOf(foreign), kTagA), nullptr);
    other.Release(foreign);
    seen.push_back(handle);
    registry.Release(thing);
    EXPECT_EQ(HandleOf(thing), 0u) << "a released object has no handle";
  }
}

TEST_F(PluginSupport, ReleaseAllCleansUpAndKillsEveryHandle) {
  HandleRegistry registry;
  const size_t blocks = host.LiveBlocks();
  std::vector<RukWord> handles;
  for (int i = 0; i < 5; ++i) handles.push_back(HandleOf(registry.New<Thing>(kTagA)));
  int cleaned = 0;
  // The callback runs while the object is still intact, so it can read the fields and free what
  // they own.
  registry.ReleaseAll([&](void* object) {
    EXPECT_EQ(static_cast<Thing*>(object)->tag, kTagA);
    ++cleaned;
  });
  EXPECT_EQ(cleaned, 5);
  EXPECT_EQ(registry.Size(), 0u);
  for (RukWord handle : handles) EXPECT_EQ(registry.Find(handle, kTagA), nullptr);
  EXPECT_EQ(host.LiveBlocks(), blocks);
}

TEST_F(PluginSupport, RegistryReportsOutOfMemory) {
  HandleRegistry registry;
  host.LimitAllocations(0);
  EXPECT_EQ(registry.New<Thing>(kTagA), nullptr);
  host.AllowAllocations();
  EXPECT_EQ(host.TakeEvents(), (std::vector<Event>{{2, 0}}));
  // A failed New records nothing, so there is no entry without an object.
  EXPECT_EQ(registry.Size(), 0u);
}

TEST_F(PluginSupport, ResultStringsAndReading) {
  const RukString s = NewResultString("abc");
  EXPECT_EQ(host.Text(s), "abc");
  const StringBytes bytes = ReadString(s);
  EXPECT_EQ(bytes.View(), "abc");
  // A zero byte follows the counted bytes, so the data also works as a C string.
  EXPECT_EQ(bytes.data[bytes.length], '\0');
  EXPECT_EQ(ReadString(0).View(), "");
  // Even for a handle of 0 the pointer is not null, so readers need no check of their own.
  EXPECT_NE(ReadString(0).data, nullptr);
  EXPECT_EQ(ReadString(0x12345678).length, 0u);
  const RukString copy = NewCopyString(s);
  EXPECT_NE(copy, s);
  EXPECT_EQ(host.Text(copy), "abc");
  host.DeleteString(copy);

  // Counted while s is live, so s is part of both sides of the comparison below.
  const size_t strings = host.LiveStrings();
  for (uint64_t budget = 0; budget < 2; ++budget) {
    host.LimitAllocations(budget);
    EXPECT_EQ(NewResultString("x"), 0u);
    EXPECT_EQ(NewCopyString(s), 0u);
    host.AllowAllocations();
    // One event for each of the two failed calls.
    EXPECT_EQ(host.TakeEvents(), (std::vector<Event>{{2, 0}, {2, 0}}));
    EXPECT_EQ(host.LiveStrings(), strings) << "a half-made result is deleted";
  }
  host.DeleteString(s);
}

}  // namespace
}  // namespace ruk::test
