// The String plug-in: substrings, length, case, single bytes, numbers as
// text and back, comparison and search. Strings are handled byte by byte:
// indexes and lengths count bytes, double-byte characters are not known.
#include <charconv>
#include <cstring>

#include "ruk_plugin_support.h"

using namespace ruk::plugin;

RUK_PLUGIN_SETUP()

namespace {

void UpperInPlace(char* bytes, uint32_t length) {
  for (uint32_t i = 0; i < length; ++i) {
    if (bytes[i] >= 'a' && bytes[i] <= 'z') bytes[i] = static_cast<char>(bytes[i] - 'a' + 'A');
  }
}

void LowerInPlace(char* bytes, uint32_t length) {
  for (uint32_t i = 0; i < length; ++i) {
    if (bytes[i] >= 'A' && bytes[i] <= 'Z') bytes[i] = static_cast<char>(bytes[i] - 'A' + 'a');
  }
}

// A copy of s whose bytes are then changed in place by `change`.
RukString ChangedCopy(RukString s, void (*change)(char*, uint32_t)) {
  RukString r = NewCopyString(s);
  if (r == 0 || s == 0) return r;
  StringBytes copy = ReadString(r);
  if (copy.length > 0) change(WritableBytes(r), copy.length);
  return r;
}

// The decimal digits of `value` (with a minus sign when negative), written
// backwards so that they end at `end`; the first character. Two digits per
// step from a table: a word count numbers every word, and the general
// conversion spends as long measuring the number as writing it.
char* DecimalDigits(int32_t value, char* end) {
  static constexpr char kPairs[] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  uint32_t rest = value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
  char* p = end;
  while (rest >= 100) {
    const uint32_t pair = rest % 100;
    rest /= 100;
    p -= 2;
    std::memcpy(p, kPairs + 2 * pair, 2);
  }
  if (rest >= 10) {
    p -= 2;
    std::memcpy(p, kPairs + 2 * rest, 2);
  } else {
    *--p = static_cast<char>('0' + rest);
  }
  if (value < 0) *--p = '-';
  return p;
}

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

// Reads a number as the C library's "%i" conversion does: blanks, a sign,
// then 0x/0X for hexadecimal, a leading 0 for octal, decimal otherwise,
// stopping at the first byte that does not fit. Digits beyond the range
// of a word wrap modulo 2^32 instead of being undefined.
int32_t ParseInteger(const char* p, const char* end) {
  while (p < end && IsBlank(*p)) ++p;
  bool negative = false;
  if (p < end && (*p == '+' || *p == '-')) negative = *p++ == '-';
  uint32_t base = 10;
  if (p < end && *p == '0') {
    base = 8;
    if (end - p >= 3 && (p[1] == 'x' || p[1] == 'X') && DigitValue(p[2]) < 16) {
      base = 16;
      p += 2;
    }
  }
  uint32_t value = 0;
  for (; p < end; ++p) {
    const int digit = DigitValue(*p);
    if (digit >= static_cast<int>(base)) break;
    value = value * base + static_cast<uint32_t>(digit);
  }
  if (negative) value = 0u - value;
  return static_cast<int32_t>(value);
}

}  // namespace

// Middle (s, start, count): count bytes of s from byte index start; a count
// of 0 asks for the rest, a count past the end is cut at the end.
RUK_EXPORT RukWord Middle(RukWord* args) {
  const RukString s = args[0];
  const uint32_t start = args[1];
  uint32_t count = args[2];
  RukString r = NewString();
  if (r == 0 || s == 0) return r;
  const StringBytes text = ReadString(s);
  if (start > text.length) return r;
  // Compared as a remainder so that start + count cannot wrap.
  if (count == 0 || count > text.length - start) count = text.length - start;
  if (!SetStringBytes(r, text.data + start, count)) {
    DeleteString(r);
    return 0;
  }
  return r;
}

RUK_EXPORT RukWord GetLength(RukWord* args) { return ReadString(args[0]).length; }

RUK_EXPORT RukWord ToUpper(RukWord* args) { return ChangedCopy(args[0], UpperInPlace); }

RUK_EXPORT RukWord ToLower(RukWord* args) { return ChangedCopy(args[0], LowerInPlace); }

// Ascii (s, index): the byte at index as 0 to 255, 0 beyond the end.
RUK_EXPORT RukWord Ascii(RukWord* args) {
  const StringBytes text = ReadString(args[0]);
  const uint32_t index = args[1];
  if (index >= text.length) return 0;
  return static_cast<unsigned char>(text.data[index]);
}

// Char (code): a one-byte string of the low 8 bits of code (0 included).
RUK_EXPORT RukWord Char(RukWord* args) {
  const char byte = static_cast<char>(args[0] & 0xFFu);
  return NewResultString(&byte, 1);
}

RUK_EXPORT RukWord StrToNum(RukWord* args) {
  const StringBytes text = ReadString(args[0]);
  // The conversion stops at a zero byte as the C library's does.
  const char* end = static_cast<const char*>(std::memchr(text.data, 0, text.length));
  if (end == nullptr) end = text.data + text.length;
  return IntResult(ParseInteger(text.data, end));
}

// The digits as printf's "%d" and "%X" give them, without printf's cost
// (a word count that numbers its words spends most of its time there).
RUK_EXPORT RukWord NumToStr(RukWord* args) {
  char buffer[16];
  char* const end = buffer + sizeof buffer;
  const char* const digits = DecimalDigits(ArgInt(args, 0), end);
  return NewResultString(digits, static_cast<uint32_t>(end - digits));
}

RUK_EXPORT RukWord NumToHexStr(RukWord* args) {
  char buffer[16];
  const auto r = std::to_chars(buffer, buffer + sizeof buffer, static_cast<uint32_t>(args[0]), 16);
  for (char* c = buffer; c != r.ptr; ++c)
    if (*c >= 'a') *c = static_cast<char>(*c - 'a' + 'A');
  return NewResultString(buffer, static_cast<uint32_t>(r.ptr - buffer));
}

// Comp (s, t): 1 when both hold the same bytes. A first handle of 0 counts
// as equal to anything, a second handle of 0 as different.
RUK_EXPORT RukWord Comp(RukWord* args) {
  if (args[0] == 0) return 1;
  if (args[1] == 0) return 0;
  const StringBytes s = ReadString(args[0]);
  const StringBytes t = ReadString(args[1]);
  return s.View() == t.View() ? 1 : 0;
}

// Find (h, n, ignoreCase, start): the first index at or after start where
// n occurs in h, or -1. With ignoreCase both strings are changed to upper
// case in place first (the caller sees that).
RUK_EXPORT RukWord Find(RukWord* args) {
  const RukString h = args[0];
  const RukString n = args[1];
  const bool ignoreCase = args[2] != 0;
  if (h == 0) return IntResult(-1);
  StringBytes hay = ReadString(h);
  const uint32_t pos = args[3] > hay.length ? hay.length : args[3];
  if (n == 0) return pos;
  StringBytes needle = ReadString(n);
  if (pos == hay.length) return needle.Empty() ? pos : IntResult(-1);
  if (ignoreCase) {
    if (char* bytes = WritableBytes(h)) UpperInPlace(bytes, hay.length);
    if (char* bytes = WritableBytes(n)) UpperInPlace(bytes, needle.length);
    // Asking for a short string's buffer may move its bytes: read again.
    hay = ReadString(h);
    needle = ReadString(n);
  }
  if (needle.Empty()) return pos;
  const size_t found = hay.View().find(needle.View(), pos);
  if (found == std::string_view::npos) return IntResult(-1);
  return static_cast<RukWord>(found);
}
