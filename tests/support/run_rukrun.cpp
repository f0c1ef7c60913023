/*
 * Runs a tool as a child process and collects its output, exit state and peak memory, beside
 * helpers for temporary directories and file contents. RunToolWithEnvironment does the work: it
 * prepares the environment, forks, serves the three pipes from one poll loop until both outputs
 * close, and only then reaps the child. RunTool is the same call with no extra settings.
 */
#include "tests/support/run_rukrun.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace ruk::test {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "ruk-test-XXXXXX").string();
  // mkdtemp replaces the X's in place, so pattern holds the real path afterwards.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

void TempDir::Write(const std::string& name, const std::string& bytes) const {
  std::filesystem::path p = File(name);
  std::filesystem::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string TempDir::Read(const std::string& name) const { return ReadFile(File(name)); }

bool TempDir::Exists(const std::string& name) const { return std::filesystem::exists(File(name)); }

std::set<std::string> DirectoryEntries(const std::string& dir) {
  std::set<std::string> names;
  std::error_code error;
  // A directory that cannot be opened gives an empty set instead of an exception.
  for (const auto& entry : std::filesystem::directory_iterator(dir, error))
    names.insert(entry.path().filename().string());
  return names;
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  // A missing file reads the same as an empty one; use TempDir::Exists to tell them apart.
  if (!f) return "";
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

std::string BuildDir() { return RUK_BUILD_DIR; }
std::string TestHostDir() { return BuildDir() + "/tests"; }

// Changes the calling process itself. LC_ALL and LC_MESSAGES must go because they override LANG.
// Tools started later inherit RUK_ALL_ERRORS but not LANG, which ChildEnvironment removes.
void ShowEveryReportedMessageInProcess() {
  unsetenv("LC_ALL");
  unsetenv("LC_MESSAGES");
  setenv("LANG", "ja_JP.UTF-8", 1);
  setenv("RUK_ALL_ERRORS", "1", 1);
}

namespace {

// The parent's environment without the settings that change what the
// tools print (message language, log copy), then `settings` ("NAME=value").
std::vector<std::string> ChildEnvironment(const std::vector<std::string>& settings) {
  // The equals sign makes each prefix match a whole name: "LANG=" does not cover LANGUAGE, which
  // needs its own entry.
  static const char* const kCleared[] = {"LC_ALL=", "LC_MESSAGES=", "LANG=", "LANGUAGE=", "RUK_SHOW_LOG="};
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    bool cleared = false;
    for (const char* prefix : kCleared) cleared = cleared || entry.rfind(prefix, 0) == 0;
    if (!cleared) env.push_back(entry);
  }
  // Added after the filter, so a caller can set a cleared variable such as LANG again.
  env.insert(env.end(), settings.begin(), settings.end());
  return env;
}

}  // namespace

RunResult RunTool(const std::string& program, const std::vector<std::string>& args,
                  const std::string& cwd, const std::string& stdinText, int timeoutSeconds) {
  return RunToolWithEnvironment(program, args, cwd, {}, stdinText, timeoutSeconds);
}

RunResult RunToolWithEnvironment(const std::string& program, const std::vector<std::string>& args,
                                 const std::string& cwd, const std::vector<std::string>& settings,
                                 const std::string& stdinText, int timeoutSeconds) {
  std::vector<std::string> env = ChildEnvironment(settings);
  // These pointers lead into env's strings, so env must stay unchanged until execve.
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  int in[2], out[2], err[2];
  if (pipe(in) || pipe(out) || pipe(err)) throw std::runtime_error("pipe failed");
  std::string exe = program.empty() || program[0] != '/' ? BuildDir() + "/" + program : program;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    // The child must also drop its copy of in[1], or its stdin would never reach end of file.
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
    if (chdir(cwd.c_str()) != 0) _exit(127);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(exe.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execve(exe.c_str(), argv.data(), envp.data());
    // _exit skips the exit handlers and stream buffers copied from the parent. A failed chdir or
    // execve thus shows up as exit code 127.
    _exit(127);
  }
  // While the parent held these write ends, its reads of out[0] and err[0] would never see end of
  // file.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  // Feed stdin and drain both outputs together so no pipe fills up.
  size_t written = 0;
  if (stdinText.empty()) close(in[1]);
  RunResult r;
  bool outOpen = true, errOpen = true, inOpen = !stdinText.empty();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  while (outOpen || errOpen) {
    // Without a positive timeout, poll waits as long as it takes.
    int waitMs = -1;
    if (timeoutSeconds > 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        // Killed; the outputs still close once the process is gone (a
        // grandchild holding them is not expected of these tools).
        if (!r.timedOut) kill(pid, SIGKILL);
        r.timedOut = true;
        waitMs = 100;
      } else {
        waitMs = static_cast<int>(left.count());
      }
    }
    pollfd fds[3];
    int n = 0;
    if (outOpen) fds[n++] = {out[0], POLLIN, 0};
    if (errOpen) fds[n++] = {err[0], POLLIN, 0};
    if (inOpen) fds[n++] = {in[1], POLLOUT, 0};
    // An interrupted poll does no harm: revents is still 0 in each entry, so nothing is handled
    // and the next round works out the wait again.
    if (poll(fds, n, waitMs) < 0 && errno != EINTR) break;
    for (int i = 0; i < n; ++i) {
      // A hang-up counts as an event too; read then returns what is left in the pipe, and 0 once
      // it is empty.
      if (!fds[i].revents) continue;
      if (fds[i].fd == in[1]) {
        ssize_t k = write(in[1], stdinText.data() + written, stdinText.size() - written);
        if (k > 0) written += static_cast<size_t>(k);
        if (k < 0 || written == stdinText.size()) {
          close(in[1]);
          inOpen = false;
        }
        continue;
      }
      char buf[65536];
      ssize_t k = read(fds[i].fd, buf, sizeof buf);
      bool isOut = fds[i].fd == out[0];
      if (k <= 0) {
        close(fds[i].fd);
        (isOut ? outOpen : errOpen) = false;
      } else {
        (isOut ? r.stdoutText : r.stderrText).append(buf, static_cast<size_t>(k));
      }
    }
  }
  // Still open if the child closed both outputs before taking all its input; closing it before the
  // wait lets a child that is still reading stdin finish.
  if (inOpen) close(in[1]);
  int status = 0;
  rusage usage {};
  // wait4 also reports this one child's resource usage; Linux gives ru_maxrss in KiB.
  while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  r.maxRssKiB = usage.ru_maxrss;
  // A child ended by a signal, as after a timeout, leaves exitCode at its default.
  if (WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  return r;
}

}  // namespace ruk::test
