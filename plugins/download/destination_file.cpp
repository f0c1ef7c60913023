#include "destination_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "ruk_download.h"

namespace ruk::download {
namespace {

std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// A name in the destination's directory that nobody uses yet, for the
// moment between linking the body and renaming it over the destination.
std::string SiblingName(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  return dir + "." + base + ".rukdl-XXXXXX";
}

}  // namespace

int32_t DestinationFile::Open(const std::string& path, bool replace) {
  Discard();
  path_ = path;
  directory_ = DirectoryOf(path);
  replace_ = replace;
  if (path.empty() || path.back() == '/') return RUK_DL_CANNOT_WRITE;
  struct stat st;
  if (lstat(path.c_str(), &st) == 0) {
    if (!replace) return RUK_DL_FILE_EXISTS;
    if (S_ISDIR(st.st_mode)) return RUK_DL_CANNOT_WRITE;
  }
  const int32_t result = OpenUnnamed();
  return result == RUK_DL_OK ? result : OpenNamed();
}

// O_TMPFILE: the body has no name at all until Publish links it, so even
// a process killed mid-download leaves nothing.
int32_t DestinationFile::OpenUnnamed() {
  if (access("/proc/self/fd", X_OK) != 0) return RUK_DL_CANNOT_WRITE;
  fd_ = open(directory_.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
  return fd_ >= 0 ? RUK_DL_OK : RUK_DL_CANNOT_WRITE;
}

// File systems without unnamed files: a hidden sibling that Discard removes.
int32_t DestinationFile::OpenNamed() {
  std::string name = SiblingName(path_);
  fd_ = mkostemp(name.data(), O_CLOEXEC);
  if (fd_ < 0) return RUK_DL_CANNOT_WRITE;
  fchmod(fd_, 0644);
  tempName_ = name;
  return RUK_DL_OK;
}

bool DestinationFile::Write(const char* bytes, size_t count) {
  if (fd_ < 0) return false;
  while (count > 0) {
    const ssize_t n = write(fd_, bytes, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes += n;
    count -= static_cast<size_t>(n);
  }
  return true;
}

int32_t DestinationFile::Publish() {
  if (fd_ < 0) return RUK_DL_CANNOT_WRITE;
  if (fsync(fd_) != 0) {
    Discard();
    return RUK_DL_CANNOT_WRITE;
  }
  const int32_t result = tempName_.empty() ? PublishUnnamed() : PublishNamed();
  Discard();
  return result;
}

// Links the unnamed body under `name`; link never replaces a file.
int32_t DestinationFile::LinkUnder(const std::string& name) {
  char self[64];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd_);
  if (linkat(AT_FDCWD, self, AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return RUK_DL_OK;
  return errno == EEXIST ? RUK_DL_FILE_EXISTS : RUK_DL_CANNOT_WRITE;
}

int32_t DestinationFile::PublishUnnamed() {
  if (!replace_) return LinkUnder(path_);
  // Replacing: link under a fresh hidden name, then rename over the
  // destination, which swaps the files in one step.
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string name = SiblingName(path_);
    const int probe = mkstemp(name.data());  // reserves a fresh name
    if (probe < 0) return RUK_DL_CANNOT_WRITE;
    close(probe);
    unlink(name.c_str());
    const int32_t linked = LinkUnder(name);
    if (linked == RUK_DL_FILE_EXISTS) continue;  // taken in between
    if (linked != RUK_DL_OK) return linked;
    if (rename(name.c_str(), path_.c_str()) == 0) return RUK_DL_OK;
    unlink(name.c_str());
    return RUK_DL_CANNOT_WRITE;
  }
  return RUK_DL_CANNOT_WRITE;
}

int32_t DestinationFile::PublishNamed() {
  if (replace_) {
    if (rename(tempName_.c_str(), path_.c_str()) != 0) return RUK_DL_CANNOT_WRITE;
    tempName_.clear();
    return RUK_DL_OK;
  }
  if (link(tempName_.c_str(), path_.c_str()) == 0) return RUK_DL_OK;
  return errno == EEXIST ? RUK_DL_FILE_EXISTS : RUK_DL_CANNOT_WRITE;
}

void DestinationFile::Discard() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  if (!tempName_.empty()) unlink(tempName_.c_str());
  tempName_.clear();
}

}  // namespace ruk::download
