// Log objects and the run's log "Log.txt".
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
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
  bool writeFailed;  // a write, flush or the close failed: the file is incomplete
  // The length of the file the log was opened over while its old bytes past
  // what the log wrote are still there; 0 once they are cut off.
  off_t oldLength;
};

namespace {

enum class RunLogState { NotOpen, Open, Failed };
RunLogState gRunLogState = RunLogState::NotOpen;
LogObject* gRunLog = nullptr;
// Where everything written to the run's log is copied as it is written
// (null: nowhere). Set from the command line or the environment.
std::FILE* gRunLogCopy = nullptr;

// Log objects come from the host and the compiler, never from a script:
// null means "no log", anything else must be a live log object.
bool IsLog(const LogObject* log) {
  if (!log) return false;
  assert(log->tag == kLogTag && "not a live log object");
  return true;
}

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
      // Said once; the run goes on without its log.
      std::fprintf(stderr, "rukrun: cannot use '%sLog.txt' (%s); running without the log\n", GetCurDir(),
                   r == 5 ? "out of memory or path too long" : "not a regular file we may write");
      gRunLogState = RunLogState::Failed;
    } else {
      gRunLog = reinterpret_cast<LogObject*>(r);
      gRunLogState = RunLogState::Open;
    }
  }
  return gRunLogState == RunLogState::Open ? gRunLog : nullptr;
}

// Creates the file or opens it for writing from its start, but never
// through a symlink (an unpacked archive could aim Log.txt at a user's file)
// and never blocking on a FIFO or writing into a device: only a regular
// file becomes a log. The old bytes are not cut off here but at the first
// flush (CutOldTail): on ext4, a file emptied and written again is written
// back to disk at its close, which cost a tenth of a millisecond per run.
std::FILE* OpenLogFile(const char* path, off_t* oldLength) {
  int fd;
  do {
    fd = open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return nullptr;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return nullptr;
  }
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  std::FILE* file = fdopen(fd, "w");
  if (!file) {
    close(fd);
    return nullptr;
  }
  *oldLength = st.st_size;
  return file;
}

// Cuts the old file's bytes past what the log wrote, once: after it the
// file holds exactly the log's text, as it does after every later flush.
bool CutOldTail(LogObject* log) {
  if (log->oldLength == 0) return true;
  const off_t written = ftello(log->file);
  if (written < 0) return false;
  if (written < log->oldLength && ftruncate(fileno(log->file), written) != 0) return false;
  log->oldLength = 0;
  return true;
}

// Every write is flushed at once, so a run that dies leaves its log whole.
bool FlushLog(LogObject* log) { return std::fflush(log->file) == 0 && CutOldTail(log); }

}  // namespace

uintptr_t LogCreate(const char* name, int writesFile) {
  LogObject* log = new (std::nothrow) LogObject;
  if (!log) return 5;
  log->file = nullptr;
  log->writeFailed = false;
  log->oldLength = 0;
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
    log->file = OpenLogFile(path, &log->oldLength);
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
    if (std::vfprintf(log->file, format, args) < 0 || !FlushLog(log)) log->writeFailed = true;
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
    if (std::fwrite(bytes, 1, count, log->file) != count || !FlushLog(log)) log->writeFailed = true;
  }
}

bool LogClose(LogObject* log) {
  if (!IsLog(log)) return false;
  bool ok = !log->writeFailed;
  if (log->writesFile && !CutOldTail(log)) ok = false;  // a log closed unwritten ends empty
  if (log->writesFile && std::fclose(log->file) != 0) ok = false;
  log->tag = nullptr;
  delete log;
  return ok;
}

uint32_t LogLineCount(const LogObject* log) { return IsLog(log) ? log->lineCount : 0; }

void SetRunLogCopy(std::FILE* stream) { gRunLogCopy = stream; }

void LogMessage(const char* format, ...) {
  va_list args;
  va_start(args, format);
  if (gRunLogCopy) {
    va_list copy;
    va_copy(copy, args);
    std::vfprintf(gRunLogCopy, format, copy);
    std::fflush(gRunLogCopy);
    va_end(copy);
  }
  if (LogObject* log = RunLog()) LogPrintV(log, format, args);
  va_end(args);
}

void LogMessageBytes(const char* bytes, size_t count) {
  if (gRunLogCopy && count) {
    std::fwrite(bytes, 1, count, gRunLogCopy);
    std::fflush(gRunLogCopy);
  }
  if (LogObject* log = RunLog()) LogWriteBytes(log, bytes, count);
}

void CloseRunLog() {
  if (gRunLogState != RunLogState::Open) return;  // a failed log stays failed
  LogClose(gRunLog);
  gRunLog = nullptr;
  gRunLogState = RunLogState::NotOpen;
}

}  // namespace ruk
