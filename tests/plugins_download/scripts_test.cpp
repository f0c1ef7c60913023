// RUK projects that download from the loopback server, run by the real
// rukrun with the real plug-ins. Each program scripts/NAME.src has beside
// it the Log.txt it must leave (NAME.log), its exit code (NAME.exit) and
// the files the run leaves in its directory (NAME.files). "@BASE@" in the
// program stands for the server's address.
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
  std::set<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != ".." && name != "main.IN" && name != "main.src" &&
          name != "Log.txt") {
        names.insert(name);
      }
    }
    closedir(d);
  }
  return names;
}

class DownloadScripts : public ::testing::TestWithParam<const char*> {
 protected:
  static void SetUpTestSuite() {
    setenv("no_proxy", "*", 1);
    server_ = new LoopbackServer();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static LoopbackServer* server_;
};
LoopbackServer* DownloadScripts::server_ = nullptr;

TEST_P(DownloadScripts, LeaveTheirLogExitCodeAndFiles) {
  ASSERT_TRUE(server_->Running());
  const std::string name = GetParam();
  const std::string source = ReadFile(kScripts + name + ".src");
  ASSERT_FALSE(source.empty());
  TempDir dir;
  dir.Write("main.IN", "main.src\n");
  dir.Write("main.src", ReplaceAll(source, "@BASE@", server_->Url("")));
  const RunResult r = RunTool("rukrun", {dir.File("main.IN")}, dir.path());
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.exitCode, std::atoi(ReadFile(kScripts + name + ".exit").c_str())) << r.stderrText;
  EXPECT_EQ(dir.Read("Log.txt"), ReadFile(kScripts + name + ".log")) << r.stderrText;
  EXPECT_EQ(LeftFiles(dir.path()), Lines(ReadFile(kScripts + name + ".files")));
}

INSTANTIATE_TEST_SUITE_P(Scripts, DownloadScripts,
                         ::testing::Values("sync", "async", "end_of_run", "ended_by_event"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace ruk::test
