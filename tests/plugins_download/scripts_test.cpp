// RUK projects that download from the loopback server, run by the real
// rukrun with the real plug-ins. Each program scripts/NAME.src has beside
// it the Log.txt it must leave (NAME.log), its exit code (NAME.exit) and
// the files the run leaves in its directory (NAME.files). "@BASE@" in the
// program stands for the server's address, "@REFUSED@" for a port where
// nobody listens.
#include <dirent.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <sstream>
#include <string>

#include "loopback_server.h"
#include "tests/support/run_rukrun.h"

namespace ruk::test {
namespace {

const std::string kScripts = RUK_SOURCE_DIR "/tests/plugins_download/scripts/";

std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

std::set<std::string> Lines(const std::string& text) {
  std::set<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.insert(line);
  }
  return lines;
}

// What the run left besides the project and the log.
std::set<std::string> LeftFiles(const std::string& dir) {
  std::set<std::string> names = DirectoryEntries(dir);
  for (const char* kept : {"main.IN", "main.src", "Log.txt"}) names.erase(kept);
  return names;
}

class DownloadScripts : public WithLoopbackServer<::testing::TestWithParam<const char*>> {};

TEST_P(DownloadScripts, LeaveTheirLogExitCodeAndFiles) {
  ASSERT_TRUE(server_->Running());
  const std::string name = GetParam();
  const std::string source = ReadFile(kScripts + name + ".src");
  ASSERT_FALSE(source.empty());
  TempDir dir;
  dir.Write("main.IN", "main.src\n");
  dir.Write("main.src", ReplaceAll(ReplaceAll(source, "@BASE@", server_->Url("")), "@REFUSED@",
                                   std::to_string(RefusingPort())));
  const RunResult r = RunTool("rukrun", {dir.File("main.IN")}, dir.path());
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.exitCode, std::atoi(ReadFile(kScripts + name + ".exit").c_str())) << r.stderrText;
  EXPECT_EQ(dir.Read("Log.txt"), ReadFile(kScripts + name + ".log")) << r.stderrText;
  EXPECT_EQ(LeftFiles(dir.path()), Lines(ReadFile(kScripts + name + ".files")));
}

INSTANTIATE_TEST_SUITE_P(Scripts, DownloadScripts,
                         ::testing::Values("sync", "async", "limits", "end_of_run",
                                           "ended_by_event"),
                         [](const auto& info) { return std::string(info.param); });

// The example of the plug-in's section in docs/plugins.md (the "ruk
// loopback" block) runs against the server in place of port 8000, and
// leaves the log shown after it.
TEST_F(DownloadScripts, TheDocumentedExampleRunsAsShown) {
  ASSERT_TRUE(server_->Running());
  const std::string doc = ReadFile(RUK_SOURCE_DIR "/docs/plugins.md");
  const size_t start = doc.find("```ruk loopback\n");
  ASSERT_NE(start, std::string::npos);
  const size_t body = start + std::string("```ruk loopback\n").size();
  const size_t end = doc.find("```\n", body);
  const size_t logStart = doc.find("```log\n", end + 4);
  ASSERT_NE(logStart, std::string::npos);
  const size_t logBody = logStart + std::string("```log\n").size();
  const std::string log = doc.substr(logBody, doc.find("```\n", logBody) - logBody);
  TempDir dir;
  dir.Write("main.IN", "main.src\n");
  dir.Write("main.src",
            ReplaceAll(doc.substr(body, end - body), "http://127.0.0.1:8000", server_->Url("")));
  const RunResult r = RunTool("rukrun", {dir.File("main.IN")}, dir.path());
  EXPECT_EQ(r.exitCode, 0) << r.stderrText;
  EXPECT_EQ(dir.Read("Log.txt"), log);
  EXPECT_EQ(LeftFiles(dir.path()), std::set<std::string>{"hello.txt"});
}

}  // namespace
}  // namespace ruk::test
