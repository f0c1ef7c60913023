// The compile errors a person sees for common mistakes: one error per
// mistake with a useful first message, in English by default and in
// Japanese under a Japanese locale, while Log.txt keeps its count and the
// listing every original message.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/run_rukrun.h"

namespace ruk::test {
namespace {

using Files = std::vector<std::pair<std::string, std::string>>;

struct MistakeCase {
  const char* name;
  Files files;                 // main.IN lists main.src unless given
  int errors;                  // the count Log.txt keeps
  std::string position;        // "file:line:column" of the one error shown
  std::string english;         // its message
  std::string japanese;        // its message under LANG=ja_JP.UTF-8
  std::vector<std::string> notes;  // further lines that must appear (English)
};

std::vector<MistakeCase> Cases() {
  return {
      {"DeclarationAfterStatement",
       {{"main.src", "function int StartUp() {\n    Debug(1);\n    int x;\n    x = 2;\n    Debug(x);\n}\n"}},
       9, "main.src:3:5", "declarations must come first in a function body ('int' after a statement)",
       "宣言は関数本体の先頭に置く必要がある ('int')", {"(and 8 more in this statement)"}},
      {"StartUpReturningVoid",
       {{"main.src", "function void StartUp() {\n    Debug(1);\n}\n"}},
       12, "main.src:1:15", "StartUp must be declared as 'function int StartUp()'",
       "StartUp は 'function int StartUp()' と宣言する必要がある", {"(and 11 more in this statement)"}},
      {"IncludedTwice",
       {{"main.src", "include(\"b.src\");\ninclude(\"b.src\");\nfunction int StartUp() {\n    Debug(F());\n}\n"},
        {"b.src", "function int F() {\n    return 1;\n}\n"}},
       9, "b.src:1:14", "function defined twice", "関数の二重定義", {"note: included from main.src:2\n"}},
      {"UnterminatedString",
       {{"main.src", "function int StartUp() {\n    DebugStr(\"abc);\n    Debug(1);\n}\n"}},
       4, "main.src:2:14", "unterminated string literal", "文字列が閉じられていない",
       {"(and 4 more in this statement)"}},
      {"LiteralTooLong",
       {{"main.src", "function int StartUp() {\n    DebugStr(\"" + std::string(300, 'x') + "\");\n}\n"}},
       3, "main.src:2:14", "string literal longer than 255 bytes", "文字列リテラルが 255 バイトを超えている", {}},
      {"MissingSemicolonCaretAfterPreviousToken",
       {{"main.src", "function int StartUp() {\n    Debug(1)\n    Debug(2);\n}\n"}},
       -1, "main.src:2:13", "';' expected", "';' が見つからない", {}},
  };
}

int CountOf(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class MistakeTest : public ::testing::TestWithParam<MistakeCase> {};

TEST_P(MistakeTest, ShowsOneUsefulError) {
  const MistakeCase& c = GetParam();
  for (bool japanese : {false, true}) {
    SCOPED_TRACE(japanese ? "ja_JP.UTF-8" : "default locale");
    TempDir dir;
    bool hasProject = false;
    for (const auto& [name, content] : c.files) {
      dir.Write(name, content);
      hasProject = hasProject || name == "main.IN";
    }
    if (!hasProject) dir.Write("main.IN", "main.src\n");
    std::vector<std::string> settings;
    if (japanese) settings.push_back("LANG=ja_JP.UTF-8");
    RunResult r = RunToolWithEnvironment("rukrun", {"main.IN"}, dir.path(), settings);
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_EQ(CountOf(r.stderrText, ": error: "), 1) << r.stderrText;
    const std::string head = c.position + ": error: " + (japanese ? c.japanese : c.english) + "\n";
    EXPECT_EQ(r.stderrText.rfind(head, 0), 0u) << r.stderrText;
    if (!japanese) {
      for (const std::string& note : c.notes) EXPECT_NE(r.stderrText.find(note), std::string::npos) << note;
    }
    if (c.errors > 0) {
      EXPECT_EQ(dir.Read("Log.txt"), "FOUND " + std::to_string(c.errors) + " ERROR(S) AT COMPILE PROCESS\n");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Common, MistakeTest, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Every error stays in the listing, in its original text, however few the
// terminal shows; RUK_ALL_ERRORS=1 shows them all on the terminal too.
TEST(MistakeListing, KeepsEveryOriginalMessage) {
  TempDir dir;
  dir.Write("main.IN", "main.src\n");
  dir.Write("main.src", "function void StartUp() {\n    Debug(1);\n}\n");
  RunResult r = RunTool("rukc", {"main.IN", "--listing", "main.lst"}, dir.path());
  EXPECT_EQ(r.exitCode, 1);
  std::string listing = dir.Read("main.lst");
  EXPECT_EQ(CountOf(listing, "ERROR: "), 12) << listing;
  EXPECT_EQ(CountOf(listing, "ERROR: 不正な private 宣言\n"), 9) << listing;
  EXPECT_EQ(CountOf(r.stderrText, ": error: "), 1) << r.stderrText;

  RunResult all = RunToolWithEnvironment("rukrun", {"main.IN"}, dir.path(), {"RUK_ALL_ERRORS=1"});
  EXPECT_EQ(CountOf(all.stderrText, ": error: "), 12) << all.stderrText;
  EXPECT_EQ(CountOf(all.stderrText, "invalid declaration"), 9) << all.stderrText;
}

// Separate mistakes in separate statements each get their error.
TEST(MistakeListing, SeparateMistakesAreEachShown) {
  TempDir dir;
  dir.Write("main.IN", "main.src\n");
  dir.Write("main.src", "function int StartUp() {\n    Debug(a);\n    Debug(2);\n    Debug(b);\n}\n");
  RunResult r = RunTool("rukrun", {"main.IN"}, dir.path());
  EXPECT_EQ(CountOf(r.stderrText, ": error: "), 2) << r.stderrText;
  EXPECT_NE(r.stderrText.find("main.src:2:11: error: unknown word 'a'"), std::string::npos) << r.stderrText;
  EXPECT_NE(r.stderrText.find("main.src:4:11: error: unknown word 'b'"), std::string::npos) << r.stderrText;
}

}  // namespace
}  // namespace ruk::test
