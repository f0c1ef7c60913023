// The System plug-in loaded into the test process: named mutexes within one
// program and against a second process, safe lock file names, invalid
// handles, and SetForeground without a display.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "io_host.h"
#include "named_lock.h"
#include "tests/support/run_rukrun.h"

namespace ruk::test {
namespace {

namespace fs = std::filesystem;

// Every test keeps its locks in a private runtime directory of its own.
class RuntimeDir {
 public:
  // The constructor redirects the lock directory for this process and the destructor restores the
  // old setting, so tests neither meet each other's locks nor those of programs really running.
  RuntimeDir() {
    const char* old = std::getenv("XDG_RUNTIME_DIR");
    hadOld_ = old != nullptr;
    // Copied, because the pointer from getenv may not outlive the setenv below. hadOld_ keeps an
    // unset variable apart from one set to an empty value.
    if (hadOld_) old_ = old;
    chmod(dir_.path().c_str(), 0700);
    setenv("XDG_RUNTIME_DIR", dir_.path().c_str(), 1);
  }
  ~RuntimeDir() {
    if (hadOld_) {
      setenv("XDG_RUNTIME_DIR", old_.c_str(), 1);
    } else {
      unsetenv("XDG_RUNTIME_DIR");
    }
  }
  const TempDir& dir() const { return dir_; }
  std::string LockDir() const { return dir_.File("ruk-mutex"); }

 private:
  TempDir dir_;
  bool hadOld_ = false;
  std::string old_;
};

// Everything below `root`, as paths relative to it.
std::set<std::string> FilesUnder(const std::string& root) {
  std::set<std::string> out;
  // Lists directories as well as files, and does not descend into directories reached through
  // links.
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    out.insert(fs::relative(entry.path(), root).string());
  }
  return out;
}

// A second process that asks for the mutex: true when it got it.
bool SecondProcessGets(const std::string& name, const std::string& cwd) {
  // The probe exits with 1 when it got a handle and 0 when it was refused; 2 means it could not
  // run the check and fails the test. It gives up the lock as it ends, so asking does not keep the
  // name taken.
  const RunResult r = RunTool("plugin_io_probe", {"mutex", name}, cwd);
  EXPECT_TRUE(r.exitCode == 0 || r.exitCode == 1) << r.exitCode << " " << r.stderrText;
  return r.exitCode == 1;
}

class SystemPlugin : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(system.Loaded()); }

  RukWord Mutex(const std::string& name) { return system.Call("Mutex", {host.NewString(name)}); }
  void DeleteMutex(RukWord h) { EXPECT_EQ(system.Call("DeleteMutex", {h}), 0u); }

  // Declared first so that the private directory is in place before the plug-in loads and stays
  // until after it has been unloaded.
  RuntimeDir runtime;
  IoHostScope scope;
  IoHost& host = IoHost::Get();
  LoadedPlugin system{"System"};
};

TEST_F(SystemPlugin, MutexIsSharedInTheProgramAndRefusedToASecondProcess) {
  const RukWord first = Mutex("ruk-test-instance");
  const RukWord second = Mutex("ruk-test-instance");
  ASSERT_NE(first, 0u);
  ASSERT_NE(second, 0u);
  // Both handles stand for one lock on the name, which is released only when the last of them is
  // deleted.
  EXPECT_NE(first, second);
  EXPECT_EQ(first & 1u, 0u);

  EXPECT_FALSE(SecondProcessGets("ruk-test-instance", runtime.dir().path()));
  // Shows that the refusal above depends on the name and is not given to every second process.
  EXPECT_TRUE(SecondProcessGets("ruk-test-other-name", runtime.dir().path()));

  DeleteMutex(first);  // one handle is still open: still held
  EXPECT_FALSE(SecondProcessGets("ruk-test-instance", runtime.dir().path()));
  DeleteMutex(second);
  EXPECT_TRUE(SecondProcessGets("ruk-test-instance", runtime.dir().path()));
  EXPECT_TRUE(host.Events().empty());
}

TEST(SystemPluginUnload, LocksAreReleasedWhenTheLibraryIsUnloaded) {
  RuntimeDir runtime;
  IoHostScope scope;
  {
    LoadedPlugin system("System");
    ASSERT_TRUE(system.Loaded());
    ASSERT_NE(system.Call("Mutex", {IoHost::Get().NewString("ruk-test-unload")}), 0u);
    EXPECT_FALSE(SecondProcessGets("ruk-test-unload", runtime.dir().path()));
  }
  // No DeleteMutex was called, so only the unload at the end of the block can have freed the name.
  EXPECT_TRUE(SecondProcessGets("ruk-test-unload", runtime.dir().path()));
}

TEST_F(SystemPlugin, InvalidHandlesAndNamesGiveZero) {
  const RukWord live = Mutex("ruk-test-live");
  ASSERT_NE(live, 0u);
  const RukWord closed = Mutex("ruk-test-closed");
  DeleteMutex(closed);
  void* block = host.Block(32);
  const RukWord stranger = static_cast<RukWord>(reinterpret_cast<uintptr_t>(block));
  // Includes a handle deleted a second time, a host block that is no mutex and a live string. Each
  // must be ignored with result 0.
  for (RukWord h : {0u, 1u, 0x1000u, 0xFFFFFFFEu, closed, stranger, host.NewString("x")}) {
    SCOPED_TRACE(h);
    DeleteMutex(h);
  }
  // The live handle was not disturbed by any of them.
  EXPECT_FALSE(SecondProcessGets("ruk-test-live", runtime.dir().path()));
  DeleteMutex(live);
  EXPECT_EQ(system.Call("Mutex", {0}), 0u);
  EXPECT_EQ(Mutex(""), 0u);  // an empty name converts to no text
  EXPECT_EQ(system.Call("Mutex", {host.NewUnwrittenString()}), 0u);
  EXPECT_TRUE(host.Events().empty());
}

// The function compares with zero and does not check validity: 2 is no mutex handle, yet the
// answer is 0.
TEST_F(SystemPlugin, IsNullHandleTellsZeroOnly) {
  const std::vector<std::pair<RukWord, RukWord>> cases = {
      {0, 1}, {1, 0}, {2, 0}, {0x80000000u, 0}, {0xFFFFFFFFu, 0}};
  for (const auto& [handle, expected] : cases) {
    EXPECT_EQ(system.Call("IsNullHandle", {handle}), expected) << handle;
  }
}

TEST_F(SystemPlugin, OutOfMemoryForTheHandleReleasesTheLock) {
  host.FailAfter(1);  // the name's conversion gets its block, the handle none
  EXPECT_EQ(Mutex("ruk-test-oom"), 0u);
  EXPECT_EQ(host.Events(), (std::vector<Event>{{2, 0}}));
  // Lifts the limit and clears the event, so the second half starts afresh.
  IoHostScope::Reset();
  // The lock had been taken before the handle's block failed. Were it kept, no handle would exist
  // to release it and the name would stay taken.
  EXPECT_TRUE(SecondProcessGets("ruk-test-oom", runtime.dir().path()));
  // This limit stays in force until the fixture's scope resets it.
  host.FailAfter(0);  // no block for the converted name: nothing to lock
  EXPECT_EQ(Mutex("ruk-test-oom"), 0u);
}

// ---- Names never become paths ------------------------------------------------

TEST(LockFileName, IsAlwaysOneSafeNameInsideTheDirectory) {
  const std::string longName(1000, 'n');
  // The pairs probe for collisions. If "/" became "%2F" but "%" stayed as it is, "a/b" and "a%2Fb"
  // would share a file. The names of 1000 and 1001 bytes would become equal if they were merely
  // cut at 200.
  const std::vector<std::string> names = {
      "",      ".",        "..",          "../x", "/etc/passwd", "a/b", "a%2Fb", "a b",
      "\x82\xa0", std::string("nul\0byte", 8), longName, longName + "x", "-rf", "~user"};
  std::set<std::string> seen;
  for (const std::string& name : names) {
    const std::string file = ruk::system::LockFileName(name);
    SCOPED_TRACE(file);
    EXPECT_FALSE(file.empty());
    EXPECT_NE(file, ".");
    EXPECT_NE(file, "..");
    EXPECT_EQ(file.find('/'), std::string::npos);
    EXPECT_EQ(file.find('\0'), std::string::npos);
    // Leaves room below the 255 bytes that common Linux file systems allow for one name.
    EXPECT_LE(file.size(), 200u);
    for (char c : file) {
      EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '%')
          << c;
    }
    EXPECT_TRUE(seen.insert(file).second) << "two names share a file";
  }
  // The name must depend on the input alone, or two processes asking for one mutex would lock
  // different files.
  EXPECT_EQ(ruk::system::LockFileName("Game_1"), ruk::system::LockFileName("Game_1"));
}

TEST_F(SystemPlugin, HostileNamesStayInsideTheLockDirectory) {
  std::vector<RukWord> handles;
  for (const char* name : {"../escape", "/etc/passwd", "..", ".", "a/../../b"}) {
    const RukWord h = Mutex(name);
    // Such names are accepted as ordinary mutex names, not refused.
    EXPECT_NE(h, 0u) << name;
    handles.push_back(h);
  }
  const std::set<std::string> files = FilesUnder(runtime.dir().path());
  // Taken as paths from ruk-mutex, "../escape" would create "escape" and "a/../../b" would create
  // "b", both directly in the runtime directory.
  EXPECT_EQ(files.count("escape"), 0u);
  EXPECT_EQ(files.count("b"), 0u);
  for (const std::string& f : files) {
    EXPECT_TRUE(f == "ruk-mutex" || f.rfind("ruk-mutex/", 0) == 0) << f;
    // sizeof counts the terminating zero, giving 10, so the search starts just after the slash at
    // index 9. For "ruk-mutex" itself that is past the end and finds nothing.
    EXPECT_EQ(f.find('/', sizeof "ruk-mutex"), std::string::npos) << f;  // no subdirectories
  }
  struct stat st {};
  ASSERT_EQ(stat(runtime.LockDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (RukWord h : handles) DeleteMutex(h);
}

TEST_F(SystemPlugin, AnUnsafeLockDirectoryIsRefused) {
  // A lock directory that others may write, or a link to elsewhere, is not
  // used: Mutex gives 0 and creates nothing.
  ASSERT_EQ(mkdir(runtime.LockDir().c_str(), 0777), 0);
  // mkdir's mode is reduced by the umask, for example to 0755 with 022, so the write bits for
  // others have to be set separately.
  ASSERT_EQ(chmod(runtime.LockDir().c_str(), 0777), 0);
  EXPECT_EQ(Mutex("ruk-test-unsafe"), 0u);
  EXPECT_TRUE(FilesUnder(runtime.LockDir()).empty());

  ASSERT_EQ(rmdir(runtime.LockDir().c_str()), 0);
  // The target is private with mode 0700, so its permissions give no cause for refusal and the
  // link itself must be the reason.
  ASSERT_EQ(mkdir(runtime.dir().File("elsewhere").c_str(), 0700), 0);
  ASSERT_EQ(symlink(runtime.dir().File("elsewhere").c_str(), runtime.LockDir().c_str()), 0);
  EXPECT_EQ(Mutex("ruk-test-unsafe"), 0u);
  EXPECT_TRUE(FilesUnder(runtime.dir().File("elsewhere")).empty());
}

TEST_F(SystemPlugin, WithoutARuntimeDirectoryLocksLiveInTmp) {
  // The fixture's RuntimeDir puts the variable back when the test ends.
  unsetenv("XDG_RUNTIME_DIR");
  const RukWord h = Mutex("ruk-test-in-tmp");
  ASSERT_NE(h, 0u);
  // The user id in the name gives each user a separate directory in the shared /tmp.
  EXPECT_EQ(ruk::system::LockDirectory(), "/tmp/ruk-mutex-" + std::to_string(geteuid()));
  DeleteMutex(h);
}

// ---- SetForeground -----------------------------------------------------------

TEST_F(SystemPlugin, SetForegroundWithoutADisplayGivesZero) {
  const char* display = std::getenv("DISPLAY");
  // The value is copied before unsetenv, after which the pointer is only compared with null.
  const std::string saved = display != nullptr ? display : "";
  unsetenv("DISPLAY");
  EXPECT_EQ(system.Call("SetForeground", {host.NewString("Some Window")}), 0u);
  EXPECT_EQ(system.Call("SetForeground", {0}), 0u);
  EXPECT_EQ(system.Call("SetForeground", {host.NewUnwrittenString()}), 0u);
  if (display != nullptr) setenv("DISPLAY", saved.c_str(), 1);
  EXPECT_TRUE(host.Events().empty());
}

}  // namespace
}  // namespace ruk::test
