// rukdisa end to end: each case writes a file, runs the real program and
// compares its standard output and exit code byte for byte.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "tests/support/ruk_builder.h"
#include "tests/support/run_rukrun.h"

namespace ruk::test {
namespace {

// Builds compiled files byte by byte, runs rukdisa on them in a temporary directory and compares
// what it prints and returns. Word writes one little-endian 32-bit word; RawFile puts a header in
// front of a body, with counts that may be untrue, and Program fills in true ones. The table cases
// pass such files through one parameterised test, while the tests at the end cover the command
// line, the error messages and the notice on standard error.
std::string Word(uint32_t w) {
  unsigned char b[4];
  WriteLE32(b, w);
  return std::string(reinterpret_cast<char*>(b), 4);
}

// A compiled file with a header announcing n code words and d data bytes,
// followed by exactly the given body (which may be shorter or longer).
std::string RawFile(uint32_t n, uint32_t d, const std::vector<uint32_t>& words,
                    const std::string& tail = "") {
  // The header is twelve bytes: the four-character tag, the count of code words and the count of
  // data bytes. Both counts are written as given and not checked against the body, which is how
  // the cases for cut and overlong files are made.
  std::string out = "RUKa" + Word(n) + Word(d);
  for (uint32_t w : words) out += Word(w);
  return out + tail;
}

// Code is counted in words and data in bytes, so one code word and twelve data bytes are announced
// as 1 and 12.
std::string Program(const std::vector<uint32_t>& words, const std::string& data = "") {
  return RawFile(static_cast<uint32_t>(words.size()), static_cast<uint32_t>(data.size()), words, data);
}

struct ListingCase {
  const char* name;
  std::string file;
  // May hold @PATH@ where the message names the file, since the temporary directory is not known
  // until the test runs.
  std::string expectedStdout;
  // The exit code as the shell sees it, an unsigned byte: a return value of -4 arrives as 252.
  int expectedExit;
};

// Test output names the case instead of dumping its bytes.
void PrintTo(const ListingCase& c, std::ostream* os) { *os << c.name; }

class RukdisaListing : public ::testing::TestWithParam<ListingCase> {};

TEST_P(RukdisaListing, PrintsExactListingAndExitCode) {
  const ListingCase& c = GetParam();
  TempDir dir;
  dir.Write("prog.RUK", c.file);
  RunResult r = RunTool("rukdisa", {dir.File("prog.RUK")}, dir.path());
  std::string expected = c.expectedStdout;
  // Six is the length of the placeholder. One replacement is enough, as the messages name the file
  // once, and listings without a placeholder are compared as they are.
  if (size_t at = expected.find("@PATH@"); at != std::string::npos) expected.replace(at, 6, dir.File("prog.RUK"));
  EXPECT_EQ(r.stdoutText, expected);
  EXPECT_EQ(r.exitCode, c.expectedExit);
}

// Every opcode with its operand words: names, tabs and operand forms.
const std::vector<uint32_t> kAllOpcodes = {
    0, 0xa0000000u, 1, 0xa0000001u, 2, 0xa0000002u, 3, 0xa0000003u, 4, 0xa0000004u, 5, 0xa0000005u, 6, 0xa0000006u, 7, 0xa0000007u, 8, 0xa0000008u, 9, 0xa0000009u, 10, 0xa000000au, 11, 0xa000000bu, 12, 13, 0xa000000du, 14, 0xa000000eu, 15, 0xa000000fu, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47, 48, 49, 0xa0000031u, 50, 51, 0xa0000033u, 52, 53, 54, 86, 3, 55, 56, 0xfffffff6u, 57, 58, 0xa000003au, 59, 60, 61, 62, 63, 64, 65};
// Addresses count words, not bytes: Jump fills words 0 and 1, so the next line starts at 2. Most
// operands are 0xA0000000 plus the opcode, so an operand printed on the wrong line would show. The
// number of tabs depends on the length of the name and lines the operands up at tab stops of four:
// Jump needs four tabs, PushImmediate two and StackBpToBoolMem one. TraceLine prints 0xFFFFFFF6 as
// -10, and the final word 65 is past the last named opcode.
const char kAllOpcodesListing[] =
      "0x00000000:\tJump\t\t\t\t0xA0000000\n"
      "0x00000002:\tBranchTrue\t\t\t0xA0000001\n"
      "0x00000004:\tBranchFalse\t\t\t0xA0000002\n"
      "0x00000006:\tCall\t\t\t\t0xA0000003\n"
      "0x00000008:\tStackToMem\t\t\t0xA0000004\n"
      "0x0000000A:\tMemToStack\t\t\t0xA0000005\n"
      "0x0000000C:\tStackBpToMem\t\t0xA0000006\n"
      "0x0000000E:\tMemToStackBp\t\t0xA0000007\n"
      "0x00000010:\tStackToBoolMem\t\t0xA0000008\n"
      "0x00000012:\tBoolMemToStack\t\t0xA0000009\n"
      "0x00000014:\tStackBpToBoolMem\t0xA000000A\n"
      "0x00000016:\tBoolMemToStackBp\t0xA000000B\n"
      "0x00000018:\tReturn\n"
      "0x00000019:\tPushImmediate\t\t0xA000000D\n"
      "0x0000001B:\tAddStackToSp\t\t0xA000000E\n"
      "0x0000001D:\tSubStackToSp\t\t0xA000000F\n"
      "0x0000001F:\tPushBp\n"
      "0x00000020:\tPopBp\n"
      "0x00000021:\tPushTemp\n"
      "0x00000022:\tPopTemp\n"
      "0x00000023:\tAdd\n"
      "0x00000024:\tSub\n"
      "0x00000025:\tMul\n"
      "0x00000026:\tIMul\n"
      "0x00000027:\tDiv\n"
      "0x00000028:\tIDiv\n"
      "0x00000029:\tMod\n"
      "0x0000002A:\tIMod\n"
      "0x0000002B:\tShiftLeft\n"
      "0x0000002C:\tIShiftLeft\n"
      "0x0000002D:\tShiftRight\n"
      "0x0000002E:\tIShiftRight\n"
      "0x0000002F:\tNeg\n"
      "0x00000030:\tNot\n"
      "0x00000031:\tOr\n"
      "0x00000032:\tAnd\n"
      "0x00000033:\tLogicalNot\n"
      "0x00000034:\tLogicalOr\n"
      "0x00000035:\tLogicalAnd\n"
      "0x00000036:\tXor\n"
      "0x00000037:\tEqual\n"
      "0x00000038:\tNotEqual\n"
      "0x00000039:\tLess\n"
      "0x0000003A:\tGreater\n"
      "0x0000003B:\tLessOrEqual\n"
      "0x0000003C:\tGreaterOrEqual\n"
      "0x0000003D:\tCreateString\n"
      "0x0000003E:\tDeleteString\n"
      "0x0000003F:\tLinkString\n"
      "0x00000040:\tLinkConstString\t\t0xA0000031\n"
      "0x00000042:\tCopyString\n"
      "0x00000043:\tCopyConstString\t\t0xA0000033\n"
      "0x00000045:\tLoadModule\n"
      "0x00000046:\tUnloadModule\n"
      "0x00000047:\tModuleCall\t\t\t0x00000056, 0x00000003\n"
      "0x0000004A:\tDebugNumber\n"
      "0x0000004B:\tTraceLine\t\t\t-10\n"
      "0x0000004D:\tDebugString\n"
      "0x0000004E:\tRegistExcept\t\t0xA000003A\n"
      "0x00000050:\tUnregistExcept\n"
      "0x00000051:\tClearExcept\n"
      "0x00000052:\tHalt\n"
      "0x00000053:\tDisableExcept\n"
      "0x00000054:\tEnableExcept\n"
      "0x00000055:\tExceptProcess\n"
      "0x00000056:\tReserved\n";

// The calls name labels that are placed after them, so the builder has to fill in the targets
// later. Five two-word instructions take words 0 to 9 and the Return word 10, which puts the three
// one-word routines at 0x0B, 0x0C and 0x0D, the operands the listing expects.
std::string StartUpSequence() {
  RukBuilder b;
  b.Op(OpAddStackToSp, {5}).OpTo(OpCall, "starter").OpTo(OpCall, "startup").OpTo(OpCall, "terminator");
  b.Op(OpSubStackToSp, {5}).Op(OpReturn);
  b.Label("starter").Op(OpReturn).Label("startup").Op(OpReturn).Label("terminator").Op(OpReturn);
  return b.Bytes();
}

// A cut file still lists what was loaded and exits with 0, while a wrong tag is an error with 252.
// With five words announced and two present, two lines come out; two leftover bytes do not make a
// word and are dropped. An operand must lie in the code area: a Jump as the last code word shows
// "(missing)" even though four data bytes follow it in the file. The walk moves on by the full
// length of each instruction, so in the ModuleCall case the 12 is an operand and not a Return, and
// the next line is at word 3.
INSTANTIATE_TEST_SUITE_P(
    Listings, RukdisaListing,
    ::testing::Values(
        ListingCase{"EmptyCodeListsNothing", Program({}), "", 0},
        ListingCase{"EmptyCodeWithDataListsNothing", Program({}, std::string("\4\0\0\0abcd", 8)), "", 0},
        ListingCase{"EveryOpcode", Program(kAllOpcodes), kAllOpcodesListing, 0},
        ListingCase{"StartUpSequence", StartUpSequence(),
                    "0x00000000:\tAddStackToSp\t\t0x00000005\n"
                    "0x00000002:\tCall\t\t\t\t0x0000000B\n"
                    "0x00000004:\tCall\t\t\t\t0x0000000C\n"
                    "0x00000006:\tCall\t\t\t\t0x0000000D\n"
                    "0x00000008:\tSubStackToSp\t\t0x00000005\n"
                    "0x0000000A:\tReturn\n"
                    "0x0000000B:\tReturn\n"
                    "0x0000000C:\tReturn\n"
                    "0x0000000D:\tReturn\n",
                    0},
        // Words of 65 and more are one-word "Reserved" lines; the walk goes on.
        ListingCase{"ReservedWordsContinue", Program({65, 0x80000000u, 0xFFFFFFFFu, 12}),
                    "0x00000000:\tReserved\n"
                    "0x00000001:\tReserved\n"
                    "0x00000002:\tReserved\n"
                    "0x00000003:\tReturn\n",
                    0},
        // ModuleCall is three words long; a two-word walk would list its count as code.
        ListingCase{"ModuleCallTakesThreeWords", Program({54, 0x10, 12, 16}),
                    "0x00000000:\tModuleCall\t\t\t0x00000010, 0x0000000C\n"
                    "0x00000003:\tPushBp\n",
                    0},
        ListingCase{"TraceLineInDecimal", Program({56, 12, 56, 0x80000000u, 56, 0}),
                    "0x00000000:\tTraceLine\t\t\t12\n"
                    "0x00000002:\tTraceLine\t\t\t-2147483648\n"
                    "0x00000004:\tTraceLine\t\t\t0\n",
                    0},
        // Targets, data references, immediates and BP offsets are all plain hex words.
        ListingCase{"OperandsNotInterpreted", Program({0, 0xFFFFFFFFu, 51, 8, 13, 0xFFFFFFFDu, 7, 0xFFFFFFFDu}),
                    "0x00000000:\tJump\t\t\t\t0xFFFFFFFF\n"
                    "0x00000002:\tCopyConstString\t\t0x00000008\n"
                    "0x00000004:\tPushImmediate\t\t0xFFFFFFFD\n"
                    "0x00000006:\tMemToStackBp\t\t0xFFFFFFFD\n",
                    0},
        // Data is read but not listed, whatever it holds; bytes after it are ignored.
        ListingCase{"DataAreaNotListed", Program({12}, std::string("\5\0\0\0hello\0\0\0", 12)),
                    "0x00000000:\tReturn\n", 0},
        ListingCase{"BytesAfterDataIgnored", RawFile(1, 0, {12}, "trailing junk"), "0x00000000:\tReturn\n", 0},
        ListingCase{"WrongMagicWithGoodBody", "RUKb" + Program({12}).substr(4),
                    "ERROR: file '@PATH@' is not RUK file.\n", 252},
        ListingCase{"LowerCaseMagic", "ruka" + Program({12}).substr(4),
                    "ERROR: file '@PATH@' is not RUK file.\n", 252},
        ListingCase{"EmptyFile", "", "ERROR: file '@PATH@' is not RUK file.\n", 252},
        ListingCase{"ThreeByteFile", "RUK", "ERROR: file '@PATH@' is not RUK file.\n", 252},
        // Files shorter than their header: only what was loaded is listed,
        // and operand words that are not in the file show as "(missing)".
        ListingCase{"MagicOnly", "RUKa", "", 0},
        ListingCase{"HeaderCutShort", "RUKa" + Word(3) + "\1\0", "", 0},
        ListingCase{"CodeCutShort", RawFile(5, 0, {12, 16}), "0x00000000:\tReturn\n0x00000001:\tPushBp\n", 0},
        ListingCase{"PartialWordDropped", RawFile(2, 0, {12}, "\x10\0"), "0x00000000:\tReturn\n", 0},
        ListingCase{"OperandBeyondFile", RawFile(4, 0, {12, 3}),
                    "0x00000000:\tReturn\n0x00000001:\tCall\t\t\t\t(missing)\n", 0},
        ListingCase{"OperandBeyondCodeArea", Program({12, 0}, std::string("\0\0\0\0", 4)),
                    "0x00000000:\tReturn\n0x00000001:\tJump\t\t\t\t(missing)\n", 0},
        ListingCase{"ModuleCallSecondOperandMissing", Program({54, 4}),
                    "0x00000000:\tModuleCall\t\t\t0x00000004, (missing)\n", 0},
        ListingCase{"ModuleCallBothOperandsMissing", Program({54}),
                    "0x00000000:\tModuleCall\t\t\t(missing), (missing)\n", 0},
        ListingCase{"TraceLineOperandMissing", Program({56}), "0x00000000:\tTraceLine\t\t\t(missing)\n", 0},
        // A header announcing 4 Gi words costs only what the file holds.
        ListingCase{"HugeCountsShortFile", RawFile(0xFFFFFFFFu, 0xFFFFFFFFu, {13, 7}),
                    "0x00000000:\tPushImmediate\t\t0x00000007\n", 0}),
    [](const ::testing::TestParamInfo<ListingCase>& info) { return std::string(info.param.name); });

// The path is passed as a bare name with the directory as the working directory, and the message
// repeats it unchanged instead of a full path. The message goes to standard output, not standard
// error.
TEST(RukdisaFailures, MessagesNameThePathAsGiven) {
  TempDir dir;
  dir.Write("bad.RUK", "RUKb");
  RunResult r = RunTool("rukdisa", {"bad.RUK"}, dir.path());
  EXPECT_EQ(r.stdoutText, "ERROR: file 'bad.RUK' is not RUK file.\n");
  EXPECT_EQ(r.exitCode, 252);  // -4
}

TEST(RukdisaFailures, MissingFileIsNotFound) {
  TempDir dir;
  // The name holds a printf conversion on purpose. It must come out as it is, which it would not
  // do if the path became part of a format string.
  RunResult r = RunTool("rukdisa", {"no%sfile.RUK"}, dir.path());
  EXPECT_EQ(r.stdoutText, "ERROR: file 'no%sfile.RUK' not found.\n");
  EXPECT_EQ(r.exitCode, 253);  // -3
}

TEST(RukdisaFailures, DirectoryIsNotFound) {
  TempDir dir;
  // Writing a file below it makes sub.RUK a directory. On Linux fopen can open a directory for
  // reading, so a successful open alone would not show that there is a file to load.
  dir.Write("sub.RUK/x", "");
  RunResult r = RunTool("rukdisa", {"sub.RUK"}, dir.path());
  EXPECT_EQ(r.stdoutText, "ERROR: file 'sub.RUK' not found.\n");
  EXPECT_EQ(r.exitCode, 253);
}

TEST(RukdisaFailures, UsageUnlessExactlyOneArgument) {
  TempDir dir;
  // The file exists and is well formed, so the run with two arguments can fail for no reason other
  // than their number.
  dir.Write("a.RUK", Program({12}));
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"a.RUK", "a.RUK"}}) {
    RunResult r = RunTool("rukdisa", args, dir.path());
    EXPECT_EQ(r.stdoutText, "\nUsage> rukdisa rukfile\n\n");
    EXPECT_EQ(r.exitCode, 255);  // -1
  }
}

TEST(RukdisaFailures, TruncatedFileIsReportedOnStderrOnly) {
  TempDir dir;
  // The header announces three code words and eight data bytes, 32 bytes with the header itself,
  // but the file ends after one word, at 16. Standard output and the exit code are those of a
  // normal listing, so a caller has to read standard error to learn that the file was cut.
  dir.Write("cut.RUK", RawFile(3, 8, {12}));
  RunResult r = RunTool("rukdisa", {"cut.RUK"}, dir.path());
  EXPECT_EQ(r.stdoutText, "0x00000000:\tReturn\n");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_NE(r.stderrText.find("shorter than its header"), std::string::npos);
}

}  // namespace
}  // namespace ruk::test
