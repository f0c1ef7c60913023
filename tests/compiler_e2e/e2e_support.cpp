/*
 * Puts small projects on disk, runs the real tools on them and turns what they leave behind into
 * values a test can compare. Both runners call WriteProject first, because the tool is started
 * with the path of the project file it names, and both pass the same environment so that message
 * texts are predictable. CodeWords and ErrorMessages work on the results afterwards: one on the
 * compiled file, the other on the captured stderr.
 */
#include "tests/compiler_e2e/e2e_support.h"

#include <cstdio>
#include <sstream>

#include "vm/format.h"

namespace ruk::test {

std::string WriteProject(const TempDir& dir, const ProjectFiles& files) {
  std::string project;
  for (const auto& [name, content] : files) {
    dir.Write(name, content);
    // With several ".IN" files the last one wins. The size test keeps the subtraction from
    // wrapping on short names.
    if (name.size() > 3 && name.compare(name.size() - 3, 3, ".IN") == 0) project = name;
  }
  if (project.empty()) {
    project = "main.IN";
    dir.Write(project, "main.src\n");
  }
  return project;
}

std::string DebugLine(int32_t value) {
  char line[64];
  // For example, -1 gives "0xFFFFFFFF (-1)".
  std::snprintf(line, sizeof line, "0x%08X (%d)\n", static_cast<uint32_t>(value), value);
  return line;
}

std::string Summary(int errors) {
  return "FOUND " + std::to_string(errors) + " ERROR(S) AT COMPILE PROCESS\n";
}

// The compiler's own messages, every one of them, as the listing has them:
// Japanese and no error held back on the terminal.
const std::vector<std::string> kEveryReportedMessage = {"LANG=ja_JP.UTF-8", "RUK_ALL_ERRORS=1"};

RunResult RunProject(const TempDir& dir, const ProjectFiles& files) {
  std::string project = WriteProject(dir, files);
  return RunToolWithEnvironment(kTestRukrun, {dir.File(project)}, dir.path(), kEveryReportedMessage);
}

RunResult CompileProject(const TempDir& dir, const ProjectFiles& files,
                         const std::vector<std::string>& extra) {
  std::string project = WriteProject(dir, files);
  std::vector<std::string> args{dir.File(project)};
  args.insert(args.end(), extra.begin(), extra.end());
  return RunToolWithEnvironment("rukc", args, dir.path(), kEveryReportedMessage);
}

std::vector<uint32_t> CodeWords(const std::string& compiledFile) {
  std::string bytes = ReadFile(compiledFile);
  if (bytes.size() < kCompiledHeaderBytes || bytes.compare(0, 4, kCompiledMagic, 4) != 0) return {};
  auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  uint32_t count = ReadLE32(p + 4);
  // 4ull makes the product 64 bits wide: in 32 bits a count of 0x40000000 would wrap to 0 and
  // pass.
  if (bytes.size() < kCompiledHeaderBytes + 4ull * count) return {};
  std::vector<uint32_t> words(count);
  for (uint32_t i = 0; i < count; ++i) words[i] = ReadLE32(p + kCompiledHeaderBytes + 4 * i);
  return words;
}

std::vector<std::string> ErrorMessages(const std::string& stderrText) {
  std::vector<std::string> messages;
  std::istringstream in(stderrText);
  std::string line;
  const std::string marker = ": error: ";
  while (std::getline(in, line)) {
    // Lines without the marker, such as the quoted source and the caret, are dropped.
    size_t at = line.find(marker);
    if (at != std::string::npos) messages.push_back(line.substr(at + marker.size()));
  }
  return messages;
}

}  // namespace ruk::test
