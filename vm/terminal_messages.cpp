// The table of run-time terminal messages and their printing.
#include "vm/terminal_messages.h"

#include <cstdarg>
#include <cstdio>

#include "messages_language.h"

namespace ruk {
namespace {

// Chooses a printf format by message and language, fills it from the caller's variadic arguments,
// and returns the text or writes it to stderr. Rows expand from the same list as the
// TerminalMessage ids, so an id's value is its row index.
struct Row {
  const char* english;
  const char* japanese;
};

constexpr Row kRows[] = {
#define RUK_TERMINAL_MESSAGE_ROW(id, english, japanese) {english, japanese},
    RUK_TERMINAL_MESSAGES(RUK_TERMINAL_MESSAGE_ROW)
#undef RUK_TERMINAL_MESSAGE_ROW
};

std::string FormatV(const char* format, va_list args) {
  va_list again;
  // The measuring call below uses up args, so the writing pass needs its own copy.
  va_copy(again, args);
  int n = std::vsnprintf(nullptr, 0, format, args);
  std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  // n leaves out the terminating null, hence the + 1: without it the last character would be cut
  // off.
  if (n > 0) std::vsnprintf(out.data(), out.size() + 1, format, again);
  va_end(again);
  return out;
}

}  // namespace

const char* TerminalFormat(TerminalMessage id, bool japanese) {
  const Row& row = kRows[static_cast<size_t>(id)];
  return japanese ? row.japanese : row.english;
}

const char* TerminalFormat(TerminalMessage id) {
  return TerminalFormat(id, platform::MessagesInJapanese());
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
std::string FormatTerminalMessage(TerminalMessage id, ...) {
  va_list args;
  va_start(args, id);
  std::string text = FormatV(TerminalFormat(id), args);
  va_end(args);
  return text;
}

void PrintTerminalMessage(TerminalMessage id, ...) {
  va_list args;
  va_start(args, id);
  std::string text = "rukrun: " + FormatV(TerminalFormat(id), args) + "\n";
  va_end(args);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}
#pragma GCC diagnostic pop

}  // namespace ruk
