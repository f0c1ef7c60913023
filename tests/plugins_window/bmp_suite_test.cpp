// The bitmap decoder behind Window.LoadBmp against the bmpsuite files: every
// good file decodes to the picture ImageMagick (an independent decoder)
// sees, questionable files decode or are refused, bad files never crash
// (the sanitizer build runs the same cases).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bmp_file.h"

namespace ruk::window {
namespace {

namespace fs = std::filesystem;

const std::string kSuite = std::string(RUK_SOURCE_DIR) + "/tests/plugins_window/testdata/";

std::vector<std::string> FilesIn(const std::string& set) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(kSuite + set))
    if (entry.path().extension() == ".bmp") names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// ImageMagick's reading of the file as 8-bit RGB; false when it has none.
bool ReferencePixels(const std::string& path, BmpImage* out) {
  const std::string command = "convert '" + path + "' -alpha off -depth 8 ppm:- 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return false;
  int width = 0, height = 0, maxValue = 0;
  const bool header = std::fscanf(pipe, "P6 %d %d %d", &width, &height, &maxValue) == 3 &&
                      std::fgetc(pipe) != EOF && maxValue == 255;
  std::vector<unsigned char> rgb(header ? static_cast<size_t>(width) * height * 3 : 0);
  const bool body = header && std::fread(rgb.data(), 1, rgb.size(), pipe) == rgb.size();
  pclose(pipe);
  if (!body) return false;
  out->width = width;
  out->height = height;
  out->pixels.resize(static_cast<size_t>(width) * height);
  for (size_t i = 0; i < out->pixels.size(); ++i)
    out->pixels[i] = (uint32_t{rgb[i * 3]} << 16) | (uint32_t{rgb[i * 3 + 1]} << 8) | rgb[i * 3 + 2];
  return true;
}

int ChannelDistance(uint32_t a, uint32_t b) {
  int worst = 0;
  for (int shift = 0; shift <= 16; shift += 8)
    worst = std::max(worst, std::abs(static_cast<int>((a >> shift) & 0xFF) - static_cast<int>((b >> shift) & 0xFF)));
  return worst;
}

class GoodFile : public ::testing::TestWithParam<std::string> {};

TEST_P(GoodFile, DecodesToTheSamePictureAsAnIndependentDecoder) {
  const std::string path = kSuite + "g/" + GetParam();
  BmpImage image;
  ASSERT_TRUE(DecodeBmpFile(path, &image));
  BmpImage reference;
  if (system("command -v convert >/dev/null 2>&1") != 0 || !ReferencePixels(path, &reference))
    GTEST_SKIP() << "ImageMagick is not available";
  ASSERT_EQ(image.width, reference.width);
  ASSERT_EQ(image.height, reference.height);
  size_t differing = 0;
  for (size_t i = 0; i < image.pixels.size(); ++i)
    // Rounding of 5- and 6-bit channels differs by a few steps between decoders.
    if (ChannelDistance(image.pixels[i], reference.pixels[i]) > 8) ++differing;
  EXPECT_EQ(differing, 0u);
}

INSTANTIATE_TEST_SUITE_P(Bmpsuite, GoodFile, ::testing::ValuesIn(FilesIn("g")),
                         [](const auto& info) { return fs::path(info.param).stem().string() == "" ? std::string("x") : [&] {
                           std::string name = fs::path(info.param).stem().string();
                           for (char& c : name)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name;
                         }(); });

// Questionable and bad files: decoded or refused, never a crash; a decoded
// image has the pixels its size says.
class OtherFile : public ::testing::TestWithParam<std::string> {};

TEST_P(OtherFile, DecodesOrIsRefused) {
  BmpImage image;
  if (DecodeBmpFile(kSuite + GetParam(), &image)) {
    EXPECT_GT(image.width, 0);
    EXPECT_GT(image.height, 0);
    EXPECT_EQ(image.pixels.size(), static_cast<size_t>(image.width) * image.height);
    RecordProperty("result", "drawn");
  } else {
    RecordProperty("result", "refused");
  }
}

std::vector<std::string> QuestionableAndBad() {
  std::vector<std::string> all;
  for (const char* set : {"q", "b"})
    for (const std::string& name : FilesIn(set)) all.push_back(std::string(set) + "/" + name);
  return all;
}

INSTANTIATE_TEST_SUITE_P(Bmpsuite, OtherFile, ::testing::ValuesIn(QuestionableAndBad()), [](const auto& info) {
  std::string name = info.param;
  for (char& c : name)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return name;
});

TEST(BmpFile, RefusesFilesWithoutTheSignatureAndMissingFiles) {
  BmpImage image;
  EXPECT_FALSE(DecodeBmpFile(kSuite + "README.md", &image));
  EXPECT_FALSE(DecodeBmpFile(kSuite + "no-such-file.bmp", &image));
  EXPECT_FALSE(DecodeBmpFile(kSuite, &image));  // a directory
}

}  // namespace
}  // namespace ruk::window
