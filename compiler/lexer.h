// The lexer: a source stream that always holds one current character, and
// ReadToken, which skips blanks and comments and reads the next token.
//
// Source text is plain ASCII outside string literals and comments. Inside
// them multi-byte characters are allowed: a file whose bytes are valid UTF-8
// is read with UTF-8 sequences as its multi-byte characters, any other file
// with the Shift-JIS lead-byte rule. Either way a multi-byte character is
// never split and none of its bytes is taken for a quote, a backslash, a
// star or a slash. Literal bytes are stored unchanged.
#pragma once

#include <cstdint>
#include <string>

namespace ruk {

// ---- Tokens -----------------------------------------------------------------

enum TokenCode : int32_t {
  TokenEnd = 0,        // end of input (sticky)
  TokenInvalid = 1,    // a character that cannot start a token (consumed)
  TokenWhile = 2,
  TokenIf = 3,
  TokenFor = 4,
  TokenDo = 5,
  TokenElse = 6,
  TokenReturn = 7,
  TokenInclude = 8,
  TokenNumber = 9,
  TokenString = 10,    // string literal; value is its data reference
  TokenFunction = 11,
  TokenPrototype = 12,
  TokenPublic = 13,
  TokenPrivate = 14,
  TokenDebug = 15,
  TokenDebugStr = 16,
  TokenLoadModule = 17,
  TokenUnloadModule = 18,
  TokenRegistExcept = 19,
  TokenUnregistExcept = 20,
  TokenConst = 21,
  TokenWaitExcept = 22,
  TokenBreak = 23,
  TokenTrue = 24,
  TokenFalse = 25,
  TokenLine = 26,      // __LINE__
  TokenHNull = 27,
  TokenDisableExcept = 28,
  TokenEnableExcept = 29,
  TokenIdentifier = 30,
  TokenColon = 31,         // :
  TokenSemicolon = 32,     // ;
  TokenLeftBrace = 33,     // {
  TokenRightBrace = 34,    // }
  TokenLeftParen = 35,     // ( or [
  TokenRightParen = 36,    // ) or ]
  TokenComma = 37,         // ,
  TokenDot = 38,           // .
  TokenStar = 39,          // *
  TokenSlash = 40,         // /
  TokenPercent = 41,       // %
  TokenPlus = 42,          // +
  TokenMinus = 43,         // -
  TokenAssign = 44,        // =
  TokenShiftLeft = 45,     // <<
  TokenShiftRight = 46,    // >>
  TokenAmpersand = 47,     // &
  TokenBar = 48,           // |
  TokenTilde = 49,         // ~
  TokenAndAnd = 50,        // &&
  TokenOrOr = 51,          // ||
  TokenBang = 52,          // !
  TokenCaret = 53,         // ^
  TokenEqual = 54,         // ==
  TokenNotEqual = 55,      // !=
  TokenLess = 56,          // <
  TokenGreater = 57,       // >
  TokenLessEqual = 58,     // <=
  TokenGreaterEqual = 59,  // >=
};

inline constexpr int kTokenTextSize = 64;      // at most 63 characters + zero
inline constexpr int kLiteralCapacity = 255;   // bytes kept of a string literal

// One token. A string literal carries its bytes (after escapes) in
// `literal`; the lexer never touches the data area: the data item is made
// where the literal is used (LiteralDataItem), so a literal that only names
// a file costs no data space. line and column (1-based) locate the token's
// first character in its source file, for diagnostics.
struct Token {
  int32_t code = TokenEnd;
  char text[kTokenTextSize] = {};
  uint32_t value = 0;
  uint32_t literalLength = 0;
  uint8_t literal[kLiteralCapacity + 1] = {};  // zero after the last byte
  int32_t line = 0;
  int32_t column = 0;
};

// The 26 keywords, in the order they are searched.
struct Keyword {
  const char* spelling;
  int32_t code;
};
inline constexpr int kKeywordCount = 26;
extern const Keyword kKeywords[kKeywordCount];

// ---- Source streams ----------------------------------------------------------

enum class SourceEncoding : uint8_t { Utf8, ShiftJis };

extern const char kFileStreamTag[];  // "hFileStream"

// A reader over one source file. The whole file is read at opening (so its
// encoding can be decided and diagnostics can quote its lines); reading then
// goes byte by byte. A null stream stands for a file that could not be
// opened: every operation treats it as an empty stream already at its end.
struct SourceStream {
  const char* tag = kFileStreamTag;
  uint8_t current = 0;               // the character most recently read
  std::string bytes;                 // the file's content
  size_t next = 0;                   // index of the byte the next read takes
  bool atEnd = false;                // a read has run past the last byte
  SourceEncoding encoding = SourceEncoding::Utf8;
  std::string displayPath;           // the name diagnostics print

  // Position of the current character (1-based) and of the current token.
  int32_t line = 1;
  int32_t column = 0;
  size_t lineStart = 0;              // offset of the current line's first byte
  int32_t tokenLine = 0;
  int32_t tokenColumn = 0;
  size_t tokenLineStart = 0;
  uint8_t trailBytesDue = 0;         // bytes left of the multi-byte character being read
  // Where the token before the current one ended (the character after it),
  // where a missing token belongs.
  int32_t previousEndLine = 1;
  int32_t previousEndColumn = 1;
  size_t previousEndLineStart = 0;

  SourceStream* outer = nullptr;     // the stream current when this one was opened
};

// Opens `path`. `displayPath` is the name diagnostics print (the name as the
// user wrote it); null means `path`. On failure gives null and, when `error`
// is given, stores 1 (cannot open) or 5 (out of memory) in it.
SourceStream* OpenSourceFile(const char* path, const char* displayPath = nullptr,
                             int* error = nullptr);
// Makes a stream over bytes in memory (tests, the fuzzer).
SourceStream* OpenSourceText(const std::string& text, const char* displayPath = "<text>");
void CloseSource(SourceStream* stream);

uint8_t SourceRead(SourceStream* stream);
uint8_t SourceCurrent(const SourceStream* stream);
bool SourceAtEnd(const SourceStream* stream);
uint8_t SourceAdvance(SourceStream* stream);

// Reads the next token. The caller primes a new stream with one SourceRead
// before the first call. Makes `stream` the current stream for diagnostics.
Token ReadToken(SourceStream* stream);
// The same, into an existing token (what the parsers use).
void ReadToken(SourceStream* stream, Token& token);

// The stream whose token was read last (null when none is open).
SourceStream* CurrentSource();

// The text of line `line` (1-based) of the stream's file, without its line
// end; the current token's line when `line` is 0.
std::string SourceLineText(const SourceStream* stream, int32_t line = 0);

// ---- Character classes -------------------------------------------------------

bool IsShiftJisLeadByte(uint8_t byte);
// Length in bytes (1 to 4) of the character starting at `bytes` under
// `encoding`, never more than `available` (at least 1 when available > 0).
uint32_t CharacterLength(const uint8_t* bytes, uint32_t available, SourceEncoding encoding);
// The encoding of the stream being compiled (UTF-8 when none), for writers
// of the listing that must not split a multi-byte character.
SourceEncoding CurrentEncoding();
// True when every byte sequence of `bytes` is well-formed UTF-8.
bool IsValidUtf8(const uint8_t* bytes, size_t length);

}  // namespace ruk
