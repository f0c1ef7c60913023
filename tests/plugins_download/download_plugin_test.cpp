// The Downloader and Download plug-ins loaded into the test process with
// rukrun's services table: how the argument words reach the library, the
// host's current directory for relative names, events through the host,
// and TearDown.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <string>
#include <thread>

#include "loopback_server.h"
#include "ruk_download.h"
#include "tests/plugins_io/io_host.h"
#include "tests/support/run_rukrun.h"

namespace ruk::test {
namespace {

// Each test runs once per plug-in name against a plain HTTP server shared by the suite. The
// fixture points the host's current directory at a temporary directory and points it back
// afterwards. A test wraps its texts as host strings, calls an export with argument words, and
// then checks the returned word, the files in dir_ and the events the host has recorded.
// Asynchronous requests are followed by polling that event list.
const std::string kHello = "Hello from the loopback server.\n";

// Calls the plug-in's TearDown as the host does at unload.
void TearDownPlugin(const std::string& name) {
  const std::string path = BuildDir() + "/PlugIn/" + name + ".rkp";
  // RTLD_NOLOAD yields a handle only if the library is already in the process, so this reaches the
  // instance the fixture uses and never loads a fresh copy with its own state.
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(library, nullptr);
  auto tearDown = reinterpret_cast<void (*)()>(dlsym(library, "TearDown"));
  ASSERT_NE(tearDown, nullptr);
  tearDown();
  // Gives back only the reference taken by the dlopen above. The earlier load keeps its own, so a
  // test can still call exports after this.
  dlclose(library);
}

// Waits (with a generous bound) until the host has seen `count` events.
std::vector<Event> WaitForEvents(size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::vector<Event> events = IoHost::Get().Events();
  while (events.size() < count && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    events = IoHost::Get().Events();
  }
  return events;
}

class DownloadPlugin : public WithLoopbackServer<::testing::TestWithParam<const char*>> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_->Running());
    ASSERT_TRUE(plugin_.Loaded());
    char cwd[PATH_MAX];
    // The old directory has to be read before SetCurDir changes it, because TearDown goes back to
    // savedDir_.
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    savedDir_ = cwd;
    host().Table()->SetCurDir(dir_.path().c_str());
  }
  void TearDown() override { host().Table()->SetCurDir(savedDir_.c_str()); }

  IoHost& host() { return IoHost::Get(); }
  RukString Text(const std::string& text) { return host().NewString(text); }
  // Sync or Async with the six argument words.
  int32_t Call(const char* function, uint32_t flags, RukString url, RukString file,
               int32_t code = 0, int32_t argument = 0, RukString header = 0) {
    // The order of these words is the plug-in's calling convention. The casts keep the bits of
    // negative numbers, so a signed code reaches the plug-in unchanged.
    return plugin_.CallInt(function, {flags, url, file, static_cast<RukWord>(code),
                                      static_cast<RukWord>(argument), header});
  }

  // Members are built in this order and destroyed in reverse, so scope_ exists before the plug-in
  // loads and goes only after plugin_ is gone.
  IoHostScope scope_;
  LoadedPlugin plugin_{GetParam()};
  TempDir dir_;
  std::string savedDir_;
};

TEST_P(DownloadPlugin, ExportsTheSameFunctionsUnderBothNames) {
  for (const char* name : {"Sync", "Async", "Result", "SetSizeLimit", "SetTimeLimit",
                           "SetCaFile", "TearDown"}) {
    EXPECT_TRUE(plugin_.HasExport(name)) << name;
  }
}

TEST_P(DownloadPlugin, RelativeNamesAreInTheHostsCurrentDirectory) {
  ASSERT_EQ(Call("Sync", 0, Text(server_->Url("/hello.txt")), Text("hello.txt")), RUK_DL_OK);
  EXPECT_EQ(dir_.Read("hello.txt"), kHello);
  // The same directory, this time named through dir_.File, must give the same result as the bare
  // name.
  ASSERT_EQ(Call("Sync", 0, Text(server_->Url("/hello.txt")), Text(dir_.File("abs.txt"))),
            RUK_DL_OK);
  EXPECT_EQ(dir_.Read("abs.txt"), kHello);
}

TEST_P(DownloadPlugin, AllThreeTextsZeroPassEmptyTexts) {
  EXPECT_EQ(Call("Sync", 0, 0, 0), RUK_DL_BAD_REQUEST);
  EXPECT_EQ(Call("Sync", 0, Text(server_->Url("/hello.txt")), 0), RUK_DL_BAD_REQUEST);
  // A refused Async reports the error as its return value in place of a positive request id, and
  // no event with code 100 is expected to follow.
  EXPECT_EQ(Call("Async", 0, 0, 0, 100, 1), RUK_DL_BAD_REQUEST);
  EXPECT_TRUE(host().Events().empty());
}

TEST_P(DownloadPlugin, TextsLongerThanTheirBuffersArriveEmpty) {
  // The 300 filler bytes alone exceed the 259 that fit, whatever the port's length.
  const std::string longUrl = server_->Url("/hello.txt?" + std::string(300, 'q'));
  EXPECT_EQ(Call("Sync", 0, Text(longUrl), Text("long.txt")), RUK_DL_BAD_REQUEST);
  // A URL of 259 bytes still fits.
  const std::string base = server_->Url("/hello.txt?");
  // The filler makes up the exact length: with a five-digit port the base is 33 bytes, so 226 are
  // added to reach 259.
  const std::string fits = base + std::string(259 - base.size(), 'q');
  EXPECT_EQ(Call("Sync", 0, Text(fits), Text("fits.txt")), RUK_DL_OK);
  // A header of 128 bytes or more is dropped: the request goes out without it.
  const std::string header = "X-Ruk: " + std::string(130, 'h');
  // The header is 7 + 130 = 137 bytes. The download still succeeds, but the saved body is empty;
  // the short header below comes back as the body "short", which shows that the empty one means no
  // header was sent.
  EXPECT_EQ(Call("Sync", 0, Text(server_->Url("/header")), Text("h.txt"), 0, 0, Text(header)),
            RUK_DL_OK);
  EXPECT_EQ(dir_.Read("h.txt"), "");
  EXPECT_EQ(Call("Sync", 0, Text(server_->Url("/header")), Text("h2.txt"), 0, 0,
                 Text("X-Ruk: short")),
            RUK_DL_OK);
  EXPECT_EQ(dir_.Read("h2.txt"), "short");
}

TEST_P(DownloadPlugin, AsyncEndsWithTheEventThroughTheHost) {
  // The code has its top bit set, so as an int32_t it is -2147475456. The event must carry that
  // same negative value.
  const int32_t id = Call("Async", 0, Text(server_->Url("/hello.txt")), Text("a.txt"),
                          static_cast<int32_t>(0x80002000u), 9);
  ASSERT_GT(id, 0);
  const std::vector<Event> events = WaitForEvents(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], Event(static_cast<int32_t>(0x80002000u), 9));
  // Asked only after the event has arrived, since until then the request may still be running.
  EXPECT_EQ(plugin_.CallInt("Result", {static_cast<RukWord>(id)}), RUK_DL_OK);
  EXPECT_EQ(dir_.Read("a.txt"), kHello);
}

TEST_P(DownloadPlugin, SettingsThroughThePlugin) {
  // Each limit setter returns the value it replaces, so the calls below also read back what was
  // set before. The text served is 32 bytes, well over the limit of 10.
  EXPECT_EQ(plugin_.CallInt("SetSizeLimit", {10}), RUK_DL_DEFAULT_SIZE_LIMIT);
  EXPECT_EQ(Call("Sync", 0, Text(server_->Url("/hello.txt")), Text("big.txt")), RUK_DL_TOO_LARGE);
  EXPECT_EQ(plugin_.CallInt("SetSizeLimit", {0}), 10);
  EXPECT_EQ(plugin_.CallInt("SetTimeLimit", {5}), RUK_DL_DEFAULT_TIME_LIMIT);
  EXPECT_EQ(plugin_.CallInt("SetTimeLimit", {0}), 5);
  EXPECT_EQ(plugin_.CallInt("SetCaFile", {Text("no-such.pem")}), 0);
  dir_.Write("ca.pem", "relative to the current directory\n");
  // The file holds no certificate, yet 1 is expected: this call is checked only for finding a
  // relative name in the host's current directory.
  EXPECT_EQ(plugin_.CallInt("SetCaFile", {Text("ca.pem")}), 1);
  EXPECT_EQ(plugin_.CallInt("SetCaFile", {0}), 1);
}

TEST_P(DownloadPlugin, TearDownCancelsAndSetUpStartsAfresh) {
  const int32_t id = Call("Async", 0, Text(server_->Url("/hold")), Text("held.txt"), 100, 1);
  ASSERT_GT(id, 0);
  // This second request completes while the first is still held open, so TearDown below meets a
  // request that is really in progress.
  ASSERT_EQ(Call("Sync", 0, Text(server_->Url("/wait-hold")), Text("wait.txt")), RUK_DL_OK);
  EXPECT_EQ(plugin_.CallInt("Result", {static_cast<RukWord>(id)}), RUK_DL_RUNNING);
  TearDownPlugin(GetParam());
  EXPECT_FALSE(dir_.Exists("held.txt"));
  // TearDown forgets the request altogether: its id is now unknown, not merely finished.
  EXPECT_EQ(plugin_.CallInt("Result", {static_cast<RukWord>(id)}), RUK_DL_UNKNOWN_REQUEST);
  EXPECT_TRUE(host().Events().empty());
  // A later load calls SetUp again, and everything works as before.
  ASSERT_EQ(plugin_.SetUpAgain(), host().Table());
  EXPECT_EQ(Call("Sync", 0, Text(server_->Url("/hello.txt")), Text("again.txt")), RUK_DL_OK);
  const int32_t next = Call("Async", 0, Text(server_->Url("/hello.txt")), Text("next.txt"), 100, 2);
  ASSERT_GT(next, 0);
  // Comparing the whole list also proves that the cancelled request never raised its event (100,
  // 1).
  EXPECT_EQ(WaitForEvents(1), std::vector<Event>{Event(100, 2)});
}

// Names the instances after the plug-in instead of a number, so a failure shows which of the two
// it concerns.
INSTANTIATE_TEST_SUITE_P(Names, DownloadPlugin, ::testing::Values("Downloader", "Download"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace ruk::test
