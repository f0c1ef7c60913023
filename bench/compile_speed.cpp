// Compile speed on a large generated project: 100,000 source lines in 10
// files, 5,000 functions and 20,000 distinct string literals, compiled in
// process into a compiled file. Prints the time and whether it stays under
// the 1 second goal. Usage: ruk_bench_compile [work directory]
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

#include "compiler/codegen.h"
#include "compiler/compiler.h"
#include "host/host.h"

namespace {

constexpr int kFiles = 10;
constexpr int kFunctions = 5000;
constexpr int kLiteralsPerFunction = 4;

// One function: 20 lines with 4 literals of its own, arithmetic, a branch,
// a loop and a call of the function before it.
void WriteFunction(std::ofstream& out, int n) {
  out << "function int F" << n << "(int a, int b)\n{\n    int x;\n    string s;\n";
  for (int k = 0; k < kLiteralsPerFunction; ++k) {
    out << "    s = \"literal " << n << " number " << k << "\";\n";
  }
  out << "    x = a * 3 + b - " << n % 97 << ";\n"
      << "    if (x > 10) {\n        x = x - 1;\n    } else {\n        x = x + 1;\n    }\n"
      << "    while (x > 100) { x = x / 2; }\n"
      << "    DebugStr(\"shared text\");\n"
      << "    // a comment line\n";
  if (n > 0) {
    out << "    x = x + F" << n - 1 << "(a, b);\n";
  } else {
    out << "    x = x + 1;\n";
  }
  out << "    return x;\n}\n";
}

int WriteProject(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  std::ofstream project(dir / "speed.IN");
  int lines = 0;
  const int perFile = kFunctions / kFiles;
  for (int f = 0; f < kFiles; ++f) {
    std::string name = "part" + std::to_string(f) + ".src";
    project << name << "\n";
    std::ofstream src(dir / name);
    for (int n = f * perFile; n < (f + 1) * perFile; ++n) WriteFunction(src, n);
  }
  project << "main.src\n";
  std::ofstream(dir / "main.src") << "function int StartUp()\n{\n    return F" << kFunctions - 1
                                  << "(1, 2);\n}\n";
  for (auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() != ".src") continue;
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) ++lines;
  }
  return lines;
}

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path dir = argc > 1 ? argv[1] : std::filesystem::temp_directory_path() / "ruk_compile_speed";
  dir = std::filesystem::absolute(dir);
  int lines = WriteProject(dir);
  ruk::SetCurDir((dir.string() + "/").c_str());
  ruk::SetDiagnosticStream(stderr);

  std::string project = (dir / "speed.IN").string();
  std::string output = (dir / "speed.RUK").string();
  ruk::ProjectOptions options;
  options.target = ruk::ProjectTarget::File;
  options.outputPath = output.c_str();
  options.environment = ruk::HostCompilerEnvironment(false);
  ruk::ProjectOutcome outcome;

  // The machine is shared, so the process's CPU time is the figure that
  // counts; the wall time is shown beside it.
  auto start = std::chrono::steady_clock::now();
  std::clock_t cpuStart = std::clock();
  int result = ruk::CompileProjectWith(project.c_str(), options, &outcome);
  double cpu = static_cast<double>(std::clock() - cpuStart) / CLOCKS_PER_SEC;
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  std::printf("compile %d lines, %d functions, %d distinct literals: %.3f s CPU, %.3f s wall (%s the 1 s goal), %d error(s)\n",
              lines, kFunctions, kFunctions * kLiteralsPerFunction, cpu, wall,
              cpu < 1.0 ? "within" : "OVER", outcome.errors);
  return result == 0 && outcome.errors == 0 && outcome.delivered ? 0 : 1;
}
