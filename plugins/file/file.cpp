// The File plug-in: text files read and written line by line, and the
// host's current directory.
//
// A file handle is a block from the host's memory holding the stream, so it
// fits a program word; every function looks the handle up among the streams
// this library opened and still holds, and a forged, closed or foreign
// handle takes the path of a null handle.
//
// Files are read as text files are on the desktop: a CR LF pair reads as a
// single line feed. Written bytes go to the file as they are.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "ruk_plugin_support.h"

using ruk::plugin::Host;
using ruk::plugin::ReadString;

namespace {

// The event raised when a file cannot be opened; negative, so a program
// without a handler for it only sees the 0 handle.
constexpr int32_t kCannotOpenEvent = static_cast<int32_t>(0x80000000u);

const char kFileStreamTag[] = "hFileStream";

struct FileStream {
  const char* tag;
  std::FILE* stream;
};

ruk::plugin::HandleRegistry g_files;

// Streams a script left open are closed (and so written out) when the
// library is unloaded or the process ends. Declared after the registry, so
// it runs while the registry still exists. The blocks themselves are not
// returned: at the end of the process the host may be gone already.
struct CloseStreamsAtUnload {
  ~CloseStreamsAtUnload() {
    g_files.ForEach([](void* object) {
      auto* file = static_cast<FileStream*>(object);
      if (file->stream != nullptr) std::fclose(file->stream);
      file->stream = nullptr;
    });
  }
} g_closeStreamsAtUnload;

FileStream* FindFile(RukWord handle) {
  FileStream* file = g_files.Find<FileStream>(handle, kFileStreamTag);
  return file != nullptr && file->stream != nullptr ? file : nullptr;
}

enum class OpenMode { kRead, kCreate, kAppend };

// Opening a FIFO for reading without blocking succeeds even when nobody
// writes to it, and reading it would then wait for a writer or meet its end
// at once. A non-blocking read of one byte tells: 0 means no writer (the
// open fails, as for a writer without a reader), EAGAIN a writer with no
// data yet; a byte that arrived is kept in `firstByte` for the stream.
bool FifoHasWriter(int fd, int* firstByte) {
  unsigned char byte;
  ssize_t n;
  do {
    n = read(fd, &byte, 1);
  } while (n < 0 && errno == EINTR);
  if (n == 1) {
    *firstByte = byte;
    return true;
  }
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// A relative name resolves against the host's current directory, not the
// process's: when SetCurrentDir named a directory that does not exist, the
// host reports that directory and opening a file in it must fail rather
// than land in the previous one.
std::string ResolvePath(const char* name) {
  if (name[0] == '/') return name;
  const char* dir = Host().GetCurDir();
  std::string path = dir != nullptr ? dir : "";
  if (!path.empty() && path.back() != '/') path += '/';
  return path + name;
}

// Opens `path` like the C library's fopen with "r", "w" or "a", but never
// blocks on a FIFO without a partner and refuses directories, which the
// desktop cannot open as files either. Null on failure.
std::FILE* OpenStream(const char* path, OpenMode mode) {
  int flags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  const char* streamMode = "r";
  switch (mode) {
    case OpenMode::kRead:
      flags |= O_RDONLY;
      break;
    case OpenMode::kCreate:
      flags |= O_WRONLY | O_CREAT | O_TRUNC;
      streamMode = "w";
      break;
    case OpenMode::kAppend:
      flags |= O_WRONLY | O_CREAT | O_APPEND;
      streamMode = "a";
      break;
  }
  int fd;
  do {
    fd = open(path, flags, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return nullptr;
  struct stat st {};
  if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    close(fd);
    return nullptr;
  }
  int firstByte = EOF;
  if (mode == OpenMode::kRead && S_ISFIFO(st.st_mode) && !FifoHasWriter(fd, &firstByte)) {
    close(fd);
    return nullptr;
  }
  // Reads and writes block as usual from here on.
  const int status = fcntl(fd, F_GETFL);
  if (status >= 0) fcntl(fd, F_SETFL, status & ~O_NONBLOCK);
  std::FILE* stream = fdopen(fd, streamMode);
  if (stream == nullptr) {
    close(fd);
    return nullptr;
  }
  if (firstByte != EOF) ungetc(firstByte, stream);
  return stream;
}

// Open, Create and AppendOpen: the name's bytes (up to a zero byte) are the
// path; a relative path resolves against the current directory, which the
// host keeps in step with its own.
RukWord OpenFile(const RukWord* args, OpenMode mode) {
  const RukString name = args[0];
  if (name == 0) {
    ruk::plugin::RaiseMissingArgument();
    return 0;
  }
  std::FILE* stream = nullptr;
  try {
    stream = OpenStream(ResolvePath(ReadString(name).data).c_str(), mode);
  } catch (const std::bad_alloc&) {
    ruk::plugin::RaiseNoMemory();
    return 0;
  }
  if (stream == nullptr) {
    ruk::plugin::RaiseEvent(kCannotOpenEvent, 0);
    return 0;
  }
  FileStream* file = g_files.New<FileStream>(kFileStreamTag);
  if (file == nullptr) {  // (2, 0) is raised already
    std::fclose(stream);
    return 0;
  }
  file->stream = stream;
  return ruk::plugin::HandleOf(file);
}

// Reads the next character as a text-mode read does: CR LF becomes LF.
int ReadTextChar(std::FILE* stream) {
  const int c = getc_unlocked(stream);
  if (c != '\r') return c;
  const int next = getc_unlocked(stream);
  if (next == '\n') return '\n';
  if (next != EOF) ungetc(next, stream);
  return c;
}

// Appends one piece of a line; false (and (2, 0) raised) when the host is
// out of memory.
bool AppendPiece(RukString line, const char* bytes, uint32_t count) {
  if (count == 0) return true;
  if ((Host().StrAppend(line, bytes, count) & 1u) != 0) {
    ruk::plugin::RaiseNoMemory();
    return false;
  }
  return true;
}

// Reads one line of any length into `line`, its line feed included.
bool ReadLine(std::FILE* stream, RukString line) {
  char piece[4096];
  uint32_t count = 0;
  bool ok = true;
  flockfile(stream);
  for (;;) {
    const int c = ReadTextChar(stream);
    if (c == EOF) break;
    piece[count++] = static_cast<char>(c);
    if (c == '\n') break;
    if (count == sizeof piece) {
      ok = AppendPiece(line, piece, count);
      count = 0;
      if (!ok) break;
    }
  }
  funlockfile(stream);
  return ok && AppendPiece(line, piece, count);
}

}  // namespace

RUK_PLUGIN_SETUP()

// Flushes and closes every stream the program left open; every file handle
// dies.
RUK_EXPORT void TearDown(void) {
  g_files.ReleaseAll([](void* object) {
    auto* file = static_cast<FileStream*>(object);
    if (file->stream != nullptr) std::fclose(file->stream);
    file->stream = nullptr;
  });
}

// Open (name) → a handle of the file opened for reading, or 0.
RUK_EXPORT RukWord Open(RukWord* args) { return OpenFile(args, OpenMode::kRead); }

// Create (name) → a handle of the file created or emptied for writing, or 0.
RUK_EXPORT RukWord Create(RukWord* args) { return OpenFile(args, OpenMode::kCreate); }

// AppendOpen (name) → a handle of the file opened (or created) for writing
// at its end, or 0.
RUK_EXPORT RukWord AppendOpen(RukWord* args) { return OpenFile(args, OpenMode::kAppend); }

// Close (file): closes the stream, which writes out what is buffered.
RUK_EXPORT RukWord Close(RukWord* args) {
  FileStream* file = FindFile(args[0]);
  if (file == nullptr) return 0;
  std::fclose(file->stream);
  file->stream = nullptr;
  g_files.Release(file);
  return 0;
}

// Puts (file, text): writes the text's bytes up to its first zero byte;
// nothing is added. Write errors are not reported.
RUK_EXPORT RukWord Puts(RukWord* args) {
  FileStream* file = FindFile(args[0]);
  if (file == nullptr || args[1] == 0) return 0;
  const char* text = ReadString(args[1]).data;
  const std::size_t length = std::strlen(text);
  if (length > 0) std::fwrite(text, 1, length, file->stream);
  return 0;
}

// Gets (file) → a new string: the next line with its line feed, the last
// line without one when the file does not end with one, the empty string at
// the end of the file.
RUK_EXPORT RukWord Gets(RukWord* args) {
  FileStream* file = FindFile(args[0]);
  if (file == nullptr) return 0;
  const RukString line = ruk::plugin::NewString();
  if (line == 0) return 0;
  if (!ReadLine(file->stream, line)) {
    ruk::plugin::DeleteString(line);
    return 0;
  }
  return line;
}

// IsEnd (file) → 1 once a read has met the end of the file; 1 for no file.
// A stream whose reads fail (a file opened for writing) is at its end too,
// so a read loop over it ends instead of spinning forever.
RUK_EXPORT RukWord IsEnd(RukWord* args) {
  FileStream* file = FindFile(args[0]);
  if (file == nullptr) return 1;
  return std::feof(file->stream) != 0 || std::ferror(file->stream) != 0 ? 1 : 0;
}

// GetCurrentDir () → a new string: the host's current directory.
RUK_EXPORT RukWord GetCurrentDir(RukWord*) {
  const char* dir = Host().GetCurDir();
  if (dir == nullptr) dir = "";
  return ruk::plugin::NewResultString(dir, static_cast<uint32_t>(std::strlen(dir)));
}

// SetCurrentDir (path): the host resolves and stores the new directory.
RUK_EXPORT RukWord SetCurrentDir(RukWord* args) {
  if (args[0] == 0) return 0;
  Host().SetCurDir(ReadString(args[0]).data);
  return 0;
}
