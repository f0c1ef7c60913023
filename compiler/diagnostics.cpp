// Compiler diagnostics on stderr, in the form mature compilers use.
#include "compiler/diagnostics.h"

#include <iconv.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <utility>

#include "compiler/codegen.h"
#include "compiler/lexer.h"

namespace ruk {

namespace {

// A hostile line can hold an error at nearly every token; quoting the whole
// line for each would take time in the square of its length. After this many
// quotes of one line, its further errors print their first line only.
constexpr int kQuotesPerLine = 10;

struct DiagnosticSettings {
  std::FILE* stream = stderr;
  std::string fallbackPath;
  // Quotes printed so far in this compile, by file and line start.
  std::map<std::pair<std::string, size_t>, int> quotes;
};

DiagnosticSettings& settings() {
  static DiagnosticSettings s;
  return s;
}

uint32_t DecodeUtf8(const std::string& s, size_t i, uint32_t length) {
  uint32_t cp = static_cast<uint8_t>(s[i]) & (0xFF >> (length + 1));
  for (uint32_t k = 1; k < length; ++k) cp = (cp << 6) | (static_cast<uint8_t>(s[i + k]) & 0x3F);
  return cp;
}

// Terminal columns of a code point: the East Asian wide ranges take two.
int DisplayWidth(uint32_t cp) {
  if ((cp >= 0x1100 && cp <= 0x115F) || (cp >= 0x2E80 && cp <= 0x303E) ||
      (cp >= 0x3041 && cp <= 0x33FF) || (cp >= 0x3400 && cp <= 0x4DBF) ||
      (cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0xA000 && cp <= 0xA4CF) ||
      (cp >= 0xAC00 && cp <= 0xD7A3) || (cp >= 0xF900 && cp <= 0xFAFF) ||
      (cp >= 0xFE30 && cp <= 0xFE4F) || (cp >= 0xFF00 && cp <= 0xFF60) ||
      (cp >= 0xFFE0 && cp <= 0xFFE6) || (cp >= 0x1F300 && cp <= 0x1F64F) ||
      (cp >= 0x1F900 && cp <= 0x1F9FF) || (cp >= 0x20000 && cp <= 0x3FFFD)) {
    return 2;
  }
  return 1;
}

// Control characters of a hostile source are not sent to the terminal.
std::string Printable(const std::string& line) {
  std::string out = line;
  for (char& c : out) {
    unsigned char u = static_cast<unsigned char>(c);
    if ((u < 0x20 && u != '\t') || u == 0x7F) c = ' ';
  }
  return out;
}

// A Shift-JIS source line shown on a UTF-8 terminal; the bytes unchanged
// when the conversion is not available or the line does not convert.
std::string ShiftJisToUtf8(const std::string& line) {
  iconv_t cd = iconv_open("UTF-8", "CP932");
  if (cd == reinterpret_cast<iconv_t>(-1)) return line;
  std::string out(line.size() * 3 + 4, '\0');
  char* in = const_cast<char*>(line.data());
  size_t inLeft = line.size();
  char* dst = out.data();
  size_t outLeft = out.size();
  size_t r = iconv(cd, &in, &inLeft, &dst, &outLeft);
  iconv_close(cd);
  if (r == static_cast<size_t>(-1)) return line;
  out.resize(out.size() - outLeft);
  return out;
}

}  // namespace

void SetDiagnosticStream(std::FILE* stream) { settings().stream = stream; }
// Set at the start of each project's compile, which starts the quote counts afresh.
void SetDiagnosticFallbackPath(const char* path) {
  settings().fallbackPath = path ? path : "";
  settings().quotes.clear();
}

std::string DiagnosticMessageText(const char* message) {
  std::string text = message ? message : "";
  if (text.rfind("ERROR: ", 0) == 0) text.erase(0, 7);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

std::string CaretLine(const std::string& sourceLine, int32_t column, bool utf8) {
  std::string out;
  int32_t at = 1;
  size_t i = 0;
  while (at < column && i < sourceLine.size()) {
    uint8_t c = static_cast<uint8_t>(sourceLine[i]);
    uint32_t n = CharacterLength(reinterpret_cast<const uint8_t*>(sourceLine.data()) + i,
                                 static_cast<uint32_t>(sourceLine.size() - i),
                                 utf8 ? SourceEncoding::Utf8 : SourceEncoding::ShiftJis);
    int width = 1;
    if (c == '\t') {
      out += '\t';
      width = 0;
    } else if (n > 1) {
      width = utf8 ? DisplayWidth(DecodeUtf8(sourceLine, i, n)) : 2;
    }
    out.append(static_cast<size_t>(width), ' ');
    i += n;
    ++at;
  }
  // A column past the line's end (the end of input) still gets its caret.
  if (at < column) out.append(static_cast<size_t>(column - at), ' ');
  out += '^';
  return out;
}

namespace {

std::string PositionLine(const SourceStream* stream, const std::string& text) {
  return stream->displayPath + ":" + std::to_string(stream->tokenLine) + ":" +
         std::to_string(stream->tokenColumn) + ": error: " + text + "\n";
}

}  // namespace

std::string FormatErrorDiagnostic(const SourceStream* stream, const char* message) {
  // Token texts in messages come from the source: no control characters
  // reach the terminal.
  std::string text = Printable(DiagnosticMessageText(message));
  if (!stream) {
    const std::string& path = settings().fallbackPath;
    return (path.empty() ? std::string("rukrun") : path) + ": error: " + text + "\n";
  }
  std::string out = PositionLine(stream, text);
  std::string line = SourceLineText(stream);
  bool utf8 = stream->encoding == SourceEncoding::Utf8;
  out += Printable(utf8 ? line : ShiftJisToUtf8(line)) + "\n";
  out += CaretLine(line, stream->tokenColumn, utf8) + "\n";
  return out;
}

void PrintErrorDiagnostic(const char* message) {
  std::FILE* out = settings().stream;
  if (!out) return;
  const SourceStream* source = CurrentSource();
  std::string text;
  if (source && ++settings().quotes[{source->displayPath, source->tokenLineStart}] > kQuotesPerLine) {
    text = PositionLine(source, Printable(DiagnosticMessageText(message)));
  } else {
    text = FormatErrorDiagnostic(source, message);
  }
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
}

}  // namespace ruk
