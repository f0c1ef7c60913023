// Every example program in docs/plugins.md (a ```ruk block) compiles and
// runs with the real rukrun and plug-ins; where a ```log block follows it,
// Log.txt must hold exactly that text.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/support/run_rukrun.h"

namespace ruk::test {
namespace {

struct Example {
  int line = 0;  // where the block starts in the document
  std::string source;
  bool hasLog = false;
  std::string log;
};

// Splits the document into fenced blocks and pairs each ruk block with the
// log block right after it.
std::vector<Example> ReadExamples(const std::string& document) {
  std::vector<Example> examples;
  std::istringstream in(document);
  std::string line, fence, body;
  int number = 0, start = 0;
  bool inside = false, logNext = false;
  while (std::getline(in, line)) {
    ++number;
    if (!inside && line.rfind("```", 0) == 0) {
      inside = true;
      fence = line.substr(3);
      body.clear();
      start = number;
      continue;
    }
    if (inside && line == "```") {
      inside = false;
      if (fence == "ruk") {
        examples.push_back({start, body, false, {}});
        logNext = true;
      } else if (fence == "log" && logNext && !examples.empty()) {
        examples.back().hasLog = true;
        examples.back().log = body;
        logNext = false;
      } else {
        logNext = false;
      }
      continue;
    }
    if (inside) {
      body += line + "\n";
    } else if (!line.empty()) {
      logNext = false;  // prose between the blocks: the log belongs to nothing
    }
  }
  return examples;
}

TEST(PluginDocs, EveryExampleCompilesAndRuns) {
  const std::string document = ReadFile(std::string(RUK_SOURCE_DIR) + "/docs/plugins.md");
  ASSERT_FALSE(document.empty());
  const std::vector<Example> examples = ReadExamples(document);
  ASSERT_GE(examples.size(), 3u);
  for (const Example& e : examples) {
    TempDir dir;
    dir.Write("main.IN", "main.src\n");
    dir.Write("main.src", e.source);
    const RunResult run = RunTool("rukrun", {dir.File("main.IN")}, dir.path());
    EXPECT_EQ(run.exitCode, 0) << "example at line " << e.line << "\n" << dir.Read("Log.txt");
    if (e.hasLog) {
      EXPECT_EQ(dir.Read("Log.txt"), e.log) << "example at line " << e.line;
    }
  }
}

}  // namespace
}  // namespace ruk::test
