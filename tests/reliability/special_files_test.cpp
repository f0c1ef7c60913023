// Files that are not regular files, in every role the tools read a file in:
// the compiled file (rukrun, rukdisa), the project file (rukrun, rukc), a
// source named on a project line, an include, and the run's Log.txt. None
// of them may hang a tool, flood the disk or be followed to a user's file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/run_rukrun.h"

namespace ruk::test {
namespace {

// Far above what any of these runs needs; a tool that blocks is killed then.
constexpr int kHangBound = 30;

const char kHello[] = "function int StartUp() {\n    Debug(7);\n}\n";
const char kDebugSeven[] = "0x00000007 (7)\n";

// What stands where the tools expect a file.
enum class Special { kFifo, kDirectory, kLinkToZero, kLinkToUrandom };

const char* SpecialName(Special s) {
  switch (s) {
    case Special::kFifo:
      return "Fifo";
    case Special::kDirectory:
      return "Directory";
    case Special::kLinkToZero:
      return "LinkToDevZero";
    case Special::kLinkToUrandom:
      return "LinkToDevUrandom";
  }
  return "?";
}

void MakeSpecial(const std::string& path, Special s) {
  switch (s) {
    case Special::kFifo:
      ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
      break;
    case Special::kDirectory:
      ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
      break;
    case Special::kLinkToZero:
      ASSERT_EQ(symlink("/dev/zero", path.c_str()), 0);
      break;
    case Special::kLinkToUrandom:
      ASSERT_EQ(symlink("/dev/urandom", path.c_str()), 0);
      break;
  }
}

// Bytes of Log.txt (0 when missing): a tool reading /dev/urandom as a
// project once wrote tens of megabytes of diagnostics.
off_t LogSize(const TempDir& dir) {
  struct stat st {};
  return stat(dir.File("Log.txt").c_str(), &st) == 0 ? st.st_size : 0;
}

struct Role {
  const char* name;
  const char* tool;
  const char* special;  // the file made special
  const char* runs;     // the file given to the tool
  std::vector<std::pair<std::string, std::string>> files;
  int exitCode;
  const char* stderrHas;
};

std::vector<Role> Roles() {
  return {
      {"RukrunCompiledFile", "rukrun", "prog.RUK", "prog.RUK", {}, 253, ""},
      {"RukdisaCompiledFile", "rukdisa", "prog.RUK", "prog.RUK", {}, 253, ""},
      {"RukrunProject", "rukrun", "main.IN", "main.IN", {}, 2, "cannot open the project"},
      {"RukcProject", "rukc", "main.IN", "main.IN", {}, 2, "cannot open the project"},
      // A project line or an include naming a special file is "cannot open";
      // the rest of the project still compiles and runs.
      {"ProjectLine",
       "rukrun",
       "odd.src",
       "main.IN",
       {{"main.IN", "odd.src\nmain.src\n"}, {"main.src", kHello}},
       0,
       ""},
      {"Include",
       "rukrun",
       "odd.h",
       "main.IN",
       {{"main.IN", "main.src\n"}, {"main.src", std::string("include(\"odd.h\");\n") + kHello}},
       3,  // an include that cannot be opened is a compile error: nothing runs
       "cannot open the include file 'odd.h'"},
  };
}

class SpecialFiles : public ::testing::TestWithParam<std::tuple<Role, Special>> {};

TEST_P(SpecialFiles, AreRefusedWithoutHanging) {
  const auto& [role, special] = GetParam();
  TempDir dir;
  for (const auto& [name, bytes] : role.files) dir.Write(name, bytes);
  MakeSpecial(dir.File(role.special), special);
  const std::string target = dir.File(role.runs);
  const RunResult r = RunTool(role.tool, {target}, dir.path(), "", kHangBound);
  ASSERT_FALSE(r.timedOut) << role.tool << " hung on " << role.special;
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.exitCode, role.exitCode) << r.stdoutText << r.stderrText;
  EXPECT_NE(r.stderrText.find(role.stderrHas), std::string::npos) << r.stderrText;
  EXPECT_LT(LogSize(dir), 4096);
  const std::string log = dir.Read("Log.txt");
  const std::string name = role.name;
  if (name == "RukrunCompiledFile") {
    EXPECT_EQ(log, "ERROR: file '" + target + "' not found.\n");
  } else if (name == "RukdisaCompiledFile") {
    EXPECT_EQ(r.stdoutText, "ERROR: file '" + target + "' not found.\n");
  } else if (name == "RukrunProject") {
    EXPECT_EQ(log, "");
  } else if (name == "ProjectLine") {
    EXPECT_EQ(log, "ERROR: cannot open '" + dir.path() + "/odd.src'.\n" + kDebugSeven);
  } else if (name == "Include") {
    EXPECT_EQ(log, "FOUND 1 ERROR(S) AT COMPILE PROCESS\n") << "the include cannot be opened";
  }
}

std::string SpecialCaseName(const ::testing::TestParamInfo<std::tuple<Role, Special>>& info) {
  return std::string(std::get<0>(info.param).name) + "_" + SpecialName(std::get<1>(info.param));
}

INSTANTIATE_TEST_SUITE_P(EveryInputRole, SpecialFiles,
                         ::testing::Combine(::testing::ValuesIn(Roles()),
                                            ::testing::Values(Special::kFifo, Special::kDirectory,
                                                              Special::kLinkToZero,
                                                              Special::kLinkToUrandom)),
                         SpecialCaseName);

// ---- Log.txt ----------------------------------------------------------------

TEST(RunLog, BehindASymlinkIsNotFollowed) {
  TempDir dir, elsewhere;
  elsewhere.Write("precious.txt", "the user's data\n");
  ASSERT_EQ(symlink(elsewhere.File("precious.txt").c_str(), dir.File("Log.txt").c_str()), 0);
  dir.Write("main.IN", "main.src\n");
  dir.Write("main.src", kHello);
  const RunResult r = RunTool("rukrun", {dir.File("main.IN")}, dir.path(), "", kHangBound);
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 0) << "a log that cannot be used never stops the run";
  EXPECT_EQ(elsewhere.Read("precious.txt"), "the user's data\n");
  EXPECT_NE(r.stderrText.find("running without the log"), std::string::npos) << r.stderrText;
  EXPECT_EQ(r.stderrText.find("running without the log"), r.stderrText.rfind("running without the log"))
      << "said once";
}

TEST(RunLog, AFifoNeverBlocksTheRun) {
  TempDir dir;
  ASSERT_EQ(mkfifo(dir.File("Log.txt").c_str(), 0600), 0);
  dir.Write("main.IN", "main.src\n");
  dir.Write("main.src", kHello);
  const RunResult r = RunTool("rukrun", {dir.File("main.IN")}, dir.path(), "", kHangBound);
  ASSERT_FALSE(r.timedOut) << "the first log message blocked on the FIFO";
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_NE(r.stderrText.find("running without the log"), std::string::npos) << r.stderrText;
}

// ---- Oversized compiled files ------------------------------------------------

// A sparse file of a gigabyte (a few kilobytes on disk) announcing 2^28 code
// words is refused as out of memory before anything is read or allocated
// for it. The old loader held the file bytes, the image and then a dispatch
// table of 16 bytes per word, gigabytes in all. Outside the sanitizer build
// the tool also runs under a 2 GiB address-space cap, so a regression fails
// this test instead of exhausting the machine.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

TEST(SparseCompiledFile, IsRefusedAsOutOfMemoryWithoutReadingIt) {
  TempDir dir;
  const uint32_t words = 1u << 28;
  std::string header = "RUKa";
  for (uint32_t v : {words, 0u})
    for (int i = 0; i < 4; ++i) header += static_cast<char>((v >> (8 * i)) & 0xFF);
  dir.Write("big.RUK", header);
  ASSERT_EQ(truncate(dir.File("big.RUK").c_str(), 12 + off_t{words} * 4), 0);
  for (const std::string tool : {"rukrun", "rukdisa"}) {
    const RunResult r =
        kSanitized ? RunTool(tool, {dir.File("big.RUK")}, dir.path(), "", kHangBound)
                   : RunTool("/usr/bin/prlimit", {"--as=2147483648", BuildDir() + "/" + tool, dir.File("big.RUK")},
                             dir.path(), "", kHangBound);
    ASSERT_FALSE(r.timedOut) << tool;
    EXPECT_EQ(r.signal, 0) << tool;
    EXPECT_EQ(r.exitCode, 254) << tool << r.stderrText;
    const std::string message = tool == "rukrun" ? dir.Read("Log.txt") : r.stdoutText;
    EXPECT_EQ(message, "ERROR: not enough memory.\n") << tool;
    if (!kSanitized) {
      EXPECT_LT(r.maxRssKiB, 64 * 1024) << tool << " read the sparse file";
    }
  }
}

}  // namespace
}  // namespace ruk::test
