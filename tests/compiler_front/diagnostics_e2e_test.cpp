// Diagnostics through the real rukrun: every compile error on stderr is
// "path:line:column: error: message", the source line (Shift-JIS shown in
// UTF-8) and a caret under the token; a run that stops on an unhandled
// event names the source line of the statement.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/run_rukrun.h"

namespace ruk::test {
namespace {

struct Diagnostic {
  std::string file;
  int line = 0;
  int column = 0;
  std::string message;
  std::string sourceLine;
  std::string caretLine;
};

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The diagnostics of stderr, each with the two lines after its head.
std::vector<Diagnostic> ParseDiagnostics(const std::string& stderrText) {
  static const std::regex head(R"(^(.*):(\d+):(\d+): error: (.*)$)");
  std::vector<std::string> lines = Lines(stderrText);
  std::vector<Diagnostic> out;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::smatch m;
    if (!std::regex_match(lines[i], m, head)) continue;
    Diagnostic d{m[1], std::stoi(m[2]), std::stoi(m[3]), m[4], "", ""};
    if (i + 2 < lines.size()) {
      d.sourceLine = lines[i + 1];
      d.caretLine = lines[i + 2];
    }
    out.push_back(d);
  }
  return out;
}

std::string BaseName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// Two sources with one error each after a multi-byte character: a UTF-8
// file (あ takes two terminal columns) and a Shift-JIS file (the same
// character as 0x82 0xA0, shown converted).
TEST(DiagnosticsEndToEnd, PointAtTheTokenInEachEncoding) {
  TempDir dir;
  dir.Write("diag.IN", "utf8.src\nsjis.src\n");
  dir.Write("utf8.src",
            "function int StartUp()\n{\n    string s;\n\ts = \"\xE3\x81\x82\"; zz = 1;\n    return 0;\n}\n");
  dir.Write("sjis.src", "function int F()\n{\n    string s;\n    s = \"\x82\xA0\"; yy = 2;\n    return 0;\n}\n");
  RunResult r = RunTool("rukrun", {dir.File("diag.IN")}, dir.path());
  EXPECT_EQ(r.exitCode, 3);
  std::vector<Diagnostic> d = ParseDiagnostics(r.stderrText);
  ASSERT_GE(d.size(), 2u) << r.stderrText;

  EXPECT_EQ(BaseName(d[0].file), "utf8.src");
  EXPECT_EQ(d[0].line, 4);
  EXPECT_EQ(d[0].column, 11);  // tab, s, blank, =, blank, quote, あ, quote, ;, blank, zz
  EXPECT_EQ(d[0].message, "unknown word 'zz'");
  EXPECT_EQ(d[0].sourceLine, "\ts = \"\xE3\x81\x82\"; zz = 1;");
  EXPECT_EQ(d[0].caretLine, "\t          ^");

  const Diagnostic* sjis = nullptr;
  for (const Diagnostic& x : d) {
    if (BaseName(x.file) == "sjis.src") {
      sjis = &x;
      break;
    }
  }
  ASSERT_NE(sjis, nullptr) << r.stderrText;
  EXPECT_EQ(sjis->line, 4);
  EXPECT_EQ(sjis->column, 14);
  EXPECT_EQ(sjis->message, "unknown word 'yy'");
  EXPECT_EQ(sjis->sourceLine, "    s = \"\xE3\x81\x82\"; yy = 2;");
  EXPECT_EQ(sjis->caretLine, "              ^");
  EXPECT_NE(dir.Read("Log.txt").find("AT COMPILE PROCESS"), std::string::npos);
}

TEST(DiagnosticsEndToEnd, UnhandledEventNamesTheStatementLine) {
  TempDir dir;
  dir.Write("stop.IN", "stop.src\n");
  dir.Write("stop.src",
            "int zero = 0;\nfunction int StartUp()\n{\n    int i;\n    i = 1;\n    i = i / zero;\n"
            "    i = 2;\n    return 0;\n}\n");
  RunResult r = RunTool("rukrun", {dir.File("stop.IN")}, dir.path());
  EXPECT_NE(r.stderrText.find("stop.src:6"), std::string::npos) << r.stderrText;
}

// `rukrun game.IN` from the project's directory names the source as the
// project line gives it, not by the absolute path the run flow works with.
TEST(DiagnosticsEndToEnd, NameSourcesAsTheUserNamedTheProject) {
  TempDir dir;
  dir.Write("game.IN", "lib/main.src\n");
  dir.Write("lib/main.src", "function int StartUp()\n{\n    zz = 1;\n}\n");
  RunResult r = RunTool("rukrun", {"game.IN"}, dir.path());
  std::vector<Diagnostic> d = ParseDiagnostics(r.stderrText);
  ASSERT_FALSE(d.empty()) << r.stderrText;
  EXPECT_EQ(d[0].file, "lib/main.src");
  EXPECT_EQ(d[0].line, 3);
}

// One line is quoted for its first 10 errors only; later errors on it print
// just their position line, so a line full of errors costs linear time.
TEST(DiagnosticsEndToEnd, QuoteALineForItsFirstTenErrorsOnly) {
  TempDir dir;
  std::string body;
  for (int i = 0; i < 15; ++i) body += "zz = 1; ";
  dir.Write("many.IN", "many.src\n");
  dir.Write("many.src", "function int StartUp()\n{\n    " + body + "\n}\n");
  // Every error shown: without RUK_ALL_ERRORS the line's later errors are
  // held back as following from the first.
  RunResult r = RunToolWithEnvironment("rukrun", {"many.IN"}, dir.path(), {"RUK_ALL_ERRORS=1"});
  std::vector<std::string> lines = Lines(r.stderrText);
  int heads = 0, quotes = 0;
  for (const std::string& line : lines) {
    if (line.rfind("many.src:3:", 0) == 0) ++heads;
    if (line.find("zz = 1;") != std::string::npos) ++quotes;
  }
  EXPECT_GE(heads, 15) << r.stderrText;
  EXPECT_EQ(quotes, 10) << r.stderrText;
}

}  // namespace
}  // namespace ruk::test
