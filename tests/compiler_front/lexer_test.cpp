// The lexer on tricky inputs: keywords, numbers, operators, comments, string
// literals with escapes and limits, and the Shift-JIS and UTF-8 rules.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "front_fixture.h"
#include "tests/support/run_rukrun.h"

namespace ruk::test {
namespace {

// Feeds small sources to the lexer and checks the tokens, values, positions and encodings that
// come back. The table cases go through Lex, whose result holds the tokens followed by one end
// token. The stream tests work a level lower: they open a stream, call SourceRead once to bring in
// the first byte, then step with ReadToken or SourceAdvance and finish with CloseSource. Opening
// and closing also changes what CurrentSource returns, so each stream a test opens is closed
// before the test ends.
struct Expected {
  int32_t code;
  // For a string token this is compared with the decoded bytes of the literal, for other tokens
  // with the token's own text. Invalid characters are expected to carry an empty text.
  std::string text;
  // Compared for number tokens alone, so the other rows leave it at 0.
  uint32_t value = 0;
};

struct TokenCase {
  const char* name;
  std::string source;
  std::vector<Expected> tokens;  // the final end of input is implied
};

class TokenTable : public FrontTest, public ::testing::WithParamInterface<TokenCase> {};

TEST_P(TokenTable, ReadsTheExpectedTokens) {
  const TokenCase& c = GetParam();
  std::vector<Token> got = Lex(c.source);
  // The extra one is the end token. A wrong count has to stop the test here, because the loop
  // below indexes got by the positions of the expected list and could run past its end.
  ASSERT_EQ(got.size(), c.tokens.size() + 1) << c.source;
  for (size_t i = 0; i < c.tokens.size(); ++i) {
    EXPECT_EQ(got[i].code, c.tokens[i].code) << "token " << i;
    // Literals are compared by their bytes because they can hold zeros: the source "\0" gives a
    // string of one zero byte, which a comparison as C text would take for an empty one.
    if (c.tokens[i].code == TokenString) {
      EXPECT_EQ(LiteralBytes(got[i]), c.tokens[i].text) << "token " << i;
    } else {
      EXPECT_EQ(std::string(got[i].text), c.tokens[i].text) << "token " << i;
    }
    if (c.tokens[i].code == TokenNumber) {
      EXPECT_EQ(got[i].value, c.tokens[i].value) << "token " << i;
    }
  }
  EXPECT_EQ(got.back().code, TokenEnd);
}

// The longest identifier text a token keeps. Seventy letters give these 63, and the other seven
// are swallowed instead of starting a second identifier.
const std::string k63(63, 'a');

// Numbers keep the digits that fit and swallow the rest. Hex takes eight digits, so 0x123456789
// gives 0x12345678 and the 9 is dropped; octal takes eleven and binary 32. Decimal takes ten
// digits after leading zeros: 4294967296 wraps to 0, while 42949672950 loses its last digit and
// gives 4294967295. Text is cut at 63 characters without touching the value, so eighty zeros and a
// 1 still give 1. A literal holds 255 bytes; when the source ends inside one, zeros fill it up, so
// "ab is followed by 253 of them.
INSTANTIATE_TEST_SUITE_P(
    Lexer, TokenTable,
    ::testing::Values(
        TokenCase{"Keywords", "while While while_ __LINE__ hNull DebugStr Debug",
                  {{TokenWhile, "while"}, {TokenIdentifier, "While"}, {TokenIdentifier, "while_"},
                   {TokenLine, "__LINE__"}, {TokenHNull, "hNull"}, {TokenDebugStr, "DebugStr"},
                   {TokenDebug, "Debug"}}},
        TokenCase{"TypeNamesAreIdentifiers", "int string", {{TokenIdentifier, "int"}, {TokenIdentifier, "string"}}},
        TokenCase{"LongIdentifierIsCut", std::string(70, 'a') + " b", {{TokenIdentifier, k63}, {TokenIdentifier, "b"}}},
        TokenCase{"Hex", "0x1F 0X1f 0x", {{TokenNumber, "0x1F", 31}, {TokenNumber, "0x1f", 31}, {TokenNumber, "0x", 0}}},
        TokenCase{"HexOverflowConsumesTheRest", "0x123456789 x",
                  {{TokenNumber, "0x12345678", 0x12345678}, {TokenIdentifier, "x"}}},
        TokenCase{"HexFull", "0xFFFFFFFF", {{TokenNumber, "0xFFFFFFFF", 0xFFFFFFFF}}},
        TokenCase{"OtherBases", "0b101 0o17 012 0 0B11 0O7",
                  {{TokenNumber, "0b101", 5}, {TokenNumber, "0o17", 15}, {TokenNumber, "012", 12},
                   {TokenNumber, "0", 0}, {TokenNumber, "0b11", 3}, {TokenNumber, "0o7", 7}}},
        TokenCase{"OctalStopsAtEight", "0o78", {{TokenNumber, "0o7", 7}, {TokenNumber, "8", 8}}},
        TokenCase{"OctalOverflow", "0o377777777777 y",
                  {{TokenNumber, "0o37777777777", 0xFFFFFFFF}, {TokenIdentifier, "y"}}},
        TokenCase{"BinaryOverflow", "0b" + std::string(33, '1'),
                  {{TokenNumber, "0b" + std::string(32, '1'), 0xFFFFFFFF}}},
        TokenCase{"DecimalLimits", "4294967295 4294967296 42949672950",
                  {{TokenNumber, "4294967295", 0xFFFFFFFF}, {TokenNumber, "4294967296", 0},
                   {TokenNumber, "4294967295", 0xFFFFFFFF}}},
        TokenCase{"LeadingZerosKeepTextShort", std::string(80, '0') + "1",
                  {{TokenNumber, std::string(63, '0'), 1}}},
        TokenCase{"NumberNeedsNoSeparator", "12ab", {{TokenNumber, "12", 12}, {TokenIdentifier, "ab"}}},
        TokenCase{"Singles", ":;{}([)],.",
                  {{TokenColon, ":"}, {TokenSemicolon, ";"}, {TokenLeftBrace, "{"}, {TokenRightBrace, "}"},
                   {TokenLeftParen, "("}, {TokenLeftParen, "["}, {TokenRightParen, ")"},
                   {TokenRightParen, "]"}, {TokenComma, ","}, {TokenDot, "."}}},
        TokenCase{"Operators", "<< <= < >> >= > == = != ! && & || | * % + - ^ ~ /",
                  {{TokenShiftLeft, "<<"}, {TokenLessEqual, "<="}, {TokenLess, "<"},
                   {TokenShiftRight, ">>"}, {TokenGreaterEqual, ">="}, {TokenGreater, ">"},
                   {TokenEqual, "=="}, {TokenAssign, "="}, {TokenNotEqual, "!="}, {TokenBang, "!"},
                   {TokenAndAnd, "&&"}, {TokenAmpersand, "&"}, {TokenOrOr, "||"}, {TokenBar, "|"},
                   {TokenStar, "*"}, {TokenPercent, "%"}, {TokenPlus, "+"}, {TokenMinus, "-"},
                   {TokenCaret, "^"}, {TokenTilde, "~"}, {TokenSlash, "/"}}},
        TokenCase{"NoCompoundOperators", "a<<=b+=c",
                  {{TokenIdentifier, "a"}, {TokenShiftLeft, "<<"}, {TokenAssign, "="}, {TokenIdentifier, "b"},
                   {TokenPlus, "+"}, {TokenAssign, "="}, {TokenIdentifier, "c"}}},
        TokenCase{"InvalidCharactersAreConsumed", "$x?y@`\\",
                  {{TokenInvalid, ""}, {TokenIdentifier, "x"}, {TokenInvalid, ""}, {TokenIdentifier, "y"},
                   {TokenInvalid, ""}, {TokenInvalid, ""}, {TokenInvalid, ""}}},
        TokenCase{"CtrlZEndsTheSource", std::string("a\x1A b"), {{TokenIdentifier, "a"}}},
        TokenCase{"ZeroByteEndsTheSource", std::string("a\0b", 3), {{TokenIdentifier, "a"}}},
        TokenCase{"Comments", "# one\nx // two\ny /* three\n */z/**/w /* ** **/v",
                  {{TokenIdentifier, "x"}, {TokenIdentifier, "y"}, {TokenIdentifier, "z"},
                   {TokenIdentifier, "w"}, {TokenIdentifier, "v"}}},
        TokenCase{"OpenBlockCommentEndsQuietly", "a /* never closed *", {{TokenIdentifier, "a"}}},
        TokenCase{"LineCommentAtEnd", "a // no newline", {{TokenIdentifier, "a"}}},
        TokenCase{"ManyComments", [] {
                    std::string s;
                    // Each round adds a block comment and a line comment, 200,000 in total with no
                    // token between them. A lexer that called itself again after each comment
                    // would go that deep on the stack. The line feed matters, since without it the
                    // first # would swallow everything after it.
                    for (int i = 0; i < 100000; ++i) s += "/**/#\n";
                    // The single identifier at the end shows that the lexer came out of the last
                    // comment at the right place.
                    return s + "q";
                  }(),
                  {{TokenIdentifier, "q"}}},
        TokenCase{"Escapes", "\"\\101\" \"\\x4142\" \"\\q\" \"\\0\" \"\\x\" \"\\a\\b\\n\\r\\t\\\\\\\"\\'\"",
                  {{TokenString, "A"}, {TokenString, "B"}, {TokenString, "q"},
                   {TokenString, std::string(1, '\0')}, {TokenString, std::string(1, '\0')},
                   {TokenString, "\a\b\n\r\t\\\"'"}}},
        TokenCase{"EscapesKeepTheirEndCharacter", "\"\\1018\" \"\\x4g\"",
                  {{TokenString, "A8"}, {TokenString, "\x04g"}}},
        TokenCase{"BothQuotes", "'a\"b' \"a'b\" ''", {{TokenString, "a\"b"}, {TokenString, "a'b"}, {TokenString, ""}}},
        TokenCase{"LiteralEndsAtLineFeed", "\"abc\nx", {{TokenString, "abc"}, {TokenIdentifier, "x"}}},
        TokenCase{"OverlongLiteral", "\"" + std::string(255, 'a') + "bc id",
                  {{TokenString, std::string(255, 'a')}, {TokenIdentifier, "id"}}},
        TokenCase{"UnterminatedAtEndFillsZeros", "\"ab", {{TokenString, "ab" + std::string(253, '\0')}}},
        // Shift-JIS files (not valid UTF-8): a lead byte takes the next byte,
        // even a backslash, a quote or a star.
        TokenCase{"ShiftJisTrailBackslash", "\"\x83\x5C\" x", {{TokenString, "\x83\x5C"}, {TokenIdentifier, "x"}}},
        TokenCase{"ShiftJisTrailQuote", "\"\x81\"\" x", {{TokenString, "\x81\""}, {TokenIdentifier, "x"}}},
        TokenCase{"ShiftJisCommentTrailStar", "/*\x81*/x*/y", {{TokenIdentifier, "y"}}},
        TokenCase{"ShiftJisCommentClosedAfterDoubleByte", "/*\x82\xA0*/z", {{TokenIdentifier, "z"}}},
        TokenCase{"ShiftJisOutsideLiteralsIsByteByByte", "\x82\xA0 a",
                  {{TokenInvalid, ""}, {TokenInvalid, ""}, {TokenIdentifier, "a"}}},
        TokenCase{"ShiftJisLeadAtLimit", "\"" + std::string(254, 'a') + "\x82\xA0" + "\" a",
                  // The lead byte ends the literal and is consumed; its trail
                  // byte is read as source (invalid), then the quote opens a
                  // literal up to the end.
                  {{TokenString, std::string(254, 'a')}, {TokenInvalid, ""},
                   {TokenString, " a" + std::string(253, '\0')}}},
        // UTF-8 files: sequences are whole characters.
        TokenCase{"Utf8LiteralWithShiftJisLeadBytes", "\"\xE3\x81\x81\" x",
                  {{TokenString, "\xE3\x81\x81"}, {TokenIdentifier, "x"}}},
        TokenCase{"Utf8Comment", "/*\xE3\x81\x8A*/x", {{TokenIdentifier, "x"}}},
        TokenCase{"Utf8OutsideLiteralsIsOneInvalidCharacter", "\xC3\xA9 \xF0\x9F\x98\x80x",
                  {{TokenInvalid, ""}, {TokenInvalid, ""}, {TokenIdentifier, "x"}}},
        TokenCase{"Utf8EscapedCharacterIsItself", "\"\\\xC3\xA9\"", {{TokenString, "\xC3\xA9"}}},
        TokenCase{"Utf8CharacterAtLimit", "\"" + std::string(254, 'a') + "\xC3\xA9 x",
                  {{TokenString, std::string(254, 'a')}, {TokenIdentifier, "x"}}}),
    [](const ::testing::TestParamInfo<TokenCase>& info) { return std::string(info.param.name); });

// Once the input is used up, further reads keep returning the end token, so a parser may look at
// the end more than once without counting its reads.
TEST_F(FrontTest, EndOfInputIsSticky) {
  SourceStream* s = OpenSourceText("a", "t.src");
  SourceRead(s);
  EXPECT_EQ(ReadToken(s).code, TokenIdentifier);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ReadToken(s).code, TokenEnd);
  CloseSource(s);
}

// A failed open gives a null stream and error 1. The stream functions take that null as an empty
// source: reading gives 0, the end is already reached, the next token is the end token, and
// closing is accepted.
TEST_F(FrontTest, FailedStreamIsEmpty) {
  int error = 0;
  SourceStream* s = OpenSourceFile("/nonexistent/dir/file.src", nullptr, &error);
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(error, 1);
  EXPECT_EQ(SourceRead(s), 0);
  EXPECT_TRUE(SourceAtEnd(s));
  EXPECT_EQ(SourceAdvance(s), 0);
  EXPECT_EQ(ReadToken(s).code, TokenEnd);
  CloseSource(s);
}

// A device and a directory exist but are refused just like a missing file, with a null stream and
// error 1. A device such as /dev/zero would never come to an end if it were read as source.
TEST_F(FrontTest, OnlyRegularFilesAreSources) {
  TempDir dir;
  dir.Write("a.src", "x");
  for (std::string path : {std::string("/dev/zero"), dir.path(), dir.File("missing.src")}) {
    // Starts at 0 so that the expected 1 must have been written by the call. The successful open
    // further down starts from -1 for the same reason, to show that success writes 0.
    int error = 0;
    EXPECT_EQ(OpenSourceFile(path.c_str(), nullptr, &error), nullptr) << path;
    EXPECT_EQ(error, 1) << path;
  }
  int error = -1;
  // The second argument is the name the stream shows for itself, here the short one and not the
  // path in the temporary directory.
  SourceStream* s = OpenSourceFile(dir.File("a.src").c_str(), "a.src", &error);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(s->displayPath, "a.src");
  SourceRead(s);
  EXPECT_EQ(ReadToken(s).code, TokenIdentifier);
  CloseSource(s);
}

// SourceRead gives the first byte and SourceAdvance the ones after it. The stream is not at its
// end while the last byte is current: with "ab" the end is reached by the advance that follows
// 'b', and from then on the current byte and further advances are 0.
TEST_F(FrontTest, StreamReadsBytesThenEnds) {
  SourceStream* s = OpenSourceText("ab", "t.src");
  EXPECT_EQ(SourceRead(s), 'a');
  EXPECT_EQ(SourceAdvance(s), 'b');
  EXPECT_FALSE(SourceAtEnd(s));
  EXPECT_EQ(SourceAdvance(s), 0);
  EXPECT_TRUE(SourceAtEnd(s));
  EXPECT_EQ(SourceCurrent(s), 0);
  EXPECT_EQ(SourceAdvance(s), 0);
  CloseSource(s);
}

// The lexer leaves the data area alone; identical literals share one item
// once they are used.
TEST_F(FrontTest, IdenticalLiteralsSharePooledItem) {
  std::vector<Token> t = Lex("'abc' \"abc\" 'abd'");
  ASSERT_EQ(t.size(), 4u);
  // Lexing three literals has added nothing to the data area. Bytes are pooled when
  // PoolConstantBytes is called for a token, as the lambda below does.
  EXPECT_EQ(gen_->dataSize, 0u);
  auto pooled = [](const Token& token) { return PoolConstantBytes(token.literal, token.literalLength); };
  // The kind of quote plays no part in the match: 'abc' and "abc" have the same bytes and length,
  // so they get the same item.
  EXPECT_EQ(pooled(t[0]), pooled(t[1]));
  EXPECT_NE(pooled(t[2]), pooled(t[0]));
}

// A source that is valid UTF-8 throughout is read as UTF-8, and one broken sequence makes it
// Shift-JIS. Plain ASCII is valid UTF-8 and lands there too. The bytes 82 A0 fail at once, because
// 82 is a continuation byte and cannot start a character.
TEST_F(FrontTest, EncodingFollowsTheFileBytes) {
  struct Case {
    std::string text;
    SourceEncoding encoding;
  } cases[] = {{"plain ascii", SourceEncoding::Utf8},
               {"\"\xE3\x81\x81\"", SourceEncoding::Utf8},
               {"\"\x82\xA0\"", SourceEncoding::ShiftJis},
               {"\xC0\x80", SourceEncoding::ShiftJis},          // overlong
               {"\xED\xA0\x80", SourceEncoding::ShiftJis},      // surrogate
               {"\xF4\x90\x80\x80", SourceEncoding::ShiftJis},  // above U+10FFFF
               {"\xE3\x81", SourceEncoding::ShiftJis}};         // cut short
  for (const Case& c : cases) {
    SourceStream* s = OpenSourceText(c.text, "t.src");
    EXPECT_EQ(s->encoding, c.encoding) << c.text;
    CloseSource(s);
  }
}

TEST_F(FrontTest, TokensKnowTheirLineAndColumn) {
  std::vector<Token> t = Lex("ab\n  cd\r\n\t\"\xC3\xA9\" x\n/* c\n */ y");
  ASSERT_EQ(t.size(), 6u);
  struct {
    int32_t line, column;
  } want[] = {{1, 1}, {2, 3}, {3, 2}, {3, 6}, {5, 5}};
  // The sixth token is the end of input, whose position is not checked.
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(t[i].line, want[i].line) << i;
    EXPECT_EQ(t[i].column, want[i].column) << i;
  }
}

TEST_F(FrontTest, StreamGivesBackTheTokenLine) {
  SourceStream* s = OpenSourceText("first\nsecond  third\r\nlast", "t.src");
  SourceRead(s);
  ReadToken(s);
  ReadToken(s);
  EXPECT_EQ(SourceLineText(s), "second  third");
  EXPECT_EQ(SourceLineText(s, 3), "last");
  EXPECT_EQ(SourceLineText(s, 1), "first");
  EXPECT_EQ(SourceLineText(s, 9), "");
  EXPECT_EQ(CurrentSource(), s);
  CloseSource(s);
  EXPECT_EQ(CurrentSource(), nullptr);
}

// Open streams nest as includes do: while the inner one is open it is the current source, and
// closing it brings back the outer one. The inner stream is closed first, the order in which an
// include ends before its includer.
TEST_F(FrontTest, IncludedStreamGivesWayToItsIncluder) {
  SourceStream* outer = OpenSourceText("a", "outer.src");
  SourceRead(outer);
  ReadToken(outer);
  SourceStream* inner = OpenSourceText("b", "inner.src");
  SourceRead(inner);
  ReadToken(inner);
  EXPECT_EQ(CurrentSource(), inner);
  CloseSource(inner);
  EXPECT_EQ(CurrentSource(), outer);
  CloseSource(outer);
  EXPECT_EQ(CurrentSource(), nullptr);
}

// The second argument is the number of bytes left, and in these cases the length stays within it,
// so a character cut off by the end of the text cannot carry a reader past it. Under Shift-JIS the
// byte E3 is a lead byte and takes one more, which is why the same three bytes give 2 there and 3
// as UTF-8.
TEST(CharacterLength, FollowsTheEncoding) {
  const uint8_t sjis[] = {0x82, 0xA0};
  const uint8_t utf8[] = {0xE3, 0x81, 0x81};
  EXPECT_EQ(CharacterLength(sjis, 2, SourceEncoding::ShiftJis), 2u);
  EXPECT_EQ(CharacterLength(sjis, 1, SourceEncoding::ShiftJis), 1u);
  EXPECT_EQ(CharacterLength(utf8, 3, SourceEncoding::Utf8), 3u);
  EXPECT_EQ(CharacterLength(utf8, 2, SourceEncoding::Utf8), 2u);
  EXPECT_EQ(CharacterLength(utf8, 3, SourceEncoding::ShiftJis), 2u);
  EXPECT_EQ(CharacterLength(utf8, 0, SourceEncoding::Utf8), 0u);
}

}  // namespace
}  // namespace ruk::test
