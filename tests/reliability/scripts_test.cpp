// Scripts run by the real rukrun with the real plug-ins. Each directory
// under scripts/ holds a project (main.IN, main.src), the Log.txt it must
// leave (expected.log) and, when not 0, its exit code (expected.exit). The
// cases that need a second process or a special file are written out here.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "named_lock.h"
#include "tests/support/run_rukrun.h"
#include "tests/support/script_cases.h"

namespace ruk::test {
namespace {

constexpr int kHangBound = 120;

// The lock directory of the System plug-in lives in a private runtime
// directory of each test, so tests never meet each other's locks.
class PrivateRuntimeDir {
 public:
  PrivateRuntimeDir() {
    chmod(runtime_.path().c_str(), 0700);
    setenv("XDG_RUNTIME_DIR", runtime_.path().c_str(), 1);
    unsetenv("DISPLAY");
  }
  std::string LockDir() const { return runtime_.File("ruk-mutex"); }

 private:
  TempDir runtime_;
};

RunResult RunProject(const TempDir& dir, const std::string& source) {
  dir.Write("main.IN", "main.src\n");
  dir.Write("main.src", source);
  return RunTool("rukrun", {dir.File("main.IN")}, dir.path(), "", kHangBound);
}

// ---- The projects kept in scripts/ -----------------------------------------

class Scripts : public ::testing::TestWithParam<ScriptCase> {};

TEST_P(Scripts, LeaveTheExpectedLogAndExitCode) {
  PrivateRuntimeDir runtime;
  RunScriptCase(GetParam(), {}, kHangBound);
}

INSTANTIATE_TEST_SUITE_P(Reliability, Scripts, ::testing::ValuesIn(FindScriptCases(RUK_RELIABILITY_SCRIPTS)),
                         ScriptCaseName);

// ---- System locks --------------------------------------------------------------

const char kSystem[] = R"RUK(module y = LoadModule("System");
prototype handle y.Mutex(string);
prototype int y.DeleteMutex(handle);
prototype bool y.IsNullHandle(handle);
)RUK";

const char kFileAndTimer[] = R"RUK(module f = LoadModule("File");
prototype handle f.Open(string);
prototype handle f.Create(string);
prototype int f.Close(handle);
module t = LoadModule("Timer");
prototype int t.Wait(int);
)RUK";

// Waits (bounded) until `path` exists.
bool WaitForFile(const std::string& path) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kHangBound);
  while (std::chrono::steady_clock::now() < deadline) {
    if (access(path.c_str(), F_OK) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Whether another process could take `name` now.
bool NameIsFree(const std::string& name) {
  system::NamedLock* lock = system::AcquireNamedLock(name);
  if (lock == nullptr) return false;
  system::ReleaseNamedLock(lock);
  return true;
}

// The script reaches a point, says so with the file "ready" and holds its
// state until the test writes "done" (polling, with its own bound).
constexpr char kPauseForTheTest[] = R"RUK(
function int PauseForTheTest() {
    handle h;
    int tries;
    h = f.Create("ready");
    f.Close(h);
    h = f.Open("done");
    while (y.IsNullHandle(h) && tries < 12000) {
        t.Wait(10);
        tries = tries + 1;
        h = f.Open("done");
    }
    f.Close(h);
}
)RUK";

// Runs `source` in the background; at its pause, `check` runs in the test.
template <class Check>
RunResult RunWithPause(const TempDir& dir, const std::string& source, Check check) {
  RunResult result;
  std::thread run([&] { result = RunProject(dir, source); });
  const bool paused = WaitForFile(dir.File("ready"));
  if (paused) check();
  dir.Write("done", "");
  run.join();
  EXPECT_TRUE(paused) << result.stderrText;
  return result;
}

TEST(SystemLocks, AStaleHandleDoesNotReleaseAnotherNamesLock) {
  PrivateRuntimeDir runtime;
  TempDir dir;
  const std::string source = std::string(kSystem) + kFileAndTimer + kPauseForTheTest + R"RUK(
function int StartUp() {
    handle old, fresh;
    old = y.Mutex("ruk-stale-one");
    y.DeleteMutex(old);
    fresh = y.Mutex("ruk-stale-two");
    y.DeleteMutex(old);
    PauseForTheTest();
    y.DeleteMutex(fresh);
}
)RUK";
  bool twoFree = true;
  const RunResult r = RunWithPause(dir, source, [&] { twoFree = NameIsFree("ruk-stale-two"); });
  EXPECT_EQ(r.exitCode, 0) << r.stderrText;
  EXPECT_FALSE(twoFree) << "the stale handle released the second name";
}

TEST(SystemLocks, UnloadingReleasesTheLocks) {
  PrivateRuntimeDir runtime;
  TempDir dir;
  const std::string source = std::string(kSystem) + kFileAndTimer + kPauseForTheTest + R"RUK(
function int StartUp() {
    y.Mutex("ruk-unload");
    UnloadModule(y);
    y = LoadModule("System");
    PauseForTheTest();
}
)RUK";
  bool free = false;
  const RunResult r = RunWithPause(dir, source, [&] { free = NameIsFree("ruk-unload"); });
  EXPECT_EQ(r.exitCode, 0) << r.stderrText;
  EXPECT_TRUE(free) << "the lock outlived the unload";
}

TEST(SystemLocks, ManyNamesLeaveNoLockFiles) {
  PrivateRuntimeDir runtime;
  TempDir dir;
  const std::string source = std::string(kSystem) + R"RUK(
module s = LoadModule("String");
prototype string s.NumToStr(int);

function int StartUp() {
    int i;
    handle m;
    for (i = 0; i < 3000; i = i + 1) {
        m = y.Mutex("name-" s.NumToStr(i));
        y.DeleteMutex(m);
    }
    for (i = 0; i < 10; i = i + 1) {
        y.Mutex("held-to-the-end-" s.NumToStr(i));
    }
    Debug(y.IsNullHandle(m));
}
)RUK";
  const RunResult r = RunProject(dir, source);
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 0) << r.stderrText;
  EXPECT_EQ(dir.Read("Log.txt"), "0x00000000 (0)\n");
  EXPECT_EQ(DirectoryEntries(runtime.LockDir()), std::set<std::string>{});
}

// ---- A FIFO without a writer ---------------------------------------------------

TEST(FileFifo, OpenWithoutAWriterFailsAndNeverBlocks) {
  PrivateRuntimeDir runtime;
  TempDir dir;
  ASSERT_EQ(mkfifo(dir.File("pipe").c_str(), 0600), 0);
  const std::string source = std::string(kSystem) + kFileAndTimer + R"RUK(
prototype string f.Gets(handle);
int cannotOpen;
function int OnCannotOpen(int code, int argument) {
    cannotOpen = cannotOpen + 1;
}
function int StartUp() {
    handle h;
    RegistExcept(0x80000000, OnCannotOpen);
    h = f.Open("pipe");
    Debug(y.IsNullHandle(h));
    DebugStr("[" f.Gets(h) "]");
    Debug(cannotOpen);
}
)RUK";
  const RunResult r = RunProject(dir, source);
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 0) << r.stderrText;
  EXPECT_EQ(dir.Read("Log.txt"), "0x00000001 (1)\n[]0x00000001 (1)\n");
}

TEST(FileFifo, OpenWithAWriterReadsItsLines) {
  PrivateRuntimeDir runtime;
  TempDir dir;
  ASSERT_EQ(mkfifo(dir.File("pipe").c_str(), 0600), 0);
  // The writer end is held open by the test (read-write, so opening it
  // never blocks) with two lines already in the pipe.
  const int writer = open(dir.File("pipe").c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(write(writer, "one\ntwo\n", 8), 8);
  const std::string source = std::string(kSystem) + kFileAndTimer + R"RUK(
prototype string f.Gets(handle);
function int StartUp() {
    handle h;
    h = f.Open("pipe");
    DebugStr(f.Gets(h));
    DebugStr(f.Gets(h));
}
)RUK";
  const RunResult r = RunProject(dir, source);
  close(writer);
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 0) << r.stderrText;
  EXPECT_EQ(dir.Read("Log.txt"), "one\ntwo\n");
}

}  // namespace
}  // namespace ruk::test
