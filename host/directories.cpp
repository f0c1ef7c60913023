// The current directory and the plug-in directory. Paths use "/", the root
// is "/". The process's working directory follows every change of the
// current directory, so relative names opened by plug-ins resolve against it.
#include <unistd.h>

#include <cstring>

#include "host/host.h"
#include "platform.h"

namespace ruk {
namespace {

constexpr size_t kPathBuffer = platform::kPathBufferSize;

char gCurDir[kPathBuffer] = "/";
char gPlugInDir[kPathBuffer];

void FollowWithProcess() {
  if (chdir(gCurDir) != 0) {
    // The text stays the host's current directory; files are then opened
    // relative to the last directory that existed.
  }
}

// Removes the last directory name with its slash; the root stays.
void StripLastName(char* dir) {
  size_t n = std::strlen(dir);
  if (n > 1 && dir[n - 1] == '/') dir[--n] = '\0';
  char* slash = std::strrchr(dir, '/');
  if (slash) slash[1] = '\0';
  else std::strcpy(dir, "/");
}

void EndWithSlash(char* dir, size_t limit) {
  size_t n = std::strlen(dir);
  if ((n == 0 || dir[n - 1] != '/') && n < limit) {
    dir[n] = '/';
    dir[n + 1] = '\0';
  }
}

}  // namespace

void SetCurDir(const char* path) {
  if (!path) return;
  size_t length = std::strlen(path);
  if (length >= kPathBuffer) return;
  if (path[0] == '/') {
    std::memcpy(gCurDir, path, length + 1);  // absolute: taken as it is
    FollowWithProcess();
    return;
  }
  const char* rest = path;
  bool stripped = false;
  while (rest[0] == '.' && rest[1] == '.') {
    rest += 2;
    if (*rest == '/') ++rest;
    StripLastName(gCurDir);
    stripped = true;
  }
  if (stripped) {
    EndWithSlash(gCurDir, kPathBuffer - 1);
    if (std::strlen(gCurDir) + std::strlen(rest) >= kPathBuffer) {
      FollowWithProcess();  // stays at the parent
      return;
    }
  }
  size_t have = std::strlen(gCurDir), add = std::strlen(rest);
  if (have + add >= kPathBuffer) {
    FollowWithProcess();
    return;
  }
  std::memcpy(gCurDir + have, rest, add + 1);
  EndWithSlash(gCurDir, kPathBuffer - 1);  // only when shorter than 259
  FollowWithProcess();
}

char* GetCurDir() { return gCurDir; }

char* GetPlugInDir() {
  ssize_t n = readlink("/proc/self/exe", gPlugInDir, kPathBuffer - 1);
  if (n < 0) n = 0;
  gPlugInDir[n] = '\0';
  char* slash = std::strrchr(gPlugInDir, '/');
  if (!slash) return gPlugInDir;
  static const char kSuffix[] = "/PlugIn/";
  if (static_cast<size_t>(slash - gPlugInDir) + sizeof kSuffix <= kPathBuffer)
    std::memcpy(slash, kSuffix, sizeof kSuffix);
  else
    slash[1] = '\0';
  return gPlugInDir;
}

}  // namespace ruk
