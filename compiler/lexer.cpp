// The lexer. Every read goes through SourceRead, which never looks past the
// file's bytes, so hostile input can at worst produce odd tokens.
#include "compiler/lexer.h"

#include "compiler/diagnostics.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include <sys/stat.h>

#include "regular_file.h"

namespace ruk {

// Turns source bytes into tokens. OpenSourceFile or OpenSourceText holds the whole text in memory,
// settles its encoding and links the new stream to the one current at that moment. ReadToken then
// makes its stream the current one and has a TokenReader pick a reading method from the class of
// the first non-blank byte; bytes are consumed through SourceRead, which also keeps line and
// column. The registry of open streams is shared state, and CloseSource repairs its links before
// freeing a stream. A stream is recognised by the address of this tag, not its characters; for
// null or another tag ReadToken gives the end token.
const char kFileStreamTag[] = "hFileStream";

// ReadIdentifier searches this table from the front and compares case-sensitively, so "true" is a
// keyword while "True" stays an identifier. The spellings are distinct, so their order does not
// affect the result.
const Keyword kKeywords[kKeywordCount] = {
    {"__LINE__", TokenLine},
    {"break", TokenBreak},
    {"const", TokenConst},
    {"Debug", TokenDebug},
    {"DebugStr", TokenDebugStr},
    {"DisableExcept", TokenDisableExcept},
    {"EnableExcept", TokenEnableExcept},
    {"do", TokenDo},
    {"else", TokenElse},
    {"false", TokenFalse},
    {"for", TokenFor},
    {"function", TokenFunction},
    {"if", TokenIf},
    {"include", TokenInclude},
    {"LoadModule", TokenLoadModule},
    {"hNull", TokenHNull},
    {"private", TokenPrivate},
    {"prototype", TokenPrototype},
    {"public", TokenPublic},
    {"return", TokenReturn},
    {"RegistExcept", TokenRegistExcept},
    {"true", TokenTrue},
    {"UnregistExcept", TokenUnregistExcept},
    {"UnloadModule", TokenUnloadModule},
    {"WaitExcept", TokenWaitExcept},
    {"while", TokenWhile},
};

namespace {

// ---- Character classes -------------------------------------------------------

enum CharClass : uint8_t {
  // Zero on purpose: every byte the ClassTable constructor does not set, including all from 0x80
  // up, falls into this class.
  kClassInvalid = 0,
  kClassEnd,
  kClassBlank,
  kClassLetter,
  kClassDigit,
  kClassOperator,
  kClassQuote,
  kClassHash,
  kClassSingle,  // the token code is looked up separately
};

// Both tables are indexed by the byte itself, which is why they have 256 entries and need no range
// check for a uint8_t. singleCode means something only where cls is kClassSingle.
struct ClassTable {
  std::array<uint8_t, 256> cls{};
  std::array<int32_t, 256> singleCode{};
  constexpr ClassTable() {
    // SourceCurrent gives 0 at the end of input, so the end needs no test of its own in Read. A
    // 0x00 or 0x1A byte between tokens ends the token stream in the same way.
    cls[0x00] = cls[0x1A] = kClassEnd;
    cls['\t'] = cls['\n'] = cls['\r'] = cls[' '] = kClassBlank;
    for (int c = 'A'; c <= 'Z'; ++c) cls[c] = kClassLetter;
    for (int c = 'a'; c <= 'z'; ++c) cls[c] = kClassLetter;
    cls['_'] = kClassLetter;
    for (int c = '0'; c <= '9'; ++c) cls[c] = kClassDigit;
    for (unsigned char c : {'!', '%', '&', '*', '+', '-', '/', '<', '=', '>', '?', '^', '|', '~'}) {
      cls[c] = kClassOperator;
    }
    cls['"'] = cls['\''] = kClassQuote;
    cls['#'] = kClassHash;
    // Square brackets share the token codes of round ones, so the parser cannot tell them apart by
    // code; only the token's text keeps the character that was written.
    const struct {
      unsigned char c;
      int32_t code;
    } singles[] = {{':', TokenColon},      {';', TokenSemicolon},    {'{', TokenLeftBrace},
                   {'}', TokenRightBrace}, {'(', TokenLeftParen},    {'[', TokenLeftParen},
                   {')', TokenRightParen}, {']', TokenRightParen},   {',', TokenComma},
                   {'.', TokenDot}};
    for (const auto& s : singles) {
      cls[s.c] = kClassSingle;
      singleCode[s.c] = s.code;
    }
  }
};

constexpr ClassTable kClasses;

bool IsLetterOrDigit(uint8_t c) {
  return kClasses.cls[c] == kClassLetter || kClasses.cls[c] == kClassDigit;
}

// The -1 for any other byte also ends the digit loops at the end of input, where the current byte
// is 0.
int HexDigitValue(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Judges by the lead byte alone and does not look at the bytes that follow. Trail bytes and
// impossible leads (0x80 to 0xC1, 0xF5 and up) give 1, which IsValidUtf8 takes as the sign of an
// invalid sequence.
uint32_t Utf8SequenceLength(uint8_t lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 1;
}

// Bytes in the multi-byte character that `c` starts (1 for a single byte).
uint32_t MultiByteLength(const SourceStream* s, uint8_t c) {
  if (s->encoding == SourceEncoding::Utf8) return Utf8SequenceLength(c);
  return IsShiftJisLeadByte(c) ? 2 : 1;
}

// ---- Open streams ------------------------------------------------------------

// A source file larger than this is refused as if it could not be opened.
constexpr uint64_t kMaxSourceBytes = 256u << 20;

// Holds raw pointers; the streams are freed by CloseSource, which also takes them out of the list.
struct StreamRegistry {
  std::vector<SourceStream*> open;
  SourceStream* current = nullptr;
};

StreamRegistry& registry() {
  static StreamRegistry r;
  return r;
}

SourceStream* RegisterStream(SourceStream* s) {
  // One invalid sequence anywhere makes the whole text Shift_JIS. Plain ASCII and empty text count
  // as UTF-8.
  s->encoding = IsValidUtf8(reinterpret_cast<const uint8_t*>(s->bytes.data()), s->bytes.size())
                    ? SourceEncoding::Utf8
                    : SourceEncoding::ShiftJis;
  // The new stream only remembers the current one here; it becomes current itself with the first
  // ReadToken on it.
  s->outer = registry().current;
  registry().open.push_back(s);
  return s;
}

// Only regular files are sources, opened without blocking: a device or a
// pipe named by a hostile include could otherwise hang or be read forever.
bool ReadWholeFile(const char* path, std::string& out) {
  return platform::ReadRegularFile(path, kMaxSourceBytes, &out) == platform::RegularFileStatus::kOk;
}

}  // namespace

// ---- Character helpers -----------------------------------------------------------

bool IsShiftJisLeadByte(uint8_t b) {
  return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xEF) || (b >= 0xFC && b <= 0xFE);
}

// The result never exceeds the bytes available, so a caller stepping by it stays inside its
// buffer: a lead byte 0xE3 with two bytes left gives 2, not 3. It is 0 only when nothing is left.
uint32_t CharacterLength(const uint8_t* bytes, uint32_t available, SourceEncoding encoding) {
  if (available == 0) return 0;
  uint32_t n = encoding == SourceEncoding::Utf8 ? Utf8SequenceLength(bytes[0])
                                                : (IsShiftJisLeadByte(bytes[0]) ? 2u : 1u);
  return std::min(n, available);
}

SourceEncoding CurrentEncoding() {
  SourceStream* s = registry().current;
  return s ? s->encoding : SourceEncoding::Utf8;
}

bool IsValidUtf8(const uint8_t* p, size_t n) {
  size_t i = 0;
  while (i < n) {
    uint8_t c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    uint32_t len = Utf8SequenceLength(c);
    // A length of 1 for a byte from 0x80 up means a stray trail byte or an impossible lead; the
    // second test catches a sequence cut off by the end of the text, and must come before p[i + 1]
    // is read.
    if (len == 1 || i + len > n) return false;
    uint8_t c1 = p[i + 1];
    // The second byte's range excludes overlong forms, surrogates and
    // code points above U+10FFFF.
    uint8_t lo = 0x80, hi = 0xBF;
    // For example, E0 80 80 would be an overlong zero and ED A0 80 a surrogate; both have
    // well-formed trail bytes and are caught only by these narrowed limits.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
    if (c1 < lo || c1 > hi) return false;
    for (uint32_t k = 2; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

// ---- Streams ---------------------------------------------------------------------

SourceStream* OpenSourceFile(const char* path, const char* displayPath, int* error) {
  SourceStream* s = new (std::nothrow) SourceStream;
  if (!s) {
    if (error) *error = 5;
    return nullptr;
  }
  bool ok = false;
  try {
    ok = ReadWholeFile(path, s->bytes);
    s->displayPath = displayPath ? displayPath : path;
  } catch (const std::bad_alloc&) {
    delete s;
    if (error) *error = 5;
    return nullptr;
  }
  if (!ok) {
    delete s;
    if (error) *error = 1;
    return nullptr;
  }
  if (error) *error = 0;
  // A UTF-8 byte-order mark that an editor put in front is not source text.
  if (s->bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) s->bytes.erase(0, 3);
  return RegisterStream(s);
}

// Works on its own copy of the text. There is no error code here: running out of memory throws.
SourceStream* OpenSourceText(const std::string& text, const char* displayPath) {
  SourceStream* s = new SourceStream;
  s->bytes = text;
  s->displayPath = displayPath ? displayPath : "<text>";
  return RegisterStream(s);
}

// The caller's pointer is dead afterwards. Null and streams without the tag are ignored.
void CloseSource(SourceStream* stream) {
  if (!stream || stream->tag != kFileStreamTag) return;
  ForgetDiagnosticsOf(stream);  // a later stream may get the same address
  auto& r = registry();
  // Streams opened while this one was current still point to it. With A, B and C nested in that
  // order, closing B makes A the outer stream of C, so no link to freed memory remains.
  for (SourceStream* other : r.open) {
    if (other->outer == stream) other->outer = stream->outer;
  }
  if (r.current == stream) r.current = stream->outer;
  r.open.erase(std::remove(r.open.begin(), r.open.end(), stream), r.open.end());
  stream->tag = nullptr;
  delete stream;
}

SourceStream* CurrentSource() { return registry().current; }

// Makes the next byte current and returns it. The result 0 can be a byte of the text or its end;
// SourceAtEnd tells the two apart.
uint8_t SourceRead(SourceStream* s) {
  if (!s) return 0;
  size_t offset = s->next;
  // The first read beyond the last byte still moves the position, so the end token gets a place of
  // its own; later reads leave it unchanged.
  bool firstPastEnd = offset >= s->bytes.size() && !s->atEnd;
  if (offset < s->bytes.size() || firstPastEnd) {
    // Track the position of the character now read (or of the end).
    if (offset > 0 && s->bytes[offset - 1] == '\n') {
      // A line begins when the byte after a newline is read, not at the newline itself. In "a\nb",
      // reading b finds the newline at offset 1, so lineStart becomes 2 and the column goes to 0
      // and then to 1 below.
      ++s->line;
      s->column = 0;
      s->lineStart = offset;
      s->trailBytesDue = 0;
    }
    // Columns count characters, not bytes: the lead of a three-byte character adds one column and
    // sets two bytes due, and the next two reads only count those down.
    if (s->trailBytesDue > 0) {
      --s->trailBytesDue;
    } else {
      ++s->column;
      if (offset < s->bytes.size()) {
        s->trailBytesDue = static_cast<uint8_t>(MultiByteLength(s, s->bytes[offset]) - 1);
      }
    }
  }
  if (offset < s->bytes.size()) {
    s->current = static_cast<uint8_t>(s->bytes[offset]);
    s->next = offset + 1;
  } else {
    s->current = 0;
    s->atEnd = true;
  }
  return s->current;
}

uint8_t SourceCurrent(const SourceStream* s) { return (!s || s->atEnd) ? 0 : s->current; }

bool SourceAtEnd(const SourceStream* s) { return !s || s->atEnd; }

// Does nothing at the end, so loops may call it without a test and the position stays put.
uint8_t SourceAdvance(SourceStream* s) {
  if (SourceAtEnd(s)) return 0;
  return SourceRead(s);
}

std::string SourceLineText(const SourceStream* s, int32_t line) {
  if (!s) return {};
  size_t start = 0;
  // The start of the token's line is already known, which spares the scan from the beginning of
  // the text that other lines need.
  if (line == 0 || line == s->tokenLine) {
    start = s->tokenLineStart;
  } else {
    if (line < 1) return {};
    int32_t at = 1;
    while (at < line) {
      size_t nl = s->bytes.find('\n', start);
      if (nl == std::string::npos) return {};
      start = nl + 1;
      ++at;
    }
  }
  // substr throws when its start lies beyond the size; a start equal to the size is a valid empty
  // last line.
  if (start > s->bytes.size()) return {};
  size_t end = s->bytes.find('\n', start);
  if (end == std::string::npos) end = s->bytes.size();
  if (end > start && s->bytes[end - 1] == '\r') --end;
  return s->bytes.substr(start, end - start);
}

// ---- Tokens ----------------------------------------------------------------------

namespace {

// Reads one token from a stream into t_. A null stream acts as empty input, because the Source
// functions answer 0 and "at end" for it.
class TokenReader {
 public:
  TokenReader(SourceStream* s, Token& t) : s_(s), t_(t) {}

  void Read() {
    // Clears what the previous token left, as each reading method sets only the fields it needs.
    // This happens once, not again after a skipped comment.
    t_ = Token{};
    for (;;) {
      while (kClasses.cls[SourceCurrent(s_)] == kClassBlank) SourceAdvance(s_);
      // Runs after the blanks and again after each comment, so the recorded position is that of
      // the token's first character.
      MarkPosition();
      uint8_t c = SourceCurrent(s_);
      switch (kClasses.cls[c]) {
        case kClassEnd:
          // Nothing is consumed, so reading again gives the end token again.
          t_.code = TokenEnd;
          return;
        case kClassSingle:
          t_.code = kClasses.singleCode[c];
          t_.text[0] = static_cast<char>(c);
          SourceAdvance(s_);
          return;
        case kClassLetter:
          ReadIdentifier();
          return;
        case kClassDigit:
          ReadNumber();
          return;
        case kClassQuote:
          ReadStringLiteral();
          return;
        case kClassOperator:
          if (ReadOperator()) return;
          break;  // a comment: start over
        case kClassHash:
          SkipLineComment();
          break;
        default:
          t_.code = TokenInvalid;
          SkipCharacter();
          return;
      }
    }
  }

 private:
  // The stream's copy serves SourceLineText, the token's copy travels with the token. Without a
  // stream the token keeps its default position.
  void MarkPosition() {
    if (!s_) return;
    s_->tokenLine = s_->line;
    s_->tokenColumn = s_->column;
    s_->tokenLineStart = s_->lineStart;
    t_.line = s_->line;
    t_.column = s_->column;
  }

  // Consumes one character; a UTF-8 sequence as a whole.
  void SkipCharacter() {
    // A stream marked UTF-8 has passed IsValidUtf8, so the length from the lead byte can be relied
    // on here.
    uint32_t n = s_ && s_->encoding == SourceEncoding::Utf8 ? Utf8SequenceLength(SourceCurrent(s_)) : 1;
    for (uint32_t i = 0; i < n; ++i) SourceAdvance(s_);
  }

  // Keeps the last byte of text free for the terminating zero. Callers go on consuming characters
  // that no longer fit, so a long name is still one token, with its tail left out of text.
  void Append(uint32_t& length, uint8_t c) {
    if (length < kTokenTextSize - 1) t_.text[length++] = static_cast<char>(c);
  }

  void ReadIdentifier() {
    uint32_t length = 0;
    while (IsLetterOrDigit(SourceCurrent(s_))) {
      Append(length, SourceCurrent(s_));
      SourceAdvance(s_);
    }
    t_.code = TokenIdentifier;
    for (const Keyword& k : kKeywords) {
      // Comparing the first character saves most of the strcmp calls.
      if (k.spelling[0] == t_.text[0] && std::strcmp(k.spelling, t_.text) == 0) {
        t_.code = k.code;
        break;
      }
    }
  }

  // The value is unsigned; a minus sign is a separate operator token. Letters that are no digits
  // end the number, so "12ab" gives the number 12 and then the identifier ab. A prefix without
  // digits gives 0.
  void ReadNumber() {
    t_.code = TokenNumber;
    uint32_t length = 0;
    uint32_t value = 0;
    if (SourceCurrent(s_) == '0') {
      uint8_t c = SourceAdvance(s_);
      // Without a prefix letter the decimal loop below goes on after this zero, so "012" is 12;
      // octal has to be written "0o12".
      Append(length, '0');
      if (c == 'x' || c == 'X') {
        SourceAdvance(s_);
        Append(length, 'x');
        // The last argument is the largest value that can take one more digit in 32 bits:
        // 0x0FFFFFFF * 16 + 15 is 0xFFFFFFFF. The octal and binary limits follow the same rule.
        ReadDigits(length, value, 16, 0x0FFFFFFFu);
        t_.value = value;
        return;
      }
      if (c == 'o' || c == 'O') {
        SourceAdvance(s_);
        Append(length, 'o');
        ReadDigits(length, value, 8, 0x1FFFFFFFu);
        t_.value = value;
        return;
      }
      if (c == 'b' || c == 'B') {
        SourceAdvance(s_);
        Append(length, 'b');
        ReadDigits(length, value, 2, 0x7FFFFFFFu);
        t_.value = value;
        return;
      }
    }
    while (kClasses.cls[SourceCurrent(s_)] == kClassDigit) {
      uint32_t p = value * 10u;
      // Dividing back shows whether the multiplication wrapped. For 99999999999 the tenth digit
      // fails the test, so the value stays 999999999 and the remaining digits are consumed unused.
      if (p / 10u != value) {
        while (kClasses.cls[SourceCurrent(s_)] == kClassDigit) SourceAdvance(s_);
        break;
      }
      uint8_t c = SourceCurrent(s_);
      Append(length, c);
      value = p + static_cast<uint32_t>(c - '0');
      SourceAdvance(s_);
    }
    t_.value = value;
  }

  // Digits of base 16, 8 or 2. Once the value uses bits outside `room`, the
  // remaining digits are consumed without being used.
  int DigitValue(uint8_t c, uint32_t base) {
    if (base == 16) return HexDigitValue(c);
    if (c < '0' || c > '9') return -1;
    int d = c - '0';
    if (base == 2 && d > 1) return -1;
    return d;  // for base 8 the caller stops at 8 and 9
  }

  void ReadDigits(uint32_t& length, uint32_t& value, uint32_t base, uint32_t room) {
    for (;;) {
      uint8_t c = SourceCurrent(s_);
      int d = DigitValue(c, base);
      if (d < 0 || (base == 8 && d > 7)) return;
      // With 0x123456789 the value is 0x12345678 after eight digits and has bits outside the
      // limit, so the 9 is consumed but not added.
      if ((value & room) != value) {
        for (;;) {
          int e = DigitValue(SourceCurrent(s_), base);
          if (e < 0 || (base == 8 && e > 7)) return;
          SourceAdvance(s_);
        }
      }
      Append(length, c);
      value = value * base + static_cast<uint32_t>(d);
      SourceAdvance(s_);
    }
  }

  // Entered with the character after the backslash current; gives the byte it stands for.
  // Characters without a special meaning stand for themselves, so an escaped quote does not end
  // the literal and an escaped newline becomes part of it.
  uint8_t ReadEscape() {
    uint8_t c = SourceCurrent(s_);
    if (c == 'x' || c == 'X') {
      SourceAdvance(s_);
      uint32_t value = 0;
      for (int d; (d = HexDigitValue(SourceCurrent(s_))) >= 0; SourceAdvance(s_)) {
        // Takes as many digits as follow and keeps the low eight bits: \x141 gives 0x41. The octal
        // loop below does the same, so \101 gives 65.
        value = (value * 16u + static_cast<uint32_t>(d)) & 0xFFu;
      }
      return static_cast<uint8_t>(value);
    }
    if (c >= '0' && c <= '7') {
      uint32_t value = 0;
      for (uint8_t d; (d = SourceCurrent(s_)) >= '0' && d <= '7'; SourceAdvance(s_)) {
        value = (value * 8u + (d - '0')) & 0xFFu;
      }
      return static_cast<uint8_t>(value);
    }
    uint8_t byte = c;
    switch (c) {
      case 'a': byte = 7; break;
      case 'b': byte = 8; break;
      case 'n': byte = 10; break;
      case 'r': byte = 13; break;
      case 't': byte = 9; break;
      default: break;
    }
    SourceAdvance(s_);
    return byte;
  }

  // Stores a whole multi-byte character, unless it no longer fits; then the
  // literal ends with its first byte current.
  bool StoreMultiByte(uint8_t* buffer, uint32_t& stored, uint32_t n) {
    // The limit is 255 because the 256-byte buffer also needs its terminating zero: a two-byte
    // character still fits after 253 stored bytes, but not after 254.
    if (stored + n > 255) return false;
    for (uint32_t i = 0; i < n; ++i) {
      buffer[stored++] = SourceCurrent(s_);
      SourceAdvance(s_);
    }
    return true;
  }

  // A mistake in a literal that the counted errors after it would not
  // explain; shown on the terminal only.
  void Note(CompilerMessage problem) {
    if (s_) NoteLexicalProblem(problem);
  }

  void ReadStringLiteral() {
    uint8_t buffer[256] = {};
    uint32_t stored = 0;
    const uint8_t quote = SourceCurrent(s_);
    const bool utf8 = s_ && s_->encoding == SourceEncoding::Utf8;
    SourceAdvance(s_);
    // Only the kind of quote that opened the literal closes it, so the other kind can appear
    // inside unescaped.
    while (SourceCurrent(s_) != quote) {
      uint8_t c = SourceCurrent(s_);
      uint32_t multi = s_ ? MultiByteLength(s_, c) : 1;
      // Has to come before the backslash test: the second byte of a Shift_JIS character can be
      // 0x5C, as in 83 5C, and would otherwise be taken for the start of an escape.
      if (multi > 1) {
        if (!StoreMultiByte(buffer, stored, multi)) {
          Note(CompilerMessage::LiteralTooLong);
          break;
        }
        continue;
      }
      uint8_t yielded;
      if (c == '\\') {
        SourceAdvance(s_);
        uint8_t next = SourceCurrent(s_);
        if (utf8 && Utf8SequenceLength(next) > 1) {
          // An escaped UTF-8 character stands for itself, whole.
          if (!StoreMultiByte(buffer, stored, Utf8SequenceLength(next))) break;
          continue;
        }
        yielded = ReadEscape();
      } else if (c == '\n') {
        Note(CompilerMessage::UnterminatedString);
        break;
      } else {
        yielded = c;
        SourceAdvance(s_);
      }
      // This bound also ends the loop at the end of input, where SourceCurrent keeps giving 0 and
      // those zeros are stored until the buffer is full; hence the choice between the two
      // messages.
      if (stored >= 255) {
        Note(SourceAtEnd(s_) ? CompilerMessage::UnterminatedString : CompilerMessage::LiteralTooLong);
        break;
      }
      buffer[stored++] = yielded;
    }
    buffer[stored] = 0;
    std::memcpy(t_.literal, buffer, stored + 1);
    // An escape can store a zero byte, so the length has to come from here and not from the
    // terminating zero.
    t_.literalLength = stored;
    t_.code = TokenString;
    // Consumes the closing quote, or whatever ended the literal (a UTF-8
    // character as a whole).
    if (utf8) {
      SkipCharacter();
    } else {
      SourceAdvance(s_);
    }
  }

  // An operator token (true), or a comment that was skipped (false).
  bool ReadOperator() {
    uint8_t first = SourceCurrent(s_);
    // The character after the first is now current. So a one-character operator has nothing left
    // to consume, while a two-character one still has to step over its second.
    uint8_t next = SourceAdvance(s_);
    t_.text[0] = static_cast<char>(first);
    auto two = [&](int32_t code) {
      t_.text[1] = static_cast<char>(next);
      t_.code = code;
      SourceAdvance(s_);
      return true;
    };
    auto one = [&](int32_t code) {
      t_.code = code;
      return true;
    };
    switch (first) {
      case '<':
        // The longer operator is tried first: "<<=" gives a shift and then an assignment.
        if (next == '<') return two(TokenShiftLeft);
        if (next == '=') return two(TokenLessEqual);
        return one(TokenLess);
      case '>':
        if (next == '>') return two(TokenShiftRight);
        if (next == '=') return two(TokenGreaterEqual);
        return one(TokenGreater);
      case '=':
        return next == '=' ? two(TokenEqual) : one(TokenAssign);
      case '!':
        return next == '=' ? two(TokenNotEqual) : one(TokenBang);
      case '&':
        return next == '&' ? two(TokenAndAnd) : one(TokenAmpersand);
      case '|':
        return next == '|' ? two(TokenOrOr) : one(TokenBar);
      case '*': return one(TokenStar);
      case '%': return one(TokenPercent);
      case '+': return one(TokenPlus);
      case '-': return one(TokenMinus);
      case '^': return one(TokenCaret);
      case '~': return one(TokenTilde);
      case '/':
        if (next == '*') {
          // Read does not clear the token again after a comment, so the slash would stay in the
          // text of a following end or string token, which sets no text itself.
          t_.text[0] = 0;
          SkipBlockComment();
          return false;
        }
        if (next == '/') {
          t_.text[0] = 0;
          SkipLineComment();
          return false;
        }
        return one(TokenSlash);
      default:  // '?'
        t_.text[0] = 0;
        return one(TokenInvalid);
    }
  }

  // Stops in front of the newline, which Read then skips as a blank.
  void SkipLineComment() {
    while (SourceCurrent(s_) != '\n' && !SourceAtEnd(s_)) SourceAdvance(s_);
  }

  // The current character is the star of the opening "/*".
  void SkipBlockComment() {
    // Steps past the opening star so that it cannot also serve as the closing one when a slash
    // follows directly.
    SourceAdvance(s_);
    for (;;) {
      uint8_t c = SourceCurrent(s_);
      uint32_t multi = s_ ? MultiByteLength(s_, c) : 1;
      if (multi > 1) {
        for (uint32_t i = 0; i < multi; ++i) SourceAdvance(s_);
        continue;
      }
      // An unclosed comment ends silently with the input, and Read then gives the end token.
      if (SourceAtEnd(s_)) return;
      if (c != '*') {
        SourceAdvance(s_);
        continue;
      }
      // A star: a slash right after it closes the comment; anything else is
      // looked at again as comment text (so "**/" closes too).
      if (SourceAtEnd(s_)) return;
      if (SourceAdvance(s_) == '/') {
        SourceAdvance(s_);
        return;
      }
    }
  }

  SourceStream* s_;
  Token& t_;
};

}  // namespace

void ReadToken(SourceStream* stream, Token& token) {
  if (stream && stream->tag == kFileStreamTag) {
    // Set on each call, so reading from an outer stream again after an included one makes the
    // outer one current without further steps.
    registry().current = stream;
    // Taken before blanks and comments are skipped, so it marks where the previous token ended,
    // not where the new one starts.
    stream->previousEndLine = stream->line;
    stream->previousEndColumn = stream->column;
    stream->previousEndLineStart = stream->lineStart;
  } else {
    stream = nullptr;
  }
  TokenReader(stream, token).Read();
}

Token ReadToken(SourceStream* stream) {
  Token token;
  ReadToken(stream, token);
  return token;
}

}  // namespace ruk
