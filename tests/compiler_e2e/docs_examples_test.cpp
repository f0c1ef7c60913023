// Every RUK block of docs/language.md is a complete program: it compiles,
// runs, and writes the Log.txt shown in the log block that follows it.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/compiler_e2e/e2e_support.h"

namespace ruk::test {
namespace {

struct DocExample {
  int line = 0;          // where the block starts in the guide
  std::string source;
  bool hasLog = false;
  std::string log;
};

// The fenced blocks marked "ruk", each with the "log" block right after it.
std::vector<DocExample> ExtractExamples(const std::string& markdown) {
  std::vector<DocExample> examples;
  std::istringstream in(markdown);
  std::string line;
  int number = 0;
  enum { Text, Code, WaitLog, Log } state = Text;
  while (std::getline(in, line)) {
    ++number;
    switch (state) {
      case Text:
        if (line == "```ruk") {
          examples.push_back({number + 1, "", false, ""});
          state = Code;
        }
        break;
      case Code:
        if (line == "```") {
          state = WaitLog;
        } else {
          examples.back().source += line + "\n";
        }
        break;
      case WaitLog:
        if (line.empty()) break;
        if (line == "```log") {
          examples.back().hasLog = true;
          state = Log;
        } else if (line == "```ruk") {
          examples.push_back({number + 1, "", false, ""});
          state = Code;
        } else {
          state = Text;
        }
        break;
      case Log:
        if (line == "```") {
          state = Text;
        } else {
          examples.back().log += line + "\n";
        }
        break;
    }
  }
  return examples;
}

TEST(LanguageGuide, EveryExampleCompilesAndRuns) {
  std::string guide = ReadFile(std::string(RUK_SOURCE_DIR) + "/docs/language.md");
  ASSERT_FALSE(guide.empty());
  std::vector<DocExample> examples = ExtractExamples(guide);
  EXPECT_GE(examples.size(), 10u);
  for (const DocExample& e : examples) {
    SCOPED_TRACE("example at docs/language.md line " + std::to_string(e.line));
    TempDir dir;
    RunResult compiled = CompileProject(dir, {{"main.src", e.source}});
    EXPECT_EQ(compiled.exitCode, 0) << compiled.stderrText;
    RunResult run = RunTool("rukrun", {dir.File("main.IN")}, dir.path());
    EXPECT_EQ(run.exitCode, 0) << run.stderrText;
    EXPECT_EQ(run.stderrText, "");
    if (e.hasLog) {
      EXPECT_EQ(dir.Read("Log.txt"), e.log);
    }
  }
}

}  // namespace
}  // namespace ruk::test
