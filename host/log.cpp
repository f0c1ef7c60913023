// Log objects and the run's log "Log.txt".
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "host/host.h"
#include "platform.h"

namespace ruk {

// Objects are recognised by the identity of this pointer, not its text.
static const char kLogTag[] = "hLog";

struct LogObject {
  const char* tag;
  uint32_t writesFile;
  uint32_t lineCount;
  std::FILE* file;
};

namespace {

enum class RunLogState { NotOpen, Open, Failed };
RunLogState gRunLogState = RunLogState::NotOpen;
LogObject* gRunLog = nullptr;

bool IsLog(const LogObject* log) { return log && log->tag == kLogTag; }

uint32_t CountNewlines(const char* text) {
  uint32_t n = 0;
  for (; *text; ++text) n += *text == '\n';
  return n;
}

// The run's log, opened at the first message; null once creating it failed.
LogObject* RunLog() {
  if (gRunLogState == RunLogState::NotOpen) {
    uintptr_t r = LogCreate("Log.txt", 1);
    if (r & 1) {
      gRunLogState = RunLogState::Failed;
    } else {
      gRunLog = reinterpret_cast<LogObject*>(r);
      gRunLogState = RunLogState::Open;
    }
  }
  return gRunLogState == RunLogState::Open ? gRunLog : nullptr;
}

}  // namespace

uintptr_t LogCreate(const char* name, int writesFile) {
  LogObject* log = new (std::nothrow) LogObject;
  if (!log) return 5;
  log->file = nullptr;
  if (writesFile) {
    const char* dir = GetCurDir();
    size_t dirLength = std::strlen(dir), nameLength = std::strlen(name);
    if (dirLength + nameLength >= platform::kPathBufferSize) {
      delete log;
      return 5;
    }
    char path[platform::kPathBufferSize];
    std::memcpy(path, dir, dirLength);
    std::memcpy(path + dirLength, name, nameLength + 1);
    log->file = std::fopen(path, "w");
    if (!log->file) {
      delete log;
      return 9;
    }
  }
  log->tag = kLogTag;
  log->writesFile = writesFile ? 1 : 0;
  log->lineCount = 0;
  return reinterpret_cast<uintptr_t>(log);
}

void LogPrintV(LogObject* log, const char* format, va_list args) {
  if (!IsLog(log)) return;
  if (log->writesFile) {
    std::vfprintf(log->file, format, args);
    std::fflush(log->file);
  }
  log->lineCount += CountNewlines(format);
}

void LogPrint(LogObject* log, const char* format, ...) {
  va_list args;
  va_start(args, format);
  LogPrintV(log, format, args);
  va_end(args);
}

void LogWriteBytes(LogObject* log, const char* bytes, size_t count) {
  if (!IsLog(log)) return;
  if (log->writesFile && count) {
    std::fwrite(bytes, 1, count, log->file);
    std::fflush(log->file);
  }
}

void LogClose(LogObject* log) {
  if (!IsLog(log)) return;
  if (log->writesFile) std::fclose(log->file);
  log->tag = nullptr;
  delete log;
}

uint32_t LogLineCount(const LogObject* log) { return IsLog(log) ? log->lineCount : 0; }

void LogMessage(const char* format, ...) {
  LogObject* log = RunLog();
  if (!log) return;
  va_list args;
  va_start(args, format);
  LogPrintV(log, format, args);
  va_end(args);
}

void LogMessageBytes(const char* bytes, size_t count) {
  if (LogObject* log = RunLog()) LogWriteBytes(log, bytes, count);
}

void CloseRunLog() {
  if (gRunLogState != RunLogState::Open) return;  // a failed log stays failed
  LogClose(gRunLog);
  gRunLog = nullptr;
  gRunLogState = RunLogState::NotOpen;
}

}  // namespace ruk
