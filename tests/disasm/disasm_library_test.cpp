// rukdisa's library in process: the tag checks of the listing and the
// release, and loading from memory agreeing with loading from a file.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "disasm/disasm.h"
#include "tests/support/ruk_builder.h"
#include "tests/support/run_rukrun.h"

namespace ruk::disasm {
namespace {

std::string Listing(const Image* image) {
  char* text = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&text, &size);
  ListImage(image, out);
  std::fclose(out);
  std::string result(text, size);
  std::free(text);
  return result;
}

std::string SmallProgram() {
  test::RukBuilder b;
  b.Op(OpPushImmediate, {7}).Op(OpDebugNumber).Op(OpModuleCall, {b.Data("Len"), 1}).Op(OpReturn);
  return b.Bytes();
}

TEST(DisasmLibrary, ListsNothingForNullOrForeignImage) {
  EXPECT_EQ(Listing(nullptr), "");
  std::string bytes = SmallProgram();
  Image* image = nullptr;
  ASSERT_EQ(LoadImageFromBytes(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &image), 0);
  Image forged = *image;  // same fields, but a copy of the tag text is not the tag
  static const char kCopy[] = "hDisassembler";
  forged.tag = kCopy;
  EXPECT_EQ(Listing(&forged), "");
  FreeImage(&forged);  // ignored: not an image of ours
  EXPECT_NE(Listing(image), "");
  FreeImage(image);
}

TEST(DisasmLibrary, MemoryAndFileLoadsAgree) {
  std::string bytes = SmallProgram();
  test::TempDir dir;
  dir.Write("p.RUK", bytes);
  Image* fromFile = nullptr;
  Image* fromBytes = nullptr;
  ASSERT_EQ(LoadImage(dir.File("p.RUK").c_str(), &fromFile), 0);
  ASSERT_EQ(LoadImageFromBytes(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &fromBytes), 0);
  EXPECT_EQ(Listing(fromFile), Listing(fromBytes));
  EXPECT_EQ(fromFile->dataBytes, 8u);
  EXPECT_FALSE(IsTruncated(fromFile));
  FreeImage(fromFile);
  FreeImage(fromBytes);
}

TEST(DisasmLibrary, LoaderResults) {
  Image* image = nullptr;
  EXPECT_EQ(LoadImage("/nonexistent/p.RUK", &image), kLoadCannotOpen);
  EXPECT_EQ(image, nullptr);
  EXPECT_EQ(LoadImageFromBytes(reinterpret_cast<const uint8_t*>("RUKA"), 4, &image), kLoadBadFormat);
  EXPECT_EQ(LoadImageFromBytes(nullptr, 0, &image), kLoadBadFormat);
  EXPECT_EQ(image, nullptr);
}

}  // namespace
}  // namespace ruk::disasm
