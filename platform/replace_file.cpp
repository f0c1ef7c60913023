/*
 * Replaces a file's contents in three steps that share one PendingFile: begin picks where the
 * bytes go, write puts them there, and commit renames the result over the target. The viaTemporary
 * flag says whether a temporary file still has to be renamed or removed. WritePendingFile commits
 * or abandons by itself, so its caller has no further step to take.
 */
#include "replace_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace ruk::platform {

namespace {

// "out.bin" gives ".", "/out.bin" gives "/" and "a/out.bin" gives "a". The temporary file goes
// there because rename cannot cross file systems.
std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// A missing target yields false and so takes the temporary-file route; stat follows symlinks, so a
// link to a device counts as the device.
bool IsExistingNonRegular(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
}

// The mode a newly created file gets: 0666 less the process's umask.
mode_t CreationMode() {
  // umask can only be read by setting it, so the old mask is put back at once. A mask of 022 gives
  // mode 0644.
  const mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

// Reads errno, so call it before a close or unlink can overwrite the cause.
std::string Reason(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

bool WriteAll(int fd, const void* bytes, size_t count) {
  const char* p = static_cast<const char*>(bytes);
  while (count > 0) {
    const ssize_t n = write(fd, p, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    count -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

bool BeginReplace(const std::string& target, PendingFile* pending, std::string* error) {
  pending->target = target;
  if (IsExistingNonRegular(target)) {
    pending->writePath = target;
    pending->viaTemporary = false;
    return true;
  }
  std::string pattern = DirectoryOf(target) + "/.ruk-tmp-XXXXXX";
  // mkstemp writes the chosen name over the X's, so afterwards pattern holds the real path.
  const int fd = mkstemp(pattern.data());
  if (fd < 0) {
    if (error) *error = Reason("cannot create a temporary file");
    return false;
  }
  // mkstemp creates the file with mode 0600, which would otherwise stay with the target after the
  // rename.
  fchmod(fd, CreationMode());
  close(fd);
  pending->writePath = pattern;
  pending->viaTemporary = true;
  return true;
}

bool CommitReplace(PendingFile* pending, std::string* error) {
  if (!pending->viaTemporary) return true;
  if (rename(pending->writePath.c_str(), pending->target.c_str()) != 0) {
    if (error) *error = Reason("cannot rename the temporary file");
    AbandonReplace(pending);
    return false;
  }
  // The temporary name is gone now; with the flag cleared, a later AbandonReplace removes nothing.
  pending->viaTemporary = false;
  return true;
}

void AbandonReplace(PendingFile* pending) {
  if (pending->viaTemporary) unlink(pending->writePath.c_str());
  pending->viaTemporary = false;
}

bool WritePendingFile(PendingFile* pending, const void* bytes, size_t count, std::string* error) {
  PendingFile& p = *pending;
  int flags = O_WRONLY | O_CLOEXEC | O_NOCTTY;
  // There is no O_CREAT on either route: the path must still exist. O_NOFOLLOW refuses a symlink
  // found at the temporary name.
  flags |= p.viaTemporary ? O_TRUNC | O_NOFOLLOW : O_NONBLOCK;
  int fd;
  do {
    fd = open(p.writePath.c_str(), flags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (error) *error = Reason("cannot open");
    AbandonReplace(pending);
    return false;
  }
  bool ok = WriteAll(fd, bytes, count);
  if (!ok && error) *error = Reason("cannot write");
  // Data must be on the disk before the rename makes it the file.
  if (ok && p.viaTemporary && fsync(fd) != 0) {
    ok = false;
    if (error) *error = Reason("cannot write");
  }
  // close can report a write error that came late, so it counts as a failure; an earlier error
  // keeps its own text.
  if (close(fd) != 0 && ok) {
    ok = false;
    if (error) *error = Reason("cannot close");
  }
  if (!ok) {
    AbandonReplace(pending);
    return false;
  }
  return CommitReplace(pending, error);
}

bool ReplaceFileContents(const std::string& target, const void* bytes, size_t count, std::string* error) {
  PendingFile pending;
  if (!BeginReplace(target, &pending, error)) return false;
  return WritePendingFile(&pending, bytes, count, error);
}

}  // namespace ruk::platform
