// The host services table as a plug-in sees it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "host/host.h"
#include "vm/vm.h"

namespace ruk {
namespace {

const RukHostServices& Host() { return *HostServicesTable(); }

TEST(HostServices, SlotsInOrder) {
  const RukHostServices& h = Host();
  EXPECT_EQ(h.StrCreate, &StrCreate);
  EXPECT_EQ(h.StrBuffer, &StrBuffer);
  EXPECT_EQ(h.RaiseEvent, &RaiseEvent);
  EXPECT_EQ(h.SetCurDir, &SetCurDir);
  EXPECT_EQ(h.GetPlugInDir, &GetPlugInDir);
  EXPECT_EQ(h.StrView, &StrView);
  EXPECT_EQ(h.StrCreateFrom, &StrCreateFrom);
  EXPECT_EQ(h.StrCreateCopy, &StrCreateCopy);
  // Equal sizes mean the table is exactly one pointer per service with no padding, which is what
  // lets the loop below walk it as an array of pointers.
  EXPECT_EQ(sizeof(RukHostServices), RUK_HOST_SERVICE_COUNT * sizeof(void*));
  const void* const* slots = reinterpret_cast<const void* const*>(&h);
  for (int i = 0; i < RUK_HOST_SERVICE_COUNT; ++i) EXPECT_NE(slots[i], nullptr) << i;
}

// One call and its outcome: size is the room in the target, a length of -1 means up to the
// terminator, and result counts the characters without the terminator.
struct Conversion {
  int32_t size;
  const char* text;
  int32_t length;
  int32_t result;
  const char* buffer;
};

TEST(HostServices, ConversionsCopyWithFitRule) {
  // The text fits only with its terminator: "abc" needs a size of 4, and at size 3 the result is 0
  // with an empty buffer. A size of 0 writes nothing at all, so the marker text survives.
  const Conversion cases[] = {
      {4, "abc", 3, 3, "abc"}, {3, "abc", 3, 0, ""},   {10, "abc", -1, 3, "abc"},
      {10, "abcdef", 2, 2, "ab"}, {1, "", 0, 0, ""}, {0, "abc", 3, 0, "untouched"},
  };
  for (const Conversion& c : cases) {
    for (auto convert : {Host().WideToMultiByte, Host().MultiByteToWide}) {
      char buffer[16] = "untouched";
      EXPECT_EQ(convert(buffer, c.size, c.text, c.length), c.result) << c.text << " " << c.size;
      EXPECT_STREQ(buffer, c.buffer);
    }
  }
}

TEST(HostServices, NewTextsAndMemory) {
  EXPECT_EQ(Host().WideToNewMultiByte("", 0), nullptr);
  EXPECT_EQ(Host().MultiByteToNewWide("", -1), nullptr);
  char* a = Host().WideToNewMultiByte("hello", -1);
  ASSERT_NE(a, nullptr);
  EXPECT_STREQ(a, "hello");
  // Blocks must lie below 4 GiB, so that an address fits in 32 bits.
  EXPECT_LT(reinterpret_cast<uintptr_t>(a), uintptr_t(1) << 32);
  Host().MemFree(a);
  Host().MemFree(nullptr);
  int onStack = 0;
  Host().MemFree(&onStack);  // not from MemAlloc: ignored
  // Even a size of 0 must give a block. Each one is filled to its last byte to show that the whole
  // of it is writable.
  for (uint32_t size : {0u, 1u, 100u, 4096u, 1u << 20, 64u << 20}) {
    auto* p = static_cast<unsigned char*>(Host().MemAlloc(size));
    ASSERT_NE(p, nullptr) << size;
    EXPECT_LE(reinterpret_cast<uintptr_t>(p) + size, uintptr_t(1) << 32);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
    std::memset(p, 1, size);
    Host().MemFree(p);
  }
}

TEST(HostServices, StringBufferStates) {
  PrepareStringList();
  RukString s = Host().StrCreate();
  // A new string has no buffer. Setting it to an empty text gives it one holding just the
  // terminator, so null and empty are different states.
  EXPECT_EQ(Host().StrBuffer(s), nullptr);
  Host().StrSet(s, "", 0);
  ASSERT_NE(Host().StrBuffer(s), nullptr);
  EXPECT_EQ(Host().StrBuffer(s)[0], '\0');
  Host().StrDelete(s);
  ReleaseAllStrings();
}

}  // namespace
}  // namespace ruk
