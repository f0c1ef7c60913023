// Explanations of unhandled events for the terminal.
#include "vm/event_causes.h"

#include <sys/stat.h>

#include "ruk_plugin.h"
#include "vm/terminal_messages.h"

namespace ruk::internal {
namespace {

// Keeps a single record of why the machine last raised an event itself, and turns it into terminal
// text if that event goes unhandled. NoteRaisedEvent has to come first because it resets the
// record; the other notes then add the reason, the names and the address to it.
// ExplainUnhandledEvent uses the record only for a matching event and leaves it in place. The
// record is one global without a lock.
enum class CauseKind { None, MissingPlugIn, NotAPlugIn, MissingFunction };

struct Cause {
  int32_t code = -1;  // the event the machine raised, -1 for none
  CauseKind kind = CauseKind::None;
  std::string first;   // plug-in name, or the path that is no plug-in
  std::string second;  // plug-in directory, or the function name
  bool hasAddress = false;
  uint32_t pc = 0;
};

Cause gCause;

bool FileExists(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0;
}

// Keeps the trailing slash: "PlugIn/a.rkp" gives "PlugIn/", and a path without a slash gives an
// empty string.
std::string DirectoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string ExplainNotFound() {
  switch (gCause.kind) {
    case CauseKind::MissingPlugIn:
      return FormatTerminalMessage(TerminalMessage::NoPlugIn, gCause.first.c_str(), gCause.second.c_str());
    case CauseKind::NotAPlugIn:
      return FormatTerminalMessage(TerminalMessage::NotAPlugIn, gCause.first.c_str());
    case CauseKind::MissingFunction:
      return FormatTerminalMessage(TerminalMessage::NoFunction, gCause.first.c_str(), gCause.second.c_str());
    case CauseKind::None:
      break;
  }
  return FormatTerminalMessage(TerminalMessage::EventNotFound);
}

}  // namespace

void NoteRaisedEvent(int32_t code) {
  // Replacing the whole record keeps the names and address of an earlier event from being reported
  // with this one.
  gCause = Cause{};
  gCause.code = code;
}

void NoteMissingPlugIn(const std::string& name, const std::string& path) {
  // Any failure of stat, not just an absent file, counts as missing.
  if (FileExists(path)) {
    gCause.kind = CauseKind::NotAPlugIn;
    gCause.first = path;
  } else {
    gCause.kind = CauseKind::MissingPlugIn;
    gCause.first = name;
    gCause.second = DirectoryOf(path);
  }
}

void NoteMissingFunction(const std::string& plugIn, const std::string& function) {
  gCause.kind = CauseKind::MissingFunction;
  gCause.first = plugIn;
  gCause.second = function;
}

void NoteCauseAddress(uint32_t pc) {
  gCause.hasAddress = true;
  gCause.pc = pc;
}

void ForgetEventCause() { gCause = Cause{}; }

std::string ExplainUnhandledEvent(int32_t code, int32_t argument, uint32_t* pc) {
  // An event with the same code but a non-zero argument does not match, so it gets neither the
  // noted reason nor the address. After a reset the code is -1, but hasAddress is false, so `*pc`
  // stays as the caller set it.
  bool noted = gCause.code == code && argument == 0;
  if (noted && gCause.hasAddress) *pc = gCause.pc;
  if (argument == 0) {
    switch (code) {
      case RUK_EVENT_DIVIDE_BY_ZERO:
        return FormatTerminalMessage(TerminalMessage::EventDivision);
      case RUK_EVENT_NO_MEMORY:
        return FormatTerminalMessage(TerminalMessage::EventNoMemory);
      case RUK_EVENT_MISSING_ARGUMENT:
        return FormatTerminalMessage(TerminalMessage::EventMissingArgument);
      case RUK_EVENT_QUEUE_OVERFLOW:
        return FormatTerminalMessage(TerminalMessage::EventQueueOverflow);
      case RUK_EVENT_NOT_FOUND:
        return noted ? ExplainNotFound() : FormatTerminalMessage(TerminalMessage::EventNotFound);
      default:
        break;
    }
  }
  // Reached by other codes and by any non-zero argument: (RUK_EVENT_NOT_FOUND, 7) is reported by
  // its two numbers.
  return FormatTerminalMessage(TerminalMessage::UnhandledEvent, code, argument);
}

}  // namespace ruk::internal
