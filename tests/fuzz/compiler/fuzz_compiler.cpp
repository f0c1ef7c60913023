// Fuzz target: arbitrary bytes as the one source file of a project, compiled
// by the whole compiler in this process exactly as rukrun compiles a project
// (project file, lexer, declarations, statements, expressions, includes,
// @Starter/@Terminator, link, hand-over to the machine). A program that
// compiles is then run with a small instruction budget and a module loader
// that finds nothing, so the compiler's code meets the machine's checks.
//
// The scratch directory (the host's current directory) holds the project,
// the source written afresh for each input, and a small library the source
// may include. Inputs of odd length are compiled with the project's "-D"
// line (debug tracing), so both code shapes are covered.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "compiler/codegen.h"
#include "compiler/compiler.h"
#include "host/host.h"
#include "vm/testing.h"
#include "vm/vm.h"

namespace {

// Included as include("lib.src"); its public names meet the fuzzed ones.
constexpr char kLibrary[] = R"RUK(const LIMIT = 10;
string greeting = "hi";
int counter;
public function int Twice(int n) {
    return n * 2;
}
public function string Tag(string s) {
    return "[" s "]";
}
)RUK";

std::string g_scratch;
std::string g_project;
std::string g_debugProject;
std::string g_source;

bool WriteFile(const std::string& path, const void* bytes, size_t size) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = std::fwrite(bytes, 1, size, f) == size;
  return std::fclose(f) == 0 && ok;
}

bool WriteText(const std::string& path, const std::string& text) {
  return WriteFile(path, text.data(), text.size());
}

void* FindNoLibrary(const char*) { return nullptr; }
void* FindNoSymbol(void*, const char*) { return nullptr; }
void UnloadNothing(void*) {}

bool SetUpOnce() {
  std::string pattern =
      (std::filesystem::temp_directory_path() / "ruk-fuzz-compiler-XXXXXX").string();
  if (!mkdtemp(pattern.data())) std::abort();
  g_scratch = pattern + "/";
  g_project = g_scratch + "fuzz.IN";
  g_debugProject = g_scratch + "fuzz-d.IN";
  g_source = g_scratch + "fuzz.src";
  if (!WriteText(g_project, "fuzz.src\n") || !WriteText(g_debugProject, "-D\nfuzz.src\n") ||
      !WriteText(g_scratch + "lib.src", kLibrary)) {
    std::abort();
  }
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(g_scratch, ec);
  });

  // Log.txt and includes go to the host's current directory; libFuzzer reads
  // its corpus by relative paths, so the process goes back where it was.
  std::error_code ec;
  std::filesystem::path here = std::filesystem::current_path(ec);
  ruk::SetCurDir(g_scratch.c_str());
  if (!ec) std::filesystem::current_path(here, ec);

  // Diagnostics are still formatted (that code sees the hostile bytes too),
  // but not shown.
  static std::FILE* sink = std::fopen("/dev/null", "w");
  ruk::SetDiagnosticStream(sink);

  static const ruk::testing::ModuleLoader loader{FindNoLibrary, FindNoSymbol, UnloadNothing};
  ruk::testing::SetModuleLoader(&loader);
  ruk::testing::SetInstructionBudget(20000);
  ruk::testing::SetEndProcessReturns(true);
  ruk::ConnectMachine();
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = SetUpOnce();
  (void)ready;
  if (!WriteFile(g_source, data, size)) return 0;
  const std::string& project = (size & 1) ? g_debugProject : g_project;
  ruk::ProjectOutcome outcome;
  ruk::CompileProject(project.c_str(), nullptr, &outcome);
  if (outcome.delivered) {
    ruk::PrepareStringList();
    ruk::RunProgram(nullptr);
  }
  ruk::ReleaseProgram();
  ruk::ReleaseAllStrings();
  ruk::CloseRunLog();  // the next compile starts Log.txt afresh, so it stays small
  return 0;
}
