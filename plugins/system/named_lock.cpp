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

// Opens and locks the file without waiting; -1 when another process holds
// it or it cannot be opened.
int LockFile(const std::string& fileName) {
  const int dirFd = OpenLockDirectory();
  if (dirFd < 0) return -1;
  const int fd =
      openat(dirFd, fileName.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
  close(dirFd);
  if (fd < 0) return -1;
  int rc;
  do {
    rc = flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    close(fd);
    return -1;
  }
  return fd;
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
  // Closing the only descriptor of the open file releases the lock; the
  // file itself stays, since removing it could race with another process
  // that has just opened it.
  close(lock->fd);
  delete lock;
}

void ReleaseAllNamedLocks() {
  if (g_held == nullptr) return;
  for (auto& [name, lock] : *g_held) {
    close(lock->fd);
    delete lock;
  }
  delete g_held;
  g_held = nullptr;
}

}  // namespace ruk::system
