// The one reader of compiled files (vm/format.h) that the machine's loader
// and rukdisa share: what it keeps of files cut short, and that the machine
// loads exactly that.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vm/format.h"
#include "vm/testing.h"
#include "vm/vm.h"

namespace ruk {
namespace {

using Bytes = std::vector<unsigned char>;

// "RUKa", N, D, then `body` as it is (shorter or longer than announced).
Bytes FileOf(uint32_t n, uint32_t d, const Bytes& body) {
  Bytes bytes = {'R', 'U', 'K', 'a', 0, 0, 0, 0, 0, 0, 0, 0};
  WriteLE32(bytes.data() + 4, n);
  WriteLE32(bytes.data() + 8, d);
  bytes.insert(bytes.end(), body.begin(), body.end());
  return bytes;
}

struct ShortFileCase {
  const char* name;
  Bytes bytes;
  uint32_t codeWords;
  uint32_t dataBytes;
  Bytes data;  // the data bytes kept
};

void PrintTo(const ShortFileCase& c, std::ostream* os) { *os << c.name; }

class ShortFileRule : public ::testing::TestWithParam<ShortFileCase> {};

TEST_P(ShortFileRule, KeepsWhatTheFileHolds) {
  const ShortFileCase& c = GetParam();
  CompiledFileView file;
  ASSERT_TRUE(ReadCompiledFile(c.bytes.data(), c.bytes.size(), &file));
  EXPECT_EQ(file.codeWords, c.codeWords);
  EXPECT_EQ(file.dataBytes, c.dataBytes);
  EXPECT_EQ(Bytes(file.data, file.data + file.dataBytes), c.data);
  for (uint32_t i = 0; i < file.codeWords; ++i) EXPECT_EQ(file.CodeWord(i), 0x01010101u * (i + 1));
}

const Bytes kWord1 = {1, 1, 1, 1};
const Bytes kWord2 = {2, 2, 2, 2};

Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

INSTANTIATE_TEST_SUITE_P(
    Reader, ShortFileRule,
    ::testing::Values(
        ShortFileCase{"Complete", FileOf(2, 3, Join({kWord1, kWord2, {7, 8, 9}})), 2, 3, {7, 8, 9}},
        ShortFileCase{"TrailingBytesIgnored", FileOf(1, 1, Join({kWord1, {7, 8, 9}})), 1, 1, {7}},
        ShortFileCase{"HeaderOnly", FileOf(5, 5, {}), 0, 0, {}},
        ShortFileCase{"MagicOnly", Bytes{'R', 'U', 'K', 'a'}, 0, 0, {}},
        ShortFileCase{"CountCutShort", Bytes{'R', 'U', 'K', 'a', 9, 0, 0, 0, 9, 0}, 0, 0, {}},
        ShortFileCase{"CodeCutBetweenWords", FileOf(3, 4, Join({kWord1, kWord2})), 2, 0, {}},
        // The bytes of a partial code word are no data: before, the machine
        // kept up to 3 of them as data while rukdisa dropped them.
        ShortFileCase{"PartialCodeWordIsDropped", FileOf(3, 4, Join({kWord1, kWord2, {5, 6, 7}})), 2, 0, {}},
        ShortFileCase{"DataCutShort", FileOf(1, 8, Join({kWord1, {7, 8}})), 1, 2, {7, 8}},
        ShortFileCase{"ForgedHugeCounts", FileOf(0xFFFFFFFFu, 0xFFFFFFFFu, Join({kWord1, {7}})), 1, 0, {}}),
    [](const ::testing::TestParamInfo<ShortFileCase>& info) { return std::string(info.param.name); });

TEST(ShortFileRule, OnlyTheMagicMakesACompiledFile) {
  CompiledFileView file;
  const Bytes wrong = {'R', 'U', 'K', 'b', 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_FALSE(ReadCompiledFile(wrong.data(), wrong.size(), &file));
  EXPECT_FALSE(ReadCompiledFile(wrong.data(), 3, &file));
}

TEST(ShortFileRule, AnnouncedBodyNeedsAWholeHeader) {
  const Bytes file = FileOf(3, 5, {});
  EXPECT_EQ(AnnouncedBodyBytes(file.data(), file.size()), 17u);
  EXPECT_EQ(AnnouncedBodyBytes(file.data(), 11), 0u);
}

// The machine loads by the same rule: a file cut inside a code word loads
// (nothing of it is read as data) and a wrong magic is "not a compiled file".
TEST(ShortFileRule, MachineLoadsByTheSameRule) {
  const Bytes cut = FileOf(3, 4, Join({kWord1, kWord2, {5, 6, 7}}));
  EXPECT_EQ(testing::LoadProgramFromBytes(cut.data(), cut.size()), kLoadOk);
  ReleaseProgram();
  const Bytes wrong = {'X', 'U', 'K', 'a'};
  EXPECT_EQ(testing::LoadProgramFromBytes(wrong.data(), wrong.size()), kLoadBadFormat);
}

}  // namespace
}  // namespace ruk
