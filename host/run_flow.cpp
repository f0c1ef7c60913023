// RunFlow: picks the file, makes its directory the current directory,
// compiles a project or loads a compiled file, runs it and returns the
// process exit code.
#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "host/choose_file.h"
#include "host/host.h"
#include "platform.h"
#include "vm/format.h"
#include "vm/terminal_messages.h"
#include "vm/vm.h"

namespace ruk {
namespace {

constexpr size_t kPathBuffer = platform::kPathBufferSize;

// Exit codes beyond those of loading: the project had compile errors (and
// nothing ran), or the machine stopped the program on a failed check or an
// invalid instruction.
constexpr int kExitCompileErrors = 3;
constexpr int kExitStoppedByMachine = 4;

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

// The "longer than four characters" rule was made for the full path a
// desktop hands over; applied to the absolute path, a short name such as
// p.IN is a project as well.
bool IsProjectName(const std::string& path) {
  return path.size() > 4 && strcasecmp(path.c_str() + path.size() - 3, ".in") == 0;
}

// Loader results become a message and the exit code.
int ReportLoadFailure(int result, const std::string& path) {
  switch (result) {
    case kLoadNoMemory:
      LogMessage("ERROR: not enough memory.\n");
      PrintTerminalMessage(TerminalMessage::LoadNoMemory, path.c_str());
      return -2;
    case kLoadCannotOpen:
      LogMessage("ERROR: file '%s' not found.\n", path.c_str());
      PrintTerminalMessage(TerminalMessage::FileNotFound, path.c_str());
      return -3;
    case kLoadBadFormat:
      LogMessage("ERROR: file '%s' is not RUK file.\n", path.c_str());
      PrintTerminalMessage(TerminalMessage::NotRukFile, path.c_str());
      return -4;
    default:
      LogMessage("ERROR: system error.\n");
      PrintTerminalMessage(TerminalMessage::LoadSystemError, path.c_str());
      return -999;
  }
}

int RunLoadedProgram(void* instance) {
  PrepareStringList();
  RunProgram(instance);
  bool stopped = LastRunStoppedByMachine();
  ReleaseProgram();
  ReleaseAllStrings();
  return stopped ? kExitStoppedByMachine : 0;
}

// A compile with errors has reported each of them and placed no program.
int CompileAndRun(void* instance, const std::string& path, const std::string& name) {
  ProjectOutcome outcome;
  if (!CompileProject(path.c_str(), name.c_str(), &outcome)) {
    PrintTerminalMessage(TerminalMessage::ProjectNotFound, path.c_str());
    return 2;
  }
  if (outcome.errors != 0) {
    PrintTerminalMessage(TerminalMessage::CompileFailed, outcome.errors, name.c_str());
    return kExitCompileErrors;
  }
  return RunLoadedProgram(instance);
}

}  // namespace

int RunFlow(void* instance, const char* commandLine) {
  std::string name = commandLine ? commandLine : "";
  if (name.empty() && !ChooseFile(instance, &name)) return 1;

  std::string path = AbsolutePath(name);
  SetCurDir(DirectoryOf(path).c_str());
  ConnectMachine();

  int result = 0;
  if (IsProjectName(path)) {
    result = CompileAndRun(instance, path, name);
  } else {
    int loaded = LoadProgram(path.c_str());
    if (loaded == kLoadOk) result = RunLoadedProgram(instance);
    else result = ReportLoadFailure(loaded, path);
  }
  CloseRunLog();
  return result;
}

}  // namespace ruk
