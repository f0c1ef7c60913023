// Compiler diagnostics on stderr, in the form mature compilers use.
#include "compiler/diagnostics.h"

#include <iconv.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <utility>

#include <cstdlib>

#include "compiler/codegen.h"
#include "compiler/lexer.h"
#include "compiler/symbols.h"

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
  // One mistake, one error: the statement (source and listing line count)
  // whose first error was shown, and how many more were held back.
  const SourceStream* shownStream = nullptr;
  int64_t shownStatement = -1;
  int heldBack = 0;
  // The source line of the last error, shown or held back: the rest of a
  // line after an error is what the recovery skips through.
  const SourceStream* lastStream = nullptr;
  int32_t lastLine = 0;
  // Names whose "unknown word" errors follow from a mistake already shown
  // (a declaration after a statement), and whether the StartUp mistake was.
  std::set<std::string> explainedNames;
  bool startUpExplained = false;
  const SourceStream* declarationStream = nullptr;  // a misplaced declaration shown
  int32_t declarationLine = 0;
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
  settings().shownStream = nullptr;
  settings().shownStatement = -1;
  settings().heldBack = 0;
  settings().lastStream = nullptr;
  settings().explainedNames.clear();
  settings().startUpExplained = false;
  settings().declarationStream = nullptr;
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

namespace {

// RUK_ALL_ERRORS=1 shows every counted error, as the listing has them.
bool ShowsEveryError() {
  const char* value = std::getenv("RUK_ALL_ERRORS");
  return value && *value && std::strcmp(value, "0") != 0;
}

void Write(const std::string& text) {
  std::FILE* out = settings().stream;
  if (!out) return;
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
}

void WriteHeldBackNote() {
  DiagnosticSettings& st = settings();
  if (st.heldBack > 0) Write("note: " + TerminalText(CompilerMessage::AndMore, std::to_string(st.heldBack)) + "\n");
  st.heldBack = 0;
}

// The statement an error belongs to: the listing gets a new line at the end
// of every statement, and one for each counted error (its message, written
// before it is shown here), so nothing else has been listed since the shown
// error when the count has grown by the errors alone. `counted` tells
// whether the error being shown has already added its own line.
bool SameStatementAsShown(const SourceStream* source, bool counted) {
  const DiagnosticSettings& st = settings();
  return source && source == st.shownStream &&
         static_cast<int64_t>(ListingLine()) == st.shownStatement + st.heldBack + (counted ? 1 : 0);
}

void RememberShown(const SourceStream* source) {
  DiagnosticSettings& st = settings();
  st.shownStream = source;
  st.shownStatement = source ? static_cast<int64_t>(ListingLine()) : -1;
}

bool IsTypeName(const std::string& word) {
  for (const char* type : {"int", "uint", "bool", "void", "string", "handle", "module"})
    if (word == type) return true;
  return false;
}

// The identifier that starts at the current token, read from the source line.
std::string TokenWord(const SourceStream* source) {
  std::string line = SourceLineText(source);
  size_t at = source->tokenColumn > 0 ? static_cast<size_t>(source->tokenColumn - 1) : 0;
  size_t end = at;
  while (end < line.size() && (std::isalnum(static_cast<unsigned char>(line[end])) || line[end] == '_')) ++end;
  return at < line.size() ? line.substr(at, end - at) : std::string();
}

// The terminal's text for a reported message: a more useful one where the
// reported text is known to mislead, else the row's text in the terminal's
// language.
std::string TerminalMessageFor(const SourceStream* source, const std::string& reported, CompilerMessage* shown) {
  CompilerMessage id;
  std::string text;
  if (!FindReportedMessage(reported, &id, &text)) return reported;
  if (source && id == CompilerMessage::UnknownWordNamed && IsTypeName(text) && ScopeLevel() > 0)
    id = CompilerMessage::DeclarationAfterStatement;
  else if (source && (id == CompilerMessage::ReturnTypeDiffers || id == CompilerMessage::BadTypeName) &&
           TokenWord(source) == "StartUp")
    id = CompilerMessage::StartUpMustReturnInt;
  *shown = id;
  return TerminalText(id, text);
}

// A missing token belongs right after the token before it.
bool IsExpectedToken(const std::string& reported) {
  CompilerMessage id;
  std::string text;
  return FindReportedMessage(reported, &id, &text) &&
         (id == CompilerMessage::NotFoundNamed || id == CompilerMessage::NoRightParen ||
          id == CompilerMessage::CommaMissing);
}

// "included from" notes, innermost first.
std::string IncludedFromNotes(const SourceStream* source) {
  std::string notes;
  for (const SourceStream* outer = source ? source->outer : nullptr; outer; outer = outer->outer)
    notes += "note: " + TerminalText(CompilerMessage::IncludedFrom,
                                     outer->displayPath + ":" + std::to_string(outer->tokenLine)) + "\n";
  return notes;
}

// Puts the stream's token position at the end of the token before it for
// as long as it lives (the stream is the compiler's own; nothing else runs
// meanwhile), so that the whole diagnostic, quoted line included, is there.
class PreviousEndPosition {
 public:
  PreviousEndPosition(const SourceStream* source, bool active)
      : s_(active && source && source->previousEndLine > 0 ? const_cast<SourceStream*>(source) : nullptr) {
    if (!s_) return;
    saved_ = {s_->tokenLine, s_->tokenColumn, s_->tokenLineStart};
    s_->tokenLine = s_->previousEndLine;
    s_->tokenColumn = s_->previousEndColumn;
    s_->tokenLineStart = s_->previousEndLineStart;
  }
  ~PreviousEndPosition() {
    if (!s_) return;
    s_->tokenLine = saved_.line;
    s_->tokenColumn = saved_.column;
    s_->tokenLineStart = saved_.lineStart;
  }
  PreviousEndPosition(const PreviousEndPosition&) = delete;
  PreviousEndPosition& operator=(const PreviousEndPosition&) = delete;

 private:
  struct Saved {
    int32_t line;
    int32_t column;
    size_t lineStart;
  };
  SourceStream* s_;
  Saved saved_{};
};

std::string Diagnostic(const SourceStream* source, const std::string& text, bool atPreviousEnd) {
  DiagnosticSettings& st = settings();
  if (!source) return FormatErrorDiagnostic(nullptr, text.c_str());
  PreviousEndPosition position(source, atPreviousEnd);
  std::string out;
  if (++st.quotes[{source->displayPath, source->tokenLineStart}] > kQuotesPerLine)
    out = PositionLine(source, Printable(text));
  else
    out = FormatErrorDiagnostic(source, text.c_str());
  return out + IncludedFromNotes(source);
}

}  // namespace

namespace {

// Errors that follow from one already shown: the same statement, the rest
// of the same source line, a name the shown error explains, and the missing
// StartUp after a StartUp declared wrongly.
bool FollowsFromShown(const SourceStream* source, const std::string& reported) {
  DiagnosticSettings& st = settings();
  if (SameStatementAsShown(source, true)) return true;
  if (source && source == st.lastStream && source->tokenLine == st.lastLine) return true;
  CompilerMessage id;
  std::string text;
  if (!FindReportedMessage(reported, &id, &text)) return false;
  if (id == CompilerMessage::UnknownWordNamed && st.explainedNames.count(text)) return true;
  return id == CompilerMessage::NoStartUp && st.startUpExplained;
}

// A held-back "unknown word" on the line of a misplaced declaration names
// what it declared: its later uses follow from the same mistake.
void NoteDeclaredName(const SourceStream* source, const std::string& reported) {
  DiagnosticSettings& st = settings();
  CompilerMessage id;
  std::string text;
  if (source && source == st.declarationStream && source->tokenLine == st.declarationLine &&
      FindReportedMessage(reported, &id, &text) && id == CompilerMessage::UnknownWordNamed && !IsTypeName(text))
    st.explainedNames.insert(text);
}

void NoteLastLine(const SourceStream* source) {
  settings().lastStream = source;
  if (source) settings().lastLine = source->tokenLine;
}

}  // namespace

void PrintErrorDiagnostic(const char* message) {
  DiagnosticSettings& st = settings();
  if (!st.stream) return;
  const SourceStream* source = CurrentSource();
  std::string reported = DiagnosticMessageText(message);
  bool everyError = ShowsEveryError();
  if (!everyError && FollowsFromShown(source, reported)) {
    NoteDeclaredName(source, reported);
    ++st.heldBack;
    NoteLastLine(source);
    return;
  }
  WriteHeldBackNote();
  CompilerMessage shown = CompilerMessage::UnknownWord;
  std::string text = everyError && TerminalInJapanese() ? reported : TerminalMessageFor(source, reported, &shown);
  Write(Diagnostic(source, text, IsExpectedToken(reported) && !everyError));
  if (shown == CompilerMessage::StartUpMustReturnInt) st.startUpExplained = true;
  if (shown == CompilerMessage::DeclarationAfterStatement && source) {
    st.declarationStream = source;
    st.declarationLine = source->tokenLine;
  }
  RememberShown(source);
  NoteLastLine(source);
}

void NoteLexicalProblem(CompilerMessage problem) {
  if (!settings().stream || ShowsEveryError()) return;
  const SourceStream* source = CurrentSource();
  if (SameStatementAsShown(source, false)) return;
  WriteHeldBackNote();
  Write(Diagnostic(source, TerminalText(problem), false));
  RememberShown(source);
  NoteLastLine(source);
}

void ForgetDiagnosticsOf(const SourceStream* stream) {
  DiagnosticSettings& st = settings();
  if (st.shownStream == stream) st.shownStream = nullptr;
  if (st.lastStream == stream) st.lastStream = nullptr;
  if (st.declarationStream == stream) st.declarationStream = nullptr;
}

void FinishDiagnostics() {
  if (settings().stream) WriteHeldBackNote();
  settings().shownStream = nullptr;
  settings().shownStatement = -1;
}

}  // namespace ruk
