// The download library against the loopback server: results of every kind
// of ending, the destination file (written whole or not at all), settings,
// and asynchronous requests with their events.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "loopback_server.h"
#include "ruk_download.h"
#include "tests/support/run_rukrun.h"

namespace ruk::test {
namespace {

// ---- Events the library raises, waited for with a generous bound ----------

struct EventLog {
  // Guards events; changed is signalled after each addition so that a waiting test can recheck the
  // count.
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::pair<int32_t, int32_t>> events;
};
EventLog& Log() {
  static EventLog log;
  return log;
}
// The callback handed to RukDlAttach. It stores the pair under the lock and then wakes waiters, so
// a woken test finds the event already in the log.
void Sink(int32_t code, int32_t argument) {
  std::lock_guard guard(Log().lock);
  Log().events.emplace_back(code, argument);
  Log().changed.notify_all();
}
// Returns a copy of the whole log since SetUp cleared it, without removing anything. After 60
// seconds it returns whatever has arrived, possibly fewer than count, so callers compare the size
// or the contents themselves.
std::vector<std::pair<int32_t, int32_t>> WaitForEvents(size_t count) {
  std::unique_lock guard(Log().lock);
  Log().changed.wait_for(guard, std::chrono::seconds(60),
                         [&] { return Log().events.size() >= count; });
  return Log().events;
}

// Polls a result until the request ended (for requests without an event).
int32_t WaitForResult(int32_t id) {
  // The steady clock keeps the bound independent of changes to the system time. If the deadline
  // passes, the caller gets RUK_DL_RUNNING back and its own expectation fails.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int32_t result = RukDlResult(id);
  while (result == RUK_DL_RUNNING && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    result = RukDlResult(id);
  }
  return result;
}

// Each test attaches with a fresh state; detaching restores the defaults.
class Downloads : public WithLoopbackServer<::testing::Test> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_->Running());
    // Pairs with the detach in TearDown. A test that detaches in its body has to attach again
    // before it ends, to keep the two balanced.
    RukDlAttach(Sink);
    std::lock_guard guard(Log().lock);
    // The log outlives single tests, so events of an earlier test would otherwise satisfy
    // WaitForEvents in this one.
    Log().events.clear();
  }
  void TearDown() override { RukDlDetach(); }

  std::string Url(const std::string& path) const { return server_->Url(path); }
  int32_t Fetch(const std::string& url, const std::string& name, uint32_t flags = 0,
                const std::string& header = "") {
    return RukDlDownload(flags, url.c_str(), dir_.File(name).c_str(), 0, 0, header.c_str());
  }

  TempDir dir_;
};

// ---- Synchronous requests: result and what lands in the directory ----------

struct SyncCase {
  const char* name;
  std::string path;  // after the server's address when it starts with '/', else the URL
  // Either one of the library's codes or a plain HTTP status, such as 404 for a missing page.
  int32_t result;
  // An empty string would mean an existing file with no bytes, which is a different expectation
  // from nullopt.
  std::optional<std::string> body;  // the file's bytes, nullopt: no file at all
  std::string header = "";
  // Zero here and in timeLimit means the test does not call the setter, so the library's default
  // applies.
  int32_t sizeLimit = 0;
  int32_t timeLimit = 0;
  uint32_t flags = 0;
};

// The table covers both sides of the size limit: with a limit of 1000, /big/1000 succeeds with all
// 1000 bytes, while /big/5000 and /stream/5000 end in RUK_DL_TOO_LARGE and leave no file. URLs may
// hold {port} or {refused}, because the real ports are known only once the test runs.
std::vector<SyncCase> SyncCases() {
  const std::string hello = "Hello from the loopback server.\n";
  return {
      {"Success", "/hello.txt", RUK_DL_OK, hello},
      {"SchemeInAnyCase", "HTTP://127.0.0.1:{port}/hello.txt", RUK_DL_OK, hello},
      {"NotFoundIsTheStatus", "/missing", 404, std::nullopt},
      {"Redirect", "/redirect", RUK_DL_OK, hello},
      {"RedirectToFtpIsRefused", "/redirect-to?ftp://127.0.0.1:{port}/hello.txt",
       RUK_DL_REFUSED_SCHEME, std::nullopt},
      {"RedirectToFileIsRefused", "/redirect-to?file:///etc/hostname", RUK_DL_REFUSED_SCHEME,
       std::nullopt},
      {"RedirectLoop", "/redirect-loop", RUK_DL_TOO_MANY_REDIRECTS, std::nullopt},
      {"LengthPastTheSizeLimit", "/big/5000", RUK_DL_TOO_LARGE, std::nullopt, "", 1000},
      {"StreamPastTheSizeLimit", "/stream/5000", RUK_DL_TOO_LARGE, std::nullopt, "", 1000},
      {"ExactlyTheSizeLimit", "/big/1000", RUK_DL_OK, std::string(1000, 'b'), "", 1000},
      {"LargeUnderTheDefaultLimit", "/big/3000000", RUK_DL_OK, std::string(3000000, 'b')},
      {"Timeout", "/slow", RUK_DL_TIMEOUT, std::nullopt, "", 0, 1},
      {"ExtraHeaderIsSent", "/header", RUK_DL_OK, "hello there", "X-Ruk: hello there"},
      {"HeaderWithLineBreakIsRefused", "/header", RUK_DL_BAD_REQUEST, std::nullopt,
       "X-Ruk: a\r\nX-Other: b"},
      {"HeaderWithoutColonIsRefused", "/header", RUK_DL_BAD_REQUEST, std::nullopt, "X-Ruk"},
      {"FtpIsRefused", "ftp://127.0.0.1:{port}/hello.txt", RUK_DL_REFUSED_SCHEME, std::nullopt},
      {"FileIsRefused", "file:///etc/hostname", RUK_DL_REFUSED_SCHEME, std::nullopt},
      {"NoSchemeIsRefused", "127.0.0.1:{port}/hello.txt", RUK_DL_BAD_REQUEST, std::nullopt},
      {"EmptyUrl", "", RUK_DL_BAD_REQUEST, std::nullopt},
      {"SpaceInUrl", "/hello .txt", RUK_DL_BAD_REQUEST, std::nullopt},
      {"UnknownFlag", "/hello.txt", RUK_DL_BAD_REQUEST, std::nullopt, "", 0, 0, 4},
      {"ConnectionRefused", "http://127.0.0.1:{refused}/hello.txt", RUK_DL_CONNECTION_REFUSED,
       std::nullopt},
      {"UnknownHost", "http://no-such-host.invalid/hello.txt", RUK_DL_CANNOT_RESOLVE,
       std::nullopt},
  };
}

std::string Expand(std::string text, const std::string& placeholder, int value) {
  // Replaces the first occurrence only, which is enough as no case repeats a placeholder. Text
  // without it comes back unchanged, so callers can apply every expansion to every URL.
  const size_t at = text.find(placeholder);
  if (at != std::string::npos) text.replace(at, placeholder.size(), std::to_string(value));
  return text;
}

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of dumping
// the bytes of the struct.
void PrintTo(const SyncCase& c, std::ostream* out) { *out << c.name; }

class SyncDownloads : public Downloads, public ::testing::WithParamInterface<SyncCase> {};

TEST_P(SyncDownloads, GiveTheResultAndAWholeFileOrNone) {
  const SyncCase& c = GetParam();
  // rfind with position 0 can match only at the very start, so this is a prefix test. The empty
  // path of EmptyUrl does not match and goes to the library as an empty URL.
  std::string url = c.path.rfind('/', 0) == 0 ? Url(c.path) : c.path;
  url = Expand(Expand(url, "{port}", server_->port()), "{refused}", RefusingPort());
  // No reset is needed afterwards, since the detach in TearDown brings the defaults back for the
  // next case.
  if (c.sizeLimit) RukDlSetSizeLimit(c.sizeLimit);
  if (c.timeLimit) RukDlSetTimeLimit(c.timeLimit);
  EXPECT_EQ(Fetch(url, "out.bin", c.flags, c.header), c.result) << url;
  if (c.body) {
    EXPECT_EQ(dir_.Read("out.bin"), *c.body);
    // Listing the directory, rather than only reading out.bin, also catches a temporary file left
    // beside the finished one.
    EXPECT_EQ(DirectoryEntries(dir_.path()), std::set<std::string>{"out.bin"});
  } else {
    EXPECT_EQ(DirectoryEntries(dir_.path()), std::set<std::string>{}) << "no file, no temporary file";
  }
}

// The case name becomes the end of the test name, so it has to be unique in the table and use only
// characters GoogleTest accepts there, with no spaces or dashes.
INSTANTIATE_TEST_SUITE_P(Results, SyncDownloads, ::testing::ValuesIn(SyncCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The destination ----------------------------------------------------------

TEST_F(Downloads, AnExistingFileIsKeptUnlessReplaceIsAsked) {
  dir_.Write("out.txt", "old\n");
  // Without RUK_DL_REPLACE an existing destination is an error of its own, and the old bytes must
  // survive it. The same request with the flag then succeeds, which shows that the flag alone made
  // the difference.
  EXPECT_EQ(Fetch(Url("/hello.txt"), "out.txt"), RUK_DL_FILE_EXISTS);
  EXPECT_EQ(dir_.Read("out.txt"), "old\n");
  EXPECT_EQ(Fetch(Url("/hello.txt"), "out.txt", RUK_DL_REPLACE), RUK_DL_OK);
  EXPECT_EQ(dir_.Read("out.txt"), "Hello from the loopback server.\n");
  EXPECT_EQ(DirectoryEntries(dir_.path()), std::set<std::string>{"out.txt"});
}

TEST_F(Downloads, AFailedReplaceKeepsTheOldFile) {
  dir_.Write("out.txt", "old\n");
  // The replacement is permitted but the transfer fails, so the old file may be given up only once
  // the new one is complete.
  EXPECT_EQ(Fetch(Url("/missing"), "out.txt", RUK_DL_REPLACE), 404);
  EXPECT_EQ(dir_.Read("out.txt"), "old\n");
  EXPECT_EQ(DirectoryEntries(dir_.path()), std::set<std::string>{"out.txt"});
}

TEST_F(Downloads, UnwritableDestinations) {
  // The directory serves as a destination that exists but cannot be a file, both by its bare name
  // with replace allowed and with a trailing slash.
  mkdir(dir_.File("sub").c_str(), 0700);
  EXPECT_EQ(Fetch(Url("/hello.txt"), "missing-dir/out.txt"), RUK_DL_CANNOT_WRITE);
  EXPECT_EQ(Fetch(Url("/hello.txt"), "sub", RUK_DL_REPLACE), RUK_DL_CANNOT_WRITE);
  EXPECT_EQ(Fetch(Url("/hello.txt"), "sub/"), RUK_DL_CANNOT_WRITE);
  // An empty or null path is a malformed request, unlike the well-formed but unusable paths above,
  // which give RUK_DL_CANNOT_WRITE.
  EXPECT_EQ(RukDlDownload(0, Url("/hello.txt").c_str(), "", 0, 0, ""), RUK_DL_BAD_REQUEST);
  EXPECT_EQ(RukDlDownload(0, Url("/hello.txt").c_str(), nullptr, 0, 0, nullptr),
            RUK_DL_BAD_REQUEST);
  EXPECT_EQ(DirectoryEntries(dir_.path()), std::set<std::string>{"sub"});
  // A download aimed at the directory must not drop a file inside it either.
  EXPECT_EQ(DirectoryEntries(dir_.File("sub")), std::set<std::string>{});
}

// ---- Settings -----------------------------------------------------------------

TEST_F(Downloads, SettingsReturnThePreviousValueAndZeroRestoresTheDefault) {
  // Each call returns the value it replaces, so the next call reveals what the last one did:
  // setting 1000 returns the default, setting 0 returns 1000, and the call with -5 returns the
  // default again, proving that 0 restored it.
  EXPECT_EQ(RukDlSetSizeLimit(1000), RUK_DL_DEFAULT_SIZE_LIMIT);
  EXPECT_EQ(RukDlSetSizeLimit(0), 1000);
  EXPECT_EQ(RukDlSetSizeLimit(-5), RUK_DL_DEFAULT_SIZE_LIMIT);
  EXPECT_EQ(RukDlSetTimeLimit(3), RUK_DL_DEFAULT_TIME_LIMIT);
  EXPECT_EQ(RukDlSetTimeLimit(0), 3);
  // A CA file that does not exist is rejected with 0 when it is set, not later during a transfer.
  // The empty path is accepted with 1.
  EXPECT_EQ(RukDlSetCaFile(dir_.File("missing.pem").c_str()), 0);
  EXPECT_EQ(RukDlSetCaFile(""), 1);
}

TEST_F(Downloads, TheLastUserDetachingRestoresTheSettings) {
  RukDlSetSizeLimit(10);
  // Gives up the attachment made in SetUp, the only one at this point. Attaching again lets the
  // setting be read and leaves TearDown something to detach.
  RukDlDetach();
  RukDlAttach(Sink);
  EXPECT_EQ(RukDlSetSizeLimit(0), RUK_DL_DEFAULT_SIZE_LIMIT);
}

// ---- Asynchronous requests ------------------------------------------------------

TEST_F(Downloads, AsyncCompletionRaisesTheEventAfterTheResultIsKept) {
  const int32_t id = RukDlAsyncDownload(0, Url("/hello.txt").c_str(),
                                        dir_.File("a.txt").c_str(), 77, 5, "");
  // A positive return is the request's id; a request that cannot start returns a code instead.
  ASSERT_GT(id, 0);
  const auto events = WaitForEvents(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], std::make_pair(77, 5));
  // Read once without polling: when the event arrives the result must already be stored, so
  // RUK_DL_RUNNING here would mean the order is wrong.
  EXPECT_EQ(RukDlResult(id), RUK_DL_OK);
  EXPECT_EQ(dir_.Read("a.txt"), "Hello from the loopback server.\n");
}

TEST_F(Downloads, AsyncFailureIsTheResultOfTheRequest) {
  const int32_t id = RukDlAsyncDownload(0, Url("/missing").c_str(),
                                        dir_.File("a.txt").c_str(), -9, 1, "");
  // The request itself starts normally. The 404 shows up only later, as the kept result, and a
  // failed request still raises its event.
  ASSERT_GT(id, 0);
  EXPECT_EQ(WaitForEvents(1).size(), 1u);
  EXPECT_EQ(RukDlResult(id), 404);
  EXPECT_FALSE(dir_.Exists("a.txt"));
}

TEST_F(Downloads, TwoRequestsRunAtTheSameTime) {
  // The gate answers only when both requests wait at it together.
  const int32_t first = RukDlAsyncDownload(0, Url("/gate/2").c_str(),
                                           dir_.File("1.txt").c_str(), 50, 1, "");
  const int32_t second = RukDlAsyncDownload(0, Url("/gate/2").c_str(),
                                            dir_.File("2.txt").c_str(), 50, 2, "");
  ASSERT_GT(first, 0);
  ASSERT_GT(second, 0);
  EXPECT_NE(first, second);
  auto events = WaitForEvents(2);
  // The two requests may finish in either order. Pairs sort by code and then by argument, so with
  // equal codes {50, 1} comes first.
  std::sort(events.begin(), events.end());
  EXPECT_EQ(events, (std::vector<std::pair<int32_t, int32_t>>{{50, 1}, {50, 2}}));
  EXPECT_EQ(RukDlResult(first), RUK_DL_OK);
  EXPECT_EQ(RukDlResult(second), RUK_DL_OK);
  EXPECT_EQ(dir_.Read("1.txt"), "together\n");
  EXPECT_EQ(dir_.Read("2.txt"), "together\n");
}

TEST_F(Downloads, NoEventFlagLeavesOnlyTheResult) {
  const int32_t id = RukDlAsyncDownload(RUK_DL_NO_EVENT, Url("/hello.txt").c_str(),
                                        dir_.File("a.txt").c_str(), 77, 5, "");
  ASSERT_GT(id, 0);
  // No event will announce the end, so the result has to be polled.
  EXPECT_EQ(WaitForResult(id), RUK_DL_OK);
  // A request after it with an event: its event is the only one.
  RukDlAsyncDownload(0, Url("/hello.txt").c_str(), dir_.File("b.txt").c_str(), 78, 6, "");
  // The second request acts as a marker: comparing the whole log with {78, 6} would also expose a
  // stray {77, 5} from the first.
  EXPECT_EQ(WaitForEvents(1), (std::vector<std::pair<int32_t, int32_t>>{{78, 6}}));
}

TEST_F(Downloads, RequestsRefusedAtOnceGiveTheCodeAndNoEvent) {
  // The refusal comes back directly in place of an id, so there is nothing to wait for.
  EXPECT_EQ(RukDlAsyncDownload(0, "ftp://127.0.0.1/x", dir_.File("a").c_str(), 77, 5, ""),
            RUK_DL_REFUSED_SCHEME);
  dir_.Write("exists", "x");
  EXPECT_EQ(RukDlAsyncDownload(0, Url("/hello.txt").c_str(), dir_.File("exists").c_str(), 77,
                               5, ""),
            RUK_DL_FILE_EXISTS);
  const int32_t id = RukDlAsyncDownload(0, Url("/hello.txt").c_str(), dir_.File("b").c_str(),
                                        78, 6, "");
  // As the refused calls used code 77, an event from either of them would make this comparison
  // fail.
  EXPECT_EQ(WaitForEvents(1), (std::vector<std::pair<int32_t, int32_t>>{{78, 6}}));
  EXPECT_EQ(RukDlResult(id), RUK_DL_OK);
}

TEST_F(Downloads, UnknownRequestsAreReportedAsSuch) {
  // Covers zero, a negative number and a positive id that this test was not given.
  EXPECT_EQ(RukDlResult(0), RUK_DL_UNKNOWN_REQUEST);
  EXPECT_EQ(RukDlResult(-3), RUK_DL_UNKNOWN_REQUEST);
  EXPECT_EQ(RukDlResult(123456), RUK_DL_UNKNOWN_REQUEST);
}

TEST_F(Downloads, DetachingCancelsRunningRequestsAndLeavesNoFile) {
  const int32_t id = RukDlAsyncDownload(0, Url("/hold").c_str(), dir_.File("held.txt").c_str(),
                                        77, 5, "");
  ASSERT_GT(id, 0);
  // The server tells when the request is inside the transfer.
  ASSERT_EQ(Fetch(Url("/wait-hold"), "wait.txt"), RUK_DL_OK);
  EXPECT_EQ(RukDlResult(id), RUK_DL_RUNNING);
  RukDlDetach();
  EXPECT_EQ(DirectoryEntries(dir_.path()), std::set<std::string>{"wait.txt"});
  // Detaching drops the request's record as well, so its id is unknown rather than cancelled or
  // failed.
  EXPECT_EQ(RukDlResult(id), RUK_DL_UNKNOWN_REQUEST);
  std::lock_guard guard(Log().lock);
  EXPECT_TRUE(Log().events.empty()) << "a cancelled request raises no event";
  // Restores the attachment that TearDown will release.
  RukDlAttach(Sink);
}

TEST_F(Downloads, TooManyRequestsAtOnceAreRefused) {
  std::vector<int32_t> ids;
  // Held requests do not finish by themselves, so each one keeps its slot and the count really
  // reaches RUK_DL_MAX_ASYNC before the extra request is tried.
  for (int i = 0; i < RUK_DL_MAX_ASYNC; ++i) {
    ids.push_back(RukDlAsyncDownload(0, Url("/hold").c_str(),
                                     dir_.File("h" + std::to_string(i)).c_str(), 77, i, ""));
    ASSERT_GT(ids.back(), 0);
  }
  EXPECT_EQ(RukDlAsyncDownload(0, Url("/hello.txt").c_str(), dir_.File("more").c_str(), 77, 0,
                               ""),
            RUK_DL_BUSY);
  RukDlDetach();
  // Detaching has to end every held request and clean up after it; the refused one must not have
  // created its file either.
  EXPECT_EQ(DirectoryEntries(dir_.path()), std::set<std::string>{});
  RukDlAttach(Sink);
}

// ---- HTTPS with a certificate the test makes --------------------------------------

class SecureDownloads : public Downloads {
 protected:
  static void SetUpTestSuite() {
    // This static function hides the base version, so the plain server is started only through
    // this explicit call. The certificate is made before the TLS server because the server's
    // constructor takes it.
    Downloads::SetUpTestSuite();
    certDir_ = new TempDir();
    cert_ = MakeCertificate(certDir_->path());
    tlsServer_ = new LoopbackServer(cert_);
  }
  static void TearDownTestSuite() {
    // The server goes before the directory that holds its certificate files, and the base suite is
    // torn down last, in reverse order of set-up.
    delete tlsServer_;
    delete certDir_;
    Downloads::TearDownTestSuite();
  }
  void SetUp() override {
    Downloads::SetUp();
    ASSERT_TRUE(tlsServer_->Running());
  }
  // Static because the suite-level functions run without a fixture object, and so that one
  // certificate and one server serve the whole suite.
  static TempDir* certDir_;
  static Certificate cert_;
  static LoopbackServer* tlsServer_;
};
TempDir* SecureDownloads::certDir_ = nullptr;
Certificate SecureDownloads::cert_;
LoopbackServer* SecureDownloads::tlsServer_ = nullptr;

TEST_F(SecureDownloads, AnUnknownCertificateIsRefused) {
  // No CA file has been set in this test, so the certificate made for the suite has nothing to
  // vouch for it and the request ends in RUK_DL_TLS.
  EXPECT_EQ(Fetch(tlsServer_->Url("/hello.txt"), "s.txt"), RUK_DL_TLS);
  EXPECT_EQ(DirectoryEntries(dir_.path()), std::set<std::string>{});
}

TEST_F(SecureDownloads, APrivateCaFileIsTrusted) {
  // Must come before the fetch. Naming the test's own certificate as the CA file is what turns the
  // previous refusal into success.
  ASSERT_EQ(RukDlSetCaFile(cert_.certFile.c_str()), 1);
  EXPECT_EQ(Fetch(tlsServer_->Url("/hello.txt"), "s.txt"), RUK_DL_OK);
  EXPECT_EQ(dir_.Read("s.txt"), "Hello from the loopback server.\n");
}

TEST_F(SecureDownloads, ARedirectNeverLeavesTls) {
  ASSERT_EQ(RukDlSetCaFile(cert_.certFile.c_str()), 1);
  // The TLS server redirects to the plain server's /hello.txt. That page downloads fine when asked
  // for directly, so the refusal is due to the step from https down to http.
  EXPECT_EQ(Fetch(tlsServer_->Url("/redirect-to?" + Url("/hello.txt")), "s.txt"),
            RUK_DL_REFUSED_SCHEME);
  EXPECT_EQ(DirectoryEntries(dir_.path()), std::set<std::string>{});
}

TEST_F(SecureDownloads, ARedirectFromHttpToHttpsIsFollowed) {
  // Needed although the first request is plain http, because the redirect's target is checked
  // against this CA file.
  ASSERT_EQ(RukDlSetCaFile(cert_.certFile.c_str()), 1);
  EXPECT_EQ(Fetch(Url("/redirect-to?" + tlsServer_->Url("/hello.txt")), "s.txt"), RUK_DL_OK);
  EXPECT_EQ(dir_.Read("s.txt"), "Hello from the loopback server.\n");
}

}  // namespace
}  // namespace ruk::test
