// The compiler's message table and the terminal's translation of reported
// messages.
#include "compiler/messages.h"

#include <cassert>
#include <cstring>

#include "messages_language.h"

namespace ruk {
namespace {

// A row with a null `english` has no terminal translation; TerminalText then uses `japanese`.
struct Row {
  const char* japanese;
  const char* english;
};

// Expanded from the same two lists, in the same order, as enum CompilerMessage, so an id is its
// row's index. The reported rows must stay first, because kReportedRows serves as their upper
// bound.
constexpr Row kRows[] = {
#define RUK_COMPILER_MESSAGE_ROW(id, japanese, english) {japanese, english},
    RUK_COMPILER_MESSAGES(RUK_COMPILER_MESSAGE_ROW) RUK_TERMINAL_COMPILER_MESSAGES(RUK_COMPILER_MESSAGE_ROW)
#undef RUK_COMPILER_MESSAGE_ROW
};

constexpr const char* kProjectRows[] = {
#define RUK_PROJECT_MESSAGE_ROW(id, text) text,
    RUK_PROJECT_MESSAGES(RUK_PROJECT_MESSAGE_ROW)
#undef RUK_PROJECT_MESSAGE_ROW
};

// Rows of messages the compiler reports (not the terminal-only ones).
constexpr size_t kReportedRows = 0
#define RUK_COMPILER_MESSAGE_COUNT(id, japanese, english) +1
    RUK_COMPILER_MESSAGES(RUK_COMPILER_MESSAGE_COUNT)
#undef RUK_COMPILER_MESSAGE_COUNT
    ;

// Only the first "%s" is replaced, and `text` is not scanned again, so a "%s" inside it stays as
// it is. A format without "%s" ignores `text`.
std::string Fill(const char* format, const std::string& text) {
  std::string out = format;
  size_t at = out.find("%s");
  if (at != std::string::npos) out.replace(at, 2, text);
  return out;
}

// `reported` is `format` with its "%s" (if any) replaced by some text.
bool Matches(const char* format, const std::string& reported, std::string* text) {
  const char* hole = std::strstr(format, "%s");
  if (!hole) {
    if (reported != format) return false;
    text->clear();
    return true;
  }
  size_t head = static_cast<size_t>(hole - format);
  size_t tail = std::strlen(hole + 2);
  // Keeps head and tail from overlapping and the subtractions below from wrapping. With the format
  // "未知の単語 '%s'" the tail is the closing quote, so "未知の単語 'foo'" gives "foo"; an empty fill also
  // matches.
  if (reported.size() < head + tail) return false;
  if (reported.compare(0, head, format, head) != 0) return false;
  if (reported.compare(reported.size() - tail, tail, hole + 2) != 0) return false;
  *text = reported.substr(head, reported.size() - head - tail);
  return true;
}

}  // namespace

bool TerminalInJapanese() { return platform::MessagesInJapanese(); }

std::string ProjectText(ProjectMessage id, const std::string& text) {
  return Fill(kProjectRows[static_cast<size_t>(id)], text);
}

std::string ReportedText(CompilerMessage id, const char* text) {
  assert(static_cast<size_t>(id) < kReportedRows);  // terminal-only rows are never reported
  return "ERROR: " + Fill(kRows[static_cast<size_t>(id)].japanese, text ? text : "") + "\n";
}

std::string TerminalText(CompilerMessage id, const std::string& text) {
  const Row& row = kRows[static_cast<size_t>(id)];
  const bool japanese = TerminalInJapanese() || row.english == nullptr;
  return Fill(japanese ? row.japanese : row.english, text);
}

bool FindReportedMessage(const std::string& reported, CompilerMessage* id, std::string* text) {
  // The first matching row wins, so row order matters: "')' が見つからない" fits NotFoundNamed with the
  // text ")" before NoRightParen is tried. Without a match, `id` and `text` are left untouched.
  for (size_t i = 0; i < kReportedRows; ++i) {
    if (Matches(kRows[i].japanese, reported, text)) {
      *id = static_cast<CompilerMessage>(i);
      return true;
    }
  }
  return false;
}

std::string TranslateForTerminal(const std::string& reported) {
  CompilerMessage id;
  std::string text;
  // Returning here also keeps the uninitialised `id` from being read.
  if (!FindReportedMessage(reported, &id, &text)) return reported;
  return TerminalText(id, text);
}

}  // namespace ruk
