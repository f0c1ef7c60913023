// Log objects and the run's log.
#include <gtest/gtest.h>

#include <string>

#include "host/host.h"
#include "tests/support/run_rukrun.h"

namespace ruk {
namespace {

LogObject* AsLog(uintptr_t r) { return reinterpret_cast<LogObject*>(r); }

TEST(LogObjects, LineCountCountsFormatNewlinesOnly) {
  uintptr_t r = LogCreate("unused", 0);
  ASSERT_EQ(r & 1, 0u);
  LogObject* log = AsLog(r);
  LogPrint(log, "a\nb\n");
  EXPECT_EQ(LogLineCount(log), 2u);
  LogPrint(log, "%s", "x\ny\nz\n");
  EXPECT_EQ(LogLineCount(log), 2u);
  LogClose(log);
  EXPECT_EQ(LogLineCount(nullptr), 0u);
}

TEST(LogObjects, FileLogWritesAndFlushes) {
  test::TempDir dir;
  SetCurDir((dir.path() + "/").c_str());
  uintptr_t r = LogCreate("my.log", 1);
  ASSERT_EQ(r & 1, 0u);
  LogPrint(AsLog(r), "n=%d\n", 5);
  EXPECT_EQ(dir.Read("my.log"), "n=5\n");  // flushed at once
  LogWriteBytes(AsLog(r), "a\0b", 3);
  EXPECT_EQ(LogLineCount(AsLog(r)), 1u);
  LogClose(AsLog(r));
  EXPECT_EQ(dir.Read("my.log"), std::string("n=5\na\0b", 7));
  SetCurDir("/");
}

// A log opened over an older, longer file: the old bytes are gone as soon
// as the first text is flushed, and a log closed unwritten leaves the file
// empty, as if it had been emptied when it was opened.
TEST(LogObjects, OlderFileIsReplaced) {
  test::TempDir dir;
  SetCurDir((dir.path() + "/").c_str());
  dir.Write("my.log", std::string(10000, 'o'));
  uintptr_t r = LogCreate("my.log", 1);
  ASSERT_EQ(r & 1, 0u);
  LogPrint(AsLog(r), "new\n");
  EXPECT_EQ(dir.Read("my.log"), "new\n");
  LogPrint(AsLog(r), "more\n");
  EXPECT_TRUE(LogClose(AsLog(r)));
  EXPECT_EQ(dir.Read("my.log"), "new\nmore\n");
  r = LogCreate("my.log", 1);
  ASSERT_EQ(r & 1, 0u);
  EXPECT_TRUE(LogClose(AsLog(r)));
  EXPECT_EQ(dir.Read("my.log"), "");
  SetCurDir("/");
}

TEST(LogObjects, CreateFailures) {
  SetCurDir("/nonexistent-ruk-dir/");
  EXPECT_EQ(LogCreate("x.log", 1), 9u);
  SetCurDir(("/" + std::string(250, 'd') + "/").c_str());
  EXPECT_EQ(LogCreate("123456789", 1), 5u);  // 252 + 9 reaches 261
  SetCurDir("/");
}

TEST(RunLog, CreatedAtFirstMessageInCurrentDirectory) {
  test::TempDir dir;
  SetCurDir((dir.path() + "/").c_str());
  EXPECT_FALSE(dir.Exists("Log.txt"));
  LogMessage("one %d\n", 1);
  LogMessageBytes("two", 3);
  EXPECT_EQ(dir.Read("Log.txt"), "one 1\ntwo");
  CloseRunLog();
  LogMessage("again\n");  // a new run's log replaces the old file
  CloseRunLog();
  EXPECT_EQ(dir.Read("Log.txt"), "again\n");
  SetCurDir("/");
}

}  // namespace
}  // namespace ruk
