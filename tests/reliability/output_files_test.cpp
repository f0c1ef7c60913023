// rukc's output files: the compiled file and the listing are complete or
// not there at all; a failed write is an error, and an earlier file stays.
#include <gtest/gtest.h>
#include <dirent.h>

#include <string>
#include <vector>

#include "tests/support/run_rukrun.h"

namespace ruk::test {
namespace {

constexpr int kHangBound = 30;

const char kProgram[] = "function int StartUp() {\n    Debug(7);\n}\n";

struct FullTarget {
  const char* name;
  std::vector<std::string> args;  // after the project
};

class OntoAFullDevice : public ::testing::TestWithParam<FullTarget> {};

TEST_P(OntoAFullDevice, FailsWithAMessage) {
  TempDir dir;
  dir.Write("p.IN", "a.src\n");
  dir.Write("a.src", kProgram);
  std::vector<std::string> args = {dir.File("p.IN")};
  args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
  const RunResult r = RunTool("rukc", args, dir.path(), "", kHangBound);
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 1) << r.stdoutText << r.stderrText;
  EXPECT_NE((r.stdoutText + r.stderrText).find("/dev/full"), std::string::npos)
      << r.stdoutText << r.stderrText;
  for (const std::string& name : DirectoryEntries(dir.path()))
    EXPECT_TRUE(name == "p.IN" || name == "a.src" || name == "p.RUK") << "left behind: " << name;
}

INSTANTIATE_TEST_SUITE_P(Rukc, OntoAFullDevice,
                         ::testing::Values(FullTarget{"CompiledFile", {"-o", "/dev/full"}},
                                           FullTarget{"Listing", {"--listing", "/dev/full"}}),
                         [](const auto& info) { return std::string(info.param.name); });

// A disk that fills up while the file is written (a file-size limit of one
// block stands in for it): rukc fails, the earlier file stays as it was and
// no temporary file is left.
TEST(RukcOutput, AFailedWriteLeavesTheEarlierFileUntouched) {
  TempDir dir;
  dir.Write("p.IN", "a.src\n");
  std::string source = "function int StartUp() {\n";
  for (int i = 0; i < 400; ++i) source += "    Debug(" + std::to_string(i) + ");\n";
  source += "}\n";
  dir.Write("a.src", source);
  dir.Write("p.RUK", "earlier");
  dir.Write("p.lst", "earlier listing");
  for (const char* option : {"-o", "--listing"}) {
    const std::string target = std::string(option) == "-o" ? "p.RUK" : "p.lst";
    // SIGXFSZ ignored, so the write past the limit fails with EFBIG.
    const std::string command = "trap '' XFSZ; ulimit -f 2; exec '" + BuildDir() + "/rukc' p.IN " + option +
                                " " + target + (target == "p.lst" ? " -o other.RUK" : "");
    const RunResult r = RunTool("/bin/sh", {"-c", command}, dir.path(), "", kHangBound);
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 1) << option << r.stdoutText << r.stderrText;
    EXPECT_EQ(dir.Read(target), target == "p.RUK" ? "earlier" : "earlier listing") << option;
    for (const std::string& name : DirectoryEntries(dir.path()))
      EXPECT_EQ(name.find(".ruk-tmp"), std::string::npos) << "temporary file left: " << name;
  }
}

TEST(RukcOutput, ASuccessfulCompileReplacesTheFile) {
  TempDir dir;
  dir.Write("p.IN", "a.src\n");
  dir.Write("a.src", kProgram);
  dir.Write("p.RUK", "earlier");
  const RunResult r = RunTool("rukc", {dir.File("p.IN"), "--listing", dir.File("p.lst")}, dir.path(), "", kHangBound);
  EXPECT_EQ(r.exitCode, 0) << r.stdoutText << r.stderrText;
  EXPECT_EQ(dir.Read("p.RUK").substr(0, 4), "RUKa");
  EXPECT_NE(dir.Read("p.lst").find("StartUp"), std::string::npos);
  EXPECT_EQ(DirectoryEntries(dir.path()), (std::set<std::string>{"a.src", "p.IN", "p.RUK", "p.lst"}));
}

}  // namespace
}  // namespace ruk::test
