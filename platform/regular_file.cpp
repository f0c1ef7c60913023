/*
 * Reads files through a descriptor that is checked after it is opened, so the file that was judged
 * is also the file that is read. OpenRegularFile does the checks and hands back the descriptor,
 * and ReadRegularFile builds on it to fill a string through ReadFully. The size limit is applied
 * twice, to the size fstat reports and again to the bytes that arrive.
 */
#include "regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>

namespace ruk::platform {

const char* RegularFileStatusText(RegularFileStatus status) {
  switch (status) {
    case RegularFileStatus::kOk:
      return "ok";
    case RegularFileStatus::kCannotOpen:
      return "cannot open";
    case RegularFileStatus::kNotRegular:
      return "not a regular file";
    case RegularFileStatus::kTooLarge:
      return "file too large";
    case RegularFileStatus::kReadFailed:
      return "read failed";
  }
  // Reached only by a value that is none of the enumerators.
  return "cannot open";
}

int OpenRegularFile(const char* path, uint64_t sizeLimit, uint64_t* size, RegularFileStatus* status) {
  *status = RegularFileStatus::kCannotOpen;
  // The status is preset to a failure, so the early returns below need to set nothing.
  if (size) *size = 0;
  if (path == nullptr) return -1;
  int fd;
  do {
    fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    close(fd);
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    close(fd);
    *status = RegularFileStatus::kNotRegular;
    return -1;
  }
  // The limit is inclusive: with a limit of 100, a file of 100 bytes passes and one of 101 is
  // refused.
  if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > sizeLimit) {
    close(fd);
    *status = RegularFileStatus::kTooLarge;
    return -1;
  }
  // A regular file never blocks; clearing the flag keeps later readers
  // (stdio streams) from seeing EAGAIN on any file system that would.
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  if (size) *size = static_cast<uint64_t>(st.st_size);
  *status = RegularFileStatus::kOk;
  return fd;
}

int64_t ReadFully(int fd, void* buffer, uint64_t count) {
  uint64_t done = 0;
  auto* bytes = static_cast<char*>(buffer);
  while (done < count) {
    // One read may give less than was asked: for a count of 10 it can return 4, and the next round
    // asks for 6 at offset 4.
    ssize_t n = read(fd, bytes + done, count - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<uint64_t>(n);
  }
  return static_cast<int64_t>(done);
}

RegularFileStatus ReadRegularFile(const char* path, uint64_t sizeLimit, std::string* out) {
  RegularFileStatus status;
  uint64_t size = 0;
  const int fd = OpenRegularFile(path, sizeLimit, &size, &status);
  if (fd < 0) return status;
  status = RegularFileStatus::kOk;
  try {
    out->clear();
    // The size fstat gave is a hint: a file that grows meanwhile is still
    // read only up to the limit.
    out->resize(static_cast<size_t>(size));
    int64_t got = ReadFully(fd, out->data(), size);
    if (got < 0) {
      status = RegularFileStatus::kReadFailed;
    } else {
      // Cuts off the zero bytes left by resize when the file turned out shorter than fstat said.
      out->resize(static_cast<size_t>(got));
      char extra[4096];
      for (;;) {
        int64_t n = ReadFully(fd, extra, sizeof extra);
        if (n < 0) {
          status = RegularFileStatus::kReadFailed;
          break;
        }
        if (n == 0) break;
        // With 10 bytes held and a limit of 12, an extra piece of 3 bytes gives 13 and ends the
        // read as too large.
        if (out->size() + static_cast<uint64_t>(n) > sizeLimit) {
          status = RegularFileStatus::kTooLarge;
          break;
        }
        out->append(extra, static_cast<size_t>(n));
        // ReadFully comes back short only at the end of the file, so another round would find
        // nothing.
        if (static_cast<size_t>(n) < sizeof extra) break;
      }
    }
  } catch (const std::bad_alloc&) {
    status = RegularFileStatus::kReadFailed;
  }
  close(fd);
  // A failed read leaves the caller an empty string, not part of a file.
  if (status != RegularFileStatus::kOk) out->clear();
  return status;
}

}  // namespace ruk::platform
