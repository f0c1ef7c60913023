// The code generator: emitting, labels, patching, data items and pooling,
// line marks in the listing, the link pass, output, full areas, errors and
// their diagnostics, and the line table.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "compiler/diagnostics.h"
#include "front_fixture.h"
#include "host/host.h"
#include "tests/support/run_rukrun.h"
#include "vm/opcodes.h"

namespace ruk::test {
namespace {

// Runs the generator with two scopes open, because PlaceLabel enters each label as a symbol and
// fails once both are popped.
class CodegenTest : public FrontTest {
 protected:
  void SetUp() override {
    FrontTest::SetUp();
    ASSERT_EQ(PushScope(), 0);
    ASSERT_EQ(PushScope(), 0);
  }
  // Copies just the codeCount words emitted so far, so a result taken earlier does not change with
  // later patches.
  std::vector<uint32_t> Code() const { return {gen_->code.get(), gen_->code.get() + gen_->codeCount}; }
};

using Words = std::vector<uint32_t>;

// Each jump helper returns the index of its operand, not of its opcode, ready for PatchWord.
// OpReturn takes word 0 and OpJump word 1, so the first operand is at 2, and each following pair
// adds two.
TEST_F(CodegenTest, EmitAndJumpsGiveOperandIndexes) {
  Emit(OpReturn);
  EXPECT_EQ(EmitJump(gen_, 7), 2u);
  EXPECT_EQ(EmitBranchTrue(gen_, kNoTarget), 4u);
  EXPECT_EQ(EmitBranchFalse(gen_, 9), 6u);
  EXPECT_EQ(Code(), (Words{OpReturn, OpJump, 7, OpBranchTrue, kNoTarget, OpBranchFalse, 9}));
  EXPECT_EQ(CodeWordCount(gen_), 7u);
  // Emitted code leaves a mark pending until the next listing write on a new line.
  EXPECT_EQ(LineMarkPending(gen_), 1u);
  PatchWord(gen_, 4, 3);
  PatchWord(gen_, kCodeCapacityWords, 1);       // past the area: nothing
  PatchWord(gen_, 0xFFFFFFFFu, 1);
  EXPECT_EQ(Code()[4], 3u);
}

// Names and ids count separately: the three functions take ids 0 to 2, so the first label gets id
// 3 but is still named "@00000000". Its address is 2 because two words precede it.
TEST_F(CodegenTest, LabelsAreNamedFromZeroAndShareIdsWithFunctions) {
  for (const char* name : {"StartUp", "@Starter", "@Terminator"}) {
    Symbol* f = AddSymbol(name, kPublicLevel, 0);
    ASSERT_EQ(MakeFunction(f), 0);
  }
  Emit(OpReturn);
  Emit(OpReturn);
  EXPECT_EQ(PlaceLabel(gen_), 3u);
  Emit(OpReturn);
  EXPECT_EQ(PlaceLabel(gen_), 4u);
  Symbol* first = LookupSymbol("@00000000");
  Symbol* second = LookupSymbol("@00000001");
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(first->level, 0);
  EXPECT_EQ(first->owner, 1u);
  EXPECT_EQ(FunctionAddress(3), 2u);
  EXPECT_EQ(FunctionAddress(4), 3u);
}

// With no scope to hold the label symbol, the call returns 0xFFFFFFFF. The message goes to stdout,
// which is why the test captures it.
TEST_F(CodegenTest, PlaceLabelWithoutPrivateScopeFails) {
  PopScope();
  PopScope();
  testing::internal::CaptureStdout();
  EXPECT_EQ(PlaceLabel(gen_), 0xFFFFFFFFu);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "ERROR: not enough memory\n");
}

// An item is a 4-byte little-endian length, the bytes, then zeros up to a multiple of four. Five
// bytes need 4 + 5 = 9 and occupy 12; 255 bytes need 259 and occupy 260. The length field excludes
// the padding.
TEST_F(CodegenTest, DataItemLayout) {
  struct Case {
    std::string content;
    uint32_t occupies;
  } cases[] = {{"", 4}, {"a", 8}, {"abcd", 8}, {"abcde", 12}, {std::string(255, 'x'), 260}};
  for (const Case& c : cases) {
    uint32_t before = gen_->dataSize;
    uint32_t offset = AddDataItem(gen_, c.content.data(), static_cast<uint32_t>(c.content.size()));
    EXPECT_EQ(offset, before);
    EXPECT_EQ(gen_->dataSize - before, c.occupies) << c.content.size();
    EXPECT_EQ(DataItemLength(gen_, offset), c.content.size());
    const uint8_t* p = gen_->data.get() + offset;
    EXPECT_EQ(p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24, c.content.size());
    for (uint32_t i = 4 + static_cast<uint32_t>(c.content.size()); i < c.occupies; ++i) EXPECT_EQ(p[i], 0) << i;
  }
  char buffer[8] = {};
  // The items before "abcd" occupy 4 and 8 bytes, so it starts at offset 12.
  EXPECT_EQ(CopyDataItem(gen_, buffer, 12, sizeof buffer), 4u);  // "abcd"
  EXPECT_EQ(std::string(buffer, 4), "abcd");
  EXPECT_EQ(CopyDataItem(gen_, buffer, 28, 3), 3u);  // capped by the buffer
  EXPECT_EQ(DataItemLength(gen_, 3), 0u);            // not an item start
  EXPECT_EQ(DataItemLength(gen_, gen_->dataSize), 0u);
}

// A match needs the same length and the same bytes, and the lowest offset wins among duplicates.
// "ab" must not match the start of "abc", nor may "abc" plus a NUL match "abc" followed by its
// zero padding.
TEST_F(CodegenTest, PoolingFindsTheFirstIdenticalItem) {
  EXPECT_EQ(FindDataItem(gen_, "", 0), 0xFFFFFFFFu);  // empty area
  uint32_t empty = AddDataItem(gen_, "", 0);
  EXPECT_EQ(FindDataItem(gen_, "", 0), empty);
  uint32_t a1 = AddDataItem(gen_, "abc", 3);
  uint32_t a2 = AddDataItem(gen_, "abc", 3);  // callers that do not pool
  EXPECT_NE(a1, a2);
  EXPECT_EQ(FindDataItem(gen_, "abc", 3), a1);
  EXPECT_EQ(FindDataItem(gen_, "ab", 2), 0xFFFFFFFFu);
  EXPECT_EQ(FindDataItem(gen_, "abc\0", 4), 0xFFFFFFFFu);
  uint32_t nul = AddDataItem(gen_, "a\0b", 3);
  EXPECT_EQ(FindDataItem(gen_, "a\0b", 3), nul);
}

TEST_F(CodegenTest, PoolConstantBytesSharesIdenticalItems) {
  uint32_t a = PoolConstantBytes("first", 5);
  uint32_t b = PoolConstantBytes("second", 6);
  EXPECT_EQ(PoolConstantBytes("first", 5), a);
  EXPECT_NE(b, a);
  // "first" needs 9 bytes and "second" 10, each rounded up to 12, so the repeated "first" added
  // nothing.
  EXPECT_EQ(gen_->dataSize, 24u);
}

// Until linking, target operands hold function or label ids; LinkCode swaps them for addresses,
// and an id without an address becomes 0xFFFFFFFF. The pass must step over the operands of other
// instructions, or values that merely equal an id would be rewritten.
TEST_F(CodegenTest, LinkReplacesTargetOperandsOnly) {
  Symbol* f = AddSymbol("f", 0, 1);
  ASSERT_EQ(MakeFunction(f), 0);  // id 0
  Emit(OpPushImmediate);
  Emit(0);                        // looks like an id, is not a target
  uint32_t label = PlaceLabel(gen_);  // id 1 at address 2
  // Both operands equal the label's id 1 and must survive, so the pass has to know that this
  // instruction is three words long.
  Emit(OpModuleCall);
  Emit(1);
  Emit(1);
  Emit(OpCall);
  Emit(0);
  uint32_t unpatched = EmitJump(gen_, kNoTarget);
  EmitBranchTrue(gen_, label);
  EmitBranchFalse(gen_, 77);      // an id no label has
  Emit(OpRegistExcept);
  Emit(0);
  Emit(OpMemToStack);
  Emit(1);
  // The address is set after the call was emitted, so a function can be called before its code
  // exists.
  SetFunctionAddress(f, 40);
  LinkCode(gen_);
  EXPECT_EQ(Code(), (Words{OpPushImmediate, 0, OpModuleCall, 1, 1, OpCall, 40, OpJump, 0xFFFFFFFFu,
                           OpBranchTrue, 2, OpBranchFalse, 0xFFFFFFFFu, OpRegistExcept, 40,
                           OpMemToStack, 1}));
  EXPECT_EQ(unpatched, 8u);
}

// The last opcode sits at the end of the emitted words, so reading its operand would go past them.
// The pass stops and leaves the words as they are.
TEST_F(CodegenTest, LinkStopsAtATruncatedInstruction) {
  Emit(OpReturn);
  Emit(OpJump);  // its operand never came
  LinkCode(gen_);
  EXPECT_EQ(Code(), (Words{OpReturn, OpJump}));
}

// The list records operand positions 1, 3 and 5, and patching writes the label's id there; turning
// ids into addresses is left to LinkCode. The list is circular with its head as sentinel, so an
// empty one points to itself and can be freed again.
TEST_F(CodegenTest, PatchListPatchesEveryRecordedJump) {
  PatchList list;
  PatchListInit(&list);
  for (int i = 0; i < 3; ++i) ASSERT_NE(PatchListAddJump(&list, gen_), nullptr);
  uint32_t label = PlaceLabel(gen_);
  PatchListPatch(&list, gen_, label);
  PatchListFree(&list);
  EXPECT_EQ(list.next, &list);
  EXPECT_EQ(list.previous, &list);
  EXPECT_EQ(Code(), (Words{OpJump, label, OpJump, label, OpJump, label}));
  PatchListFree(&list);  // an empty list
}

// Line marks: an ExceptProcess (and in debug mode a TraceLine n) after code
// when the listing has moved to a new line since the last mark.
struct MarkCase {
  // Becomes part of the test name, so it must be unique and made of letters and digits.
  const char* name;
  bool debug;
  std::vector<std::string> steps;  // "emit", or a text for ListingWrite
  Words code;
};

class LineMarks : public CodegenTest, public ::testing::WithParamInterface<MarkCase> {};

// No step asks for a mark: ListingWrite adds it as a side effect. The debug flag has to be set
// before the steps, since it decides whether TraceLine is added.
TEST_P(LineMarks, FollowTheListing) {
  const MarkCase& c = GetParam();
  SetDebugFlag(c.debug);
  for (const std::string& step : c.steps) {
    if (step == "emit") {
      Emit(OpReturn);
    } else {
      ListingWrite(step.c_str());
    }
  }
  EXPECT_EQ(Code(), c.code);
}

INSTANTIATE_TEST_SUITE_P(
    Codegen, LineMarks,
    ::testing::Values(
        MarkCase{"FirstWriteAfterCodeMarks", false, {"emit", "/* - */\n"}, {OpReturn, OpExceptProcess}},
        MarkCase{"FirstWriteMarksEvenWithoutNewline", false, {"emit", "x"}, {OpReturn, OpExceptProcess}},
        MarkCase{"NoCodeNoMark", false, {"a\n", "b\n"}, {}},
        MarkCase{"SameLineTwiceMarksOnce", false, {"emit", "a\n", "emit", "b", "c"},
                 {OpReturn, OpExceptProcess, OpReturn}},
        MarkCase{"NewLineWithoutCodeNoMark", false, {"emit", "a\n", "b\n", "c\n"}, {OpReturn, OpExceptProcess}},
        MarkCase{"EachStatementLine", false, {"emit", "a;\n", "emit", "b;\n"},
                 {OpReturn, OpExceptProcess, OpReturn, OpExceptProcess}},
        MarkCase{"DebugAddsTraceLine", true, {"x\n", "emit", "a;\n", "emit", "b;\n\n"},
                 {OpReturn, OpExceptProcess, OpTraceLine, 2, OpReturn, OpExceptProcess, OpTraceLine, 4}}),
    [](const ::testing::TestParamInfo<MarkCase>& info) { return std::string(info.param.name); });

// Listing text is not a format string, so "%s" and "%n" come out as written, even when they are
// the word inserted into an error. Errors go to the listing too and advance its line count.
TEST_F(CodegenTest, ListingIsWrittenLiterallyAndCountsLines) {
  std::string listing;
  SetListing(ListingInto(&listing));
  ListingWrite("%s %n %d\n");
  ListingWrite("a\nb", 2);  // only the given bytes
  ListingWrite(std::string("\0\n", 2).data(), 2);
  EXPECT_EQ(listing, std::string("%s %n %d\na\n\0\n", 13));
  EXPECT_EQ(ListingLine(), 3u);
  ReportErrorWith("ERROR: '%s' が見つからない\n", "%s%n");
  EXPECT_EQ(ListingLine(), 4u);
  EXPECT_EQ(listing, std::string("%s %n %d\na\n\0\n", 13) + "ERROR: '%s%n' が見つからない\n");
  // The sink holds a pointer to the local string, so it is detached before the string goes out of
  // scope.
  SetListing({});
}

// Indentation is four blanks per level: none at first, four after one more scope, eight after two.
TEST_F(CodegenTest, ListingIndentFollowsTheScopeLevel) {
  std::string listing;
  SetListing(ListingInto(&listing));
  ListingIndent();
  PushScope();
  ListingIndent();
  ListingWrite("|");
  PushScope();
  ListingIndent();
  EXPECT_EQ(listing, "    |        ");
  SetListing({});
}

TEST_F(CodegenTest, ResetStartsANewCompile) {
  SetDebugFlag(true);
  Emit(OpReturn);
  ListingWrite("a\n");
  ReportError("ERROR: x\n");
  EXPECT_EQ(LastMarkedLine(), 1);
  ResetCompilerState();
  EXPECT_EQ(ErrorCount(), 0);
  EXPECT_FALSE(DebugFlag());
  EXPECT_EQ(LastMarkedLine(), -1);
  EXPECT_EQ(ListingLine(), 0u);
  EXPECT_EQ(CurrentGenerator(), nullptr);
  EXPECT_EQ(Listing().write, nullptr);
}

TEST_F(CodegenTest, ErrorsAreCountedAndWrittenUnchanged) {
  EXPECT_EQ(ErrorCount(), 0);
  ReportError("ERROR: 式に数値が無い\n");
  ReportErrorWith("ERROR: 未知の単語 '%s'\n", "abc");
  EXPECT_EQ(ErrorCount(), 2);
  EXPECT_EQ(ListingLine(), 2u);
}

// Words beyond the capacity are dropped, and the error is reported once, so the later EmitJump
// adds none.
TEST_F(CodegenTest, FullCodeAreaIsOneErrorAndNoOverrun) {
  for (uint32_t i = 0; i < kCodeCapacityWords + 10; ++i) Emit(OpReturn);
  EXPECT_EQ(CodeWordCount(gen_), kCodeCapacityWords);
  EXPECT_EQ(ErrorCount(), 1);
  EmitJump(gen_, 1);
  EXPECT_EQ(ErrorCount(), 1);
}

// Each item takes 4 + 1020 = 1024 bytes, so 1024 of them fill the area exactly. A refused item
// returns 0, which is also the offset of the first item, so the error count is what tells them
// apart.
TEST_F(CodegenTest, FullDataAreaIsOneErrorAndNoOverrun) {
  std::string item(1020, 'd');  // 1024 bytes per item
  for (int i = 0; i < 1024; ++i) AddDataItem(gen_, item.data(), static_cast<uint32_t>(item.size()));
  EXPECT_EQ(gen_->dataSize, kDataCapacityBytes);
  EXPECT_EQ(ErrorCount(), 0);
  EXPECT_EQ(AddDataItem(gen_, "x", 1), 0u);
  EXPECT_EQ(AddDataItem(gen_, "", 0), 0u);
  // With its 4-byte header and the bytes in use, this length passes 32 bits and would wrap to a
  // small number that seems to fit.
  EXPECT_EQ(AddDataItem(gen_, item.data(), 0xFFFFFFF0u), 0u);  // a length that would wrap
  EXPECT_EQ(gen_->dataSize, kDataCapacityBytes);
  EXPECT_EQ(ErrorCount(), 1);
}

// The header is the tag, the number of code words (3) and the number of data bytes (8), followed
// by the code and then the data, all little-endian. The expected strings are built with explicit
// lengths because they contain NUL bytes.
TEST_F(CodegenTest, WriteCompiledFile) {
  TempDir dir;
  Emit(OpPushImmediate);
  Emit(0x01020304);
  Emit(OpReturn);
  AddDataItem(gen_, "hi", 2);
  ASSERT_EQ(WriteCompiledFile(gen_, dir.File("out.RUK").c_str()), 0);
  std::string want("RUKa\x03\0\0\0\x08\0\0\0", 12);
  want += std::string("\x0D\0\0\0\x04\x03\x02\x01\x0C\0\0\0", 12);
  want += std::string("\x02\0\0\0hi\0\0", 8);
  EXPECT_EQ(dir.Read("out.RUK"), want);

  testing::internal::CaptureStdout();
  EXPECT_EQ(WriteCompiledFile(gen_, dir.File("no/such/dir/x.RUK").c_str()), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "ERROR: cannot create a file(" + dir.File("no/such/dir/x.RUK") + ").\n");
}

TEST_F(CodegenTest, TakeProgramGivesCodeDataAndLineTable) {
  SourceStream* s = OpenSourceText("a", "m.src");
  SourceRead(s);
  ReadToken(s);
  Emit(OpReturn);
  CloseSource(s);
  AddDataItem(gen_, "abc", 3);
  CompiledProgram program = TakeProgram(gen_);
  EXPECT_EQ(program.code, Words{OpReturn});
  EXPECT_EQ(program.data, (std::vector<uint8_t>{3, 0, 0, 0, 'a', 'b', 'c', 0}));
  EXPECT_EQ(LocateSourceIn(program, 0), "m.src:1");
}

// Columns count characters, so the three-byte character is one column and "+" is column 8. The
// caret line keeps the tab and gives that character two blanks, seven in all. Once the source is
// closed there is no position, and the prefix is "rukrun" or the fallback path.
TEST_F(CodegenTest, DiagnosticsPointAtTheCurrentToken) {
  std::FILE* out = std::tmpfile();
  SetDiagnosticStream(out);
  SourceStream* s = OpenSourceText("int a;\n\tb = \xE3\x81\x82 + 12 ;\n", "dir/game.src");
  SourceRead(s);
  for (int i = 0; i < 7; ++i) ReadToken(s);  // int a ; b = (invalid) + -> the "+"? see below
  ReportError("ERROR: 式に数値が無い\n");
  CloseSource(s);
  ReportErrorWith("ERROR: StartUp が存在しない%s\n", "");
  SetDiagnosticFallbackPath("proj.IN");
  ReportError("ERROR: StartUp が存在しない\n");
  SetDiagnosticFallbackPath(nullptr);
  std::rewind(out);
  std::string text;
  for (int c; (c = std::fgetc(out)) != EOF;) text += static_cast<char>(c);
  std::fclose(out);
  SetDiagnosticStream(nullptr);
  EXPECT_EQ(text,
            "dir/game.src:2:8: error: 式に数値が無い\n"
            "\tb = \xE3\x81\x82 + 12 ;\n"
            "\t       ^\n"
            "rukrun: error: StartUp が存在しない\n"
            "proj.IN: error: StartUp が存在しない\n");
}

// "$" is the ninth character, but nine blanks precede the caret because the double-byte character
// is two columns wide.
TEST_F(CodegenTest, ShiftJisSourceLinesAreShownInUtf8) {
  SourceStream* s = OpenSourceText("s = \"\x82\xA0\" $;", "sjis.src");
  SourceRead(s);
  for (int i = 0; i < 4; ++i) ReadToken(s);  // s = "..." $
  EXPECT_EQ(FormatErrorDiagnostic(s, "ERROR: x\n"),
            "sjis.src:1:9: error: x\n"
            "s = \"\xE3\x81\x82\" $;\n"
            "         ^\n");
  CloseSource(s);
}

// The escape byte becomes a blank. No fixture resets the fallback path here, so the test clears it
// itself.
TEST(Diagnostics, ControlCharactersDoNotReachTheTerminal) {
  SetDiagnosticFallbackPath("p.IN");
  EXPECT_EQ(FormatErrorDiagnostic(nullptr, "ERROR: file 'a\x1B[2Jb' missing\n"),
            "p.IN: error: file 'a [2Jb' missing\n");
  SetDiagnosticFallbackPath(nullptr);
}

// The second argument is a 1-based character column, and the third selects UTF-8 or Shift-JIS
// decoding. Tabs are copied so the caret lines up at whatever tab width the terminal uses.
TEST(Diagnostics, CaretLineAndMessageText) {
  EXPECT_EQ(DiagnosticMessageText("ERROR: abc\n"), "abc");
  EXPECT_EQ(DiagnosticMessageText("plain"), "plain");
  EXPECT_EQ(CaretLine("abc", 1, true), "^");
  EXPECT_EQ(CaretLine("\t\tx", 3, true), "\t\t^");
  EXPECT_EQ(CaretLine("\xC3\xA9x", 2, true), " ^");         // é is one column wide
  EXPECT_EQ(CaretLine("\xE3\x81\x82x", 2, true), "  ^");    // あ is two
  EXPECT_EQ(CaretLine("\x82\xA0x", 2, false), "  ^");       // Shift-JIS double byte
  EXPECT_EQ(CaretLine("ab", 5, true), "    ^");             // past the end
}

TEST_F(CodegenTest, EventCheckBelongsToTheStatementBeforeIt) {
  SourceStream* s = OpenSourceText("a;\nb;\n", "m.src");
  SourceRead(s);
  ReadToken(s);  // a
  Emit(OpPushImmediate);
  Emit(1);
  ReadToken(s);  // ;
  ReadToken(s);  // b: the parser is one token ahead when the line ends
  ListingWrite("a;\n");
  Emit(OpReturn);
  CloseSource(s);
  EXPECT_EQ(Code(), (Words{OpPushImmediate, 1, OpExceptProcess, OpReturn}));
  EXPECT_EQ(LocateSource(2), "m.src:1");
  EXPECT_EQ(LocateSource(3), "m.src:2");
}

TEST_F(CodegenTest, LineTableMapsCodeToSourceLines) {
  SourceStream* s = OpenSourceText("a\nb\n\nc", "main.src");
  SourceRead(s);
  ReadToken(s);  // a, line 1
  Emit(OpReturn);
  Emit(OpReturn);
  ReadToken(s);  // b, line 2
  Emit(OpPushImmediate);
  Emit(5);
  SourceStream* inc = OpenSourceText("\nx", "lib/inc.src");
  SourceRead(inc);
  ReadToken(inc);  // x, line 2 of the included file
  Emit(OpReturn);
  CloseSource(inc);
  ReadToken(s);  // c, line 4
  Emit(OpReturn);
  CloseSource(s);
  Emit(OpReturn);  // generated after the sources
  EXPECT_EQ(LocateSource(0), "main.src:1");
  EXPECT_EQ(LocateSource(1), "main.src:1");
  EXPECT_EQ(LocateSource(2), "main.src:2");
  EXPECT_EQ(LocateSource(3), "main.src:2");
  EXPECT_EQ(LocateSource(4), "lib/inc.src:2");
  EXPECT_EQ(LocateSource(5), "main.src:4");
  EXPECT_EQ(LocateSource(6), "");
  EXPECT_EQ(LineTable().size(), 5u);
  gen_->lineMarkPending = 1;
  ListingWrite("x;\n");  // the event check belongs to the code before it
  EXPECT_EQ(LocateSource(7), "");
  EXPECT_EQ(LineTable().size(), 5u);
  // The table outlives the generator, until the next compile.
  DestroyCodeGenerator(gen_);
  // Clearing the pointer keeps TearDown from destroying the same generator again.
  gen_ = nullptr;
  EXPECT_EQ(LocateSource(4), "lib/inc.src:2");
  ResetCompilerState();
  EXPECT_EQ(LocateSource(4), "");
}

}  // namespace
}  // namespace ruk::test
