#include "named_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <new>

namespace ruk::system {

struct NamedLock {
  std::string fileName;
  int fd = -1;
  unsigned uses = 0;
  // The process that acquired it: a forked child inherits the table but not
  // the lock, so the child never shares the parent's locks.
  pid_t owner = 0;
};

namespace {

// Names whose escaped form would be longer than this are hashed instead, so
// every lock file name stays far below the file system's name limit.
constexpr std::size_t kMaxEscapedLength = 160;

// Locks held by this process, by lock file name.
std::map<std::string, NamedLock*>* g_held = nullptr;

bool IsSafeByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// 64-bit FNV-1a with a chosen start value; two of them make a 128-bit name.
uint64_t Fnv1a(std::string_view bytes, uint64_t basis) {
  uint64_t h = basis;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

// A directory we can trust: a real directory (not a link), owned by us,
// writable by nobody else.
bool IsPrivateDirectory(int dirFd) {
  struct stat st {};
  if (fstat(dirFd, &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 022) == 0;
}

bool IsUsableBase(const char* base) {
  if (base == nullptr || base[0] != '/') return false;
  struct stat st {};
  return stat(base, &st) == 0 && S_ISDIR(st.st_mode);
}

std::string LockDirectoryPath() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (IsUsableBase(runtime)) {
    std::string dir = runtime;
    if (dir.back() != '/') dir += '/';
    return dir + "ruk-mutex";
  }
  // Formatted by hand rather than with std::to_string, whose tables would
  // keep the library from being unloaded.
  char dir[48];
  std::snprintf(dir, sizeof dir, "/tmp/ruk-mutex-%lu", static_cast<unsigned long>(geteuid()));
  return dir;
}

// Opens the lock directory, creating it when missing. -1 when it is not
// private to us.
int OpenLockDirectory() {
  const std::string dir = LockDirectoryPath();
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return -1;
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  if (!IsPrivateDirectory(fd)) {
    close(fd);
    return -1;
  }
  return fd;
}

NamedLock* FindHeld(const std::string& fileName) {
  if (g_held == nullptr) return nullptr;
  auto it = g_held->find(fileName);
  if (it == g_held->end() || it->second->owner != getpid()) return nullptr;
  return it->second;
}

// True when `fd` is still the file the directory holds under `fileName`:
// a holder that released the name may have removed the file after we
// opened it, and a lock on a removed file guards nothing.
bool IsCurrentFile(int dirFd, const std::string& fileName, int fd) {
  struct stat held {}, named {};
  if (fstat(fd, &held) != 0) return false;
  if (fstatat(dirFd, fileName.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

// Opens and locks the file without waiting; -1 when another process holds
// it or it cannot be opened. A file removed by its last holder between our
// open and our lock is opened afresh (a few times at most).
int LockFile(const std::string& fileName) {
  const int dirFd = OpenLockDirectory();
  if (dirFd < 0) return -1;
  int result = -1;
  for (int attempt = 0; attempt < 8 && result < 0; ++attempt) {
    const int fd =
        openat(dirFd, fileName.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd < 0) break;
    int rc;
    do {
      rc = flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {  // held by another process
      close(fd);
      break;
    }
    if (IsCurrentFile(dirFd, fileName, fd)) {
      result = fd;
    } else {
      close(fd);
    }
  }
  close(dirFd);
  return result;
}

// Removes the lock file while the lock is still held, then releases it, so
// no file stays behind and nobody can lock a file that is about to go: a
// process that opened it meanwhile finds it removed and opens a new one.
// Only the process that acquired the lock removes the file.
void UnlockAndRemove(NamedLock* lock) {
  if (lock->owner == getpid()) {
    const int dirFd = OpenLockDirectory();
    if (dirFd >= 0) {
      if (IsCurrentFile(dirFd, lock->fileName, lock->fd)) unlinkat(dirFd, lock->fileName.c_str(), 0);
      close(dirFd);
    }
  }
  close(lock->fd);
}

}  // namespace

std::string LockFileName(std::string_view name) {
  std::string out = "m-";
  for (unsigned char c : name) {
    if (IsSafeByte(c)) {
      out += static_cast<char>(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
    if (out.size() > kMaxEscapedLength) {
      char hashed[40];
      std::snprintf(hashed, sizeof hashed, "h-%016llx%016llx",
                    static_cast<unsigned long long>(Fnv1a(name, 0xcbf29ce484222325ull)),
                    static_cast<unsigned long long>(Fnv1a(name, 0x84222325cbf29ce4ull)));
      return hashed;
    }
  }
  return out;
}

std::string LockDirectory() {
  const int fd = OpenLockDirectory();
  if (fd < 0) return "";
  close(fd);
  return LockDirectoryPath();
}

NamedLock* AcquireNamedLock(std::string_view name) {
  try {
    std::string fileName = LockFileName(name);
    if (NamedLock* held = FindHeld(fileName)) {
      ++held->uses;
      return held;
    }
    if (g_held == nullptr) g_held = new std::map<std::string, NamedLock*>();
    const int fd = LockFile(fileName);
    if (fd < 0) return nullptr;
    auto* lock = new (std::nothrow) NamedLock();
    if (lock == nullptr) {
      close(fd);
      return nullptr;
    }
    lock->fileName = fileName;
    lock->fd = fd;
    lock->uses = 1;
    lock->owner = getpid();
    try {
      (*g_held)[fileName] = lock;
    } catch (...) {
      close(fd);
      delete lock;
      return nullptr;
    }
    return lock;
  } catch (...) {
    return nullptr;
  }
}

void ReleaseNamedLock(NamedLock* lock) {
  if (lock == nullptr || lock->uses == 0) return;
  if (--lock->uses > 0) return;
  if (g_held != nullptr) {
    auto it = g_held->find(lock->fileName);
    if (it != g_held->end() && it->second == lock) g_held->erase(it);
  }
  UnlockAndRemove(lock);
  delete lock;
}

void ReleaseAllNamedLocks() {
  if (g_held == nullptr) return;
  for (auto& [name, lock] : *g_held) {
    UnlockAndRemove(lock);
    delete lock;
  }
  delete g_held;
  g_held = nullptr;
}

}  // namespace ruk::system
