// Runs the real programs of the build (rukrun, rukc, rukdisa) in a fresh
// directory and collects what they left behind.
#pragma once

#include <set>
#include <string>
#include <vector>

namespace ruk::test {

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  void Write(const std::string& name, const std::string& bytes) const;
  std::string Read(const std::string& name) const;  // "" when missing
  bool Exists(const std::string& name) const;

 private:
  std::string path_;
};

struct RunResult {
  int exitCode = -1;        // the process's exit status (0..255), -1 on a signal
  int signal = 0;           // the signal that ended it, 0 when it exited
  bool timedOut = false;    // killed after the time bound ran out
  long maxRssKiB = 0;       // the process's peak resident memory
  std::string stdoutText;
  std::string stderrText;
};

// Runs `program` (a name in the build directory, e.g. "rukrun") with `args`
// in the working directory `cwd`. Optional `stdinText` is fed to it. With a
// `timeoutSeconds` above 0 the program is killed (SIGKILL) when it has not
// ended by then, and `timedOut` is set: a test of something that must not
// hang fails instead of hanging itself. The locale and RUK_SHOW_LOG settings
// are removed from its environment, so its terminal messages are English
// and nothing is copied to stdout.
RunResult RunTool(const std::string& program, const std::vector<std::string>& args,
                  const std::string& cwd, const std::string& stdinText = "", int timeoutSeconds = 0);
// The same with `settings` ("NAME=value") added to that environment.
RunResult RunToolWithEnvironment(const std::string& program, const std::vector<std::string>& args,
                                 const std::string& cwd, const std::vector<std::string>& settings,
                                 const std::string& stdinText = "", int timeoutSeconds = 0);

// For tests that compile in their own process and check the diagnostics:
// every error the compiler reports is printed, in its own (Japanese) text
// (RUK_ALL_ERRORS=1 and a Japanese locale in this process's environment).
void ShowEveryReportedMessageInProcess();

// The build directory (where rukrun, rukdisa and PlugIn/ are).
std::string BuildDir();

// The test host directory: a copy of rukrun ("tests/rukrun", pass it to
// RunTool) whose plug-in directory PlugIn/ holds the test plug-ins (TestPlug,
// NoSetUp, BadSetUp, E2eProbe) beside copies of the real ones.
std::string TestHostDir();
inline constexpr const char kTestRukrun[] = "tests/rukrun";

// Reads a whole file; "" when it does not exist.
std::string ReadFile(const std::string& path);

// The names in a directory, without "." and ".."; empty when it cannot be read.
std::set<std::string> DirectoryEntries(const std::string& dir);

}  // namespace ruk::test
