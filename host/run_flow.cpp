// RunFlow: picks the file, makes its directory the current directory,
// compiles a project or loads a compiled file, runs it and returns the
// process exit code.
#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "host/host.h"
#include "platform.h"
#include "vm/format.h"
#include "vm/vm.h"

namespace ruk {
namespace {

constexpr size_t kPathBuffer = platform::kPathBufferSize;

// The file dialog comes with the window work; until then, and whenever no
// dialog can be shown, choosing a file is the same as cancelling it.
bool ChooseFile(std::string* /*chosen*/) {
  std::fprintf(stderr, "rukrun: no file given; usage: rukrun FILE.RUK | PROJECT.IN (rukrun --help)\n");
  return false;
}

// The name made absolute against the process's working directory, so that
// a bare name runs in the directory it was started from. Empty when it does
// not fit the 260-byte path buffer.
std::string AbsolutePath(const std::string& name) {
  std::string path = name;
  if (path.empty() || path[0] != '/') {
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd)) return "";
    std::string dir = cwd;
    if (dir.empty() || dir.back() != '/') dir += '/';
    path = dir + name;
  }
  return path.size() < kPathBuffer ? path : "";
}

std::string DirectoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "/" : path.substr(0, slash + 1);
}

bool IsProjectName(const std::string& name) {
  return name.size() > 4 && strcasecmp(name.c_str() + name.size() - 3, ".in") == 0;
}

// Loader results become a message and the exit code.
int ReportLoadFailure(int result, const std::string& path) {
  switch (result) {
    case kLoadNoMemory:
      LogMessage("ERROR: not enough memory.\n");
      return -2;
    case kLoadCannotOpen:
      LogMessage("ERROR: file '%s' not found.\n", path.c_str());
      return -3;
    case kLoadBadFormat:
      LogMessage("ERROR: file '%s' is not RUK file.\n", path.c_str());
      return -4;
    default:
      LogMessage("ERROR: system error.\n");
      return -999;
  }
}

void RunLoadedProgram(void* instance) {
  PrepareStringList();
  RunProgram(instance);
  ReleaseProgram();
  ReleaseAllStrings();
}

}  // namespace

int RunFlow(void* instance, const char* commandLine) {
  std::string name = commandLine ? commandLine : "";
  if (name.empty() && !ChooseFile(&name)) return 1;

  std::string path = AbsolutePath(name);
  SetCurDir(DirectoryOf(path).c_str());
  ConnectMachine();

  int result = 0;
  if (IsProjectName(name)) {
    if (CompileProject(path.c_str(), name.c_str()) & 1) {
      CloseRunLog();
      return 2;
    }
    RunLoadedProgram(instance);
  } else {
    int loaded = LoadProgram(path.c_str());
    if (loaded == kLoadOk) RunLoadedProgram(instance);
    else result = ReportLoadFailure(loaded, path);
  }
  CloseRunLog();
  return result;
}

}  // namespace ruk
