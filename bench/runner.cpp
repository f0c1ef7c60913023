// ruk_bench_runner: runs each benchmark program with rukrun and the same
// algorithm with lua5.4 in the same run, best of several repetitions, and
// prints both wall times and their ratio; then rukrun's start-up cost on an
// empty program (wall time and peak memory) and the cases kept in their own
// binaries (string append, compile speed).
//
// Usage: ruk_bench_runner [--reps N] [NAME...]   (names filter the table)
//
// A benchmark is a program rukrun is given (a compiled ".RUK" or, once the
// compiler is there, a project ".IN" with its sources beside it) and a Lua
// script; to add one, add a row to kBenchmarks.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Where a program file lives: generated into the build tree at build time,
// or kept in the source tree.
enum class Root { Generated, Source };

struct Benchmark {
  const char* name;
  Root root;
  const char* program;      // relative to its root
  const char* lua;          // relative to bench/lua
  const char* expectedLog;  // what the program leaves in Log.txt
  const char* expectedLua;  // what the Lua script prints
};

const Benchmark kBenchmarks[] = {
    {"fib(32) recursive", Root::Generated, "fib.RUK", "fib.lua", "0x00213D05 (2178309)\n", "2178309\n"},
    {"loop 3000x3000 (i*j)%7", Root::Generated, "loop.RUK", "loop.lua", "0x016103A5 (23135141)\n",
     "23135141\n"},
    {"string building 20,000 joins", Root::Source, "bench/ruk/strbuild/strbuild.IN", "strbuild.lua",
     "0x00030D40 (200000)\n", "200000\n"},
    {"sieve 2,000,000 (Array)", Root::Source, "bench/plugins/sieve/sieve.IN", "sieve.lua",
     "0x000245C5 (148933)\n", "148933\n"},
    {"word count 200,000 (Assoc)", Root::Source, "bench/plugins/wordcount/wordcount.IN", "wordcount.lua",
     "0x00001388 (5000)\n0x00000028 (40)\n", "5000\n40\n"},
    {"event handlers 500,000 codes", Root::Source, "bench/ruk/handlers/handlers.IN", "handlers.lua",
     "0x00000002 (2)\n", "2\n"},
};

constexpr const char* kEmptyProgram = "empty.RUK";

struct Options {
  int reps = 3;
  std::vector<std::string> names;
};

struct Run {
  bool ok = false;        // started and exited normally
  int exitCode = -1;
  double seconds = 0;     // wall time
  double cpuSeconds = 0;  // user + system time of the child
  long maxRssKiB = 0;     // peak resident set, from wait4
  std::string output;     // captured standard output
};

fs::path ProgramPath(const Benchmark& b) {
  return (b.root == Root::Generated ? fs::path(RUK_BENCH_PROGRAMS) : fs::path(RUK_SOURCE_DIR)) / b.program;
}

// Runs argv in cwd, capturing stdout into a file; wall time around fork
// and wait4, peak memory from the child's rusage.
Run Execute(const std::vector<std::string>& argv, const fs::path& cwd) {
  Run r;
  fs::path outFile = cwd / ".bench-stdout";
  std::fflush(nullptr);  // the child must not repeat our buffered output
  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid < 0) return r;
  if (pid == 0) {
    if (chdir(cwd.c_str()) != 0) _exit(127);
    if (!std::freopen(outFile.c_str(), "w", stdout)) _exit(127);
    if (!std::freopen("/dev/null", "w", stderr)) _exit(127);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid) return r;
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.maxRssKiB = usage.ru_maxrss;
  r.cpuSeconds = usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
                 (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) != 127;
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::ifstream f(outFile, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  r.output = s.str();
  return r;
}

std::string ReadText(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// A scratch directory holding a copy of the program's directory, so the
// run's Log.txt (and anything else it writes) stays out of the tree.
class Scratch {
 public:
  explicit Scratch(const fs::path& programDir) {
    std::string pattern = (fs::temp_directory_path() / "ruk-bench-XXXXXX").string();
    if (mkdtemp(pattern.data())) path_ = pattern;
    for (const auto& e : fs::directory_iterator(programDir))
      if (e.is_regular_file()) fs::copy_file(e.path(), path_ / e.path().filename());
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

bool HaveLua() { return std::system("command -v lua5.4 >/dev/null 2>&1") == 0; }

// The best of several runs: the least wall time and, separately, the least
// processor time (which other load on the machine disturbs less).
void Keep(std::optional<Run>& best, const Run& r) {
  if (!best) {
    best = r;
    return;
  }
  best->seconds = std::min(best->seconds, r.seconds);
  best->cpuSeconds = std::min(best->cpuSeconds, r.cpuSeconds);
  best->maxRssKiB = std::max(best->maxRssKiB, r.maxRssKiB);
}

// Best wall time of `reps` runs of rukrun on the program; every run must
// leave the expected log.
std::optional<Run> BestRukrun(const fs::path& program, const std::string& expectedLog, int reps) {
  Scratch dir(program.parent_path());
  std::optional<Run> best;
  for (int i = 0; i < reps; ++i) {
    fs::remove(dir.path() / "Log.txt");
    Run r = Execute({RUK_RUKRUN, (dir.path() / program.filename()).string()}, dir.path());
    std::string log = ReadText(dir.path() / "Log.txt");
    if (!r.ok || r.exitCode != 0 || log != expectedLog) {
      std::printf("    rukrun run failed: exit %d, Log.txt \"%s\"\n", r.exitCode, log.c_str());
      return std::nullopt;
    }
    Keep(best, r);
  }
  return best;
}

std::optional<Run> BestLua(const fs::path& script, const std::string& expected, int reps) {
  std::optional<Run> best;
  for (int i = 0; i < reps; ++i) {
    Run r = Execute({"lua5.4", script.string()}, fs::temp_directory_path());
    if (!r.ok || r.exitCode != 0 || r.output != expected) {
      std::printf("    lua5.4 run failed: exit %d, output \"%s\"\n", r.exitCode, r.output.c_str());
      return std::nullopt;
    }
    Keep(best, r);
  }
  return best;
}

bool Selected(const Options& o, const std::string& name) {
  if (o.names.empty()) return true;
  return std::any_of(o.names.begin(), o.names.end(),
                     [&](const std::string& n) { return name.find(n) != std::string::npos; });
}

bool RunComparisons(const Options& o) {
  bool lua = HaveLua();
  if (!lua) std::printf("lua5.4 not found: Lua columns stay empty (apt-get install lua5.4)\n");
  std::printf("%-28s %11s %11s %8s   %11s %11s %8s\n", "benchmark", "rukrun wall", "lua wall", "ruk/lua",
              "rukrun cpu", "lua cpu", "ruk/lua");
  bool allOk = true;
  for (const Benchmark& b : kBenchmarks) {
    if (!Selected(o, b.name)) continue;
    std::optional<Run> ruk = BestRukrun(ProgramPath(b), b.expectedLog, o.reps);
    std::optional<Run> l = lua ? BestLua(fs::path(RUK_SOURCE_DIR) / "bench/lua" / b.lua, b.expectedLua, o.reps)
                               : std::nullopt;
    allOk = allOk && ruk && (l || !lua);
    auto seconds = [](const std::optional<Run>& r, double Run::*field) {
      char text[32] = "-";
      if (r) std::snprintf(text, sizeof text, "%.3f s", (*r).*field);
      return std::string(text);
    };
    auto ratio = [&](double Run::*field) {
      char text[32] = "-";
      if (ruk && l) std::snprintf(text, sizeof text, "%.2f", (*ruk).*field / (*l).*field);
      return std::string(text);
    };
    std::printf("%-28s %11s %11s %8s   %11s %11s %8s\n", b.name, ruk ? seconds(ruk, &Run::seconds).c_str() : "failed",
                seconds(l, &Run::seconds).c_str(), ratio(&Run::seconds).c_str(),
                seconds(ruk, &Run::cpuSeconds).c_str(), seconds(l, &Run::cpuSeconds).c_str(),
                ratio(&Run::cpuSeconds).c_str());
  }
  return allOk;
}

// rukrun's own cost: start, load, run and end an empty program.
bool RunEmptyProgram(const Options& o) {
  if (!Selected(o, "empty")) return true;
  fs::path program = fs::path(RUK_BENCH_PROGRAMS) / kEmptyProgram;
  Scratch dir(program.parent_path());
  constexpr int kRuns = 30;
  std::vector<double> times, cpu;
  long peak = 0;
  for (int i = 0; i < kRuns; ++i) {
    Run r = Execute({RUK_RUKRUN, (dir.path() / kEmptyProgram).string()}, dir.path());
    if (!r.ok || r.exitCode != 0) {
      std::printf("empty program: rukrun failed (exit %d)\n", r.exitCode);
      return false;
    }
    times.push_back(r.seconds);
    cpu.push_back(r.cpuSeconds);
    peak = std::max(peak, r.maxRssKiB);
  }
  std::sort(times.begin(), times.end());
  std::sort(cpu.begin(), cpu.end());
  std::printf("\nempty program, %d runs: wall median %.2f ms, min %.2f ms (goal < 5 ms); cpu median %.2f ms; "
              "peak RSS %.2f MiB (goal < 8 MiB)\n",
              kRuns, times[kRuns / 2] * 1e3, times[0] * 1e3, cpu[kRuns / 2] * 1e3, peak / 1024.0);
  // The floor on this machine right now: starting a process that does nothing.
  std::vector<double> floor, floorCpu;
  for (int i = 0; i < kRuns; ++i) {
    Run r = Execute({"true"}, dir.path());
    floor.push_back(r.seconds);
    floorCpu.push_back(r.cpuSeconds);
  }
  std::sort(floor.begin(), floor.end());
  std::sort(floorCpu.begin(), floorCpu.end());
  std::printf("  for comparison, /bin/true: wall median %.2f ms, min %.2f ms; cpu median %.2f ms\n",
              floor[kRuns / 2] * 1e3, floor[0] * 1e3, floorCpu[kRuns / 2] * 1e3);
  return true;
}

// Cases that live in their own binaries, linked with the system's code:
// run each that was built, in this order; `filter` selects it by name.
struct HelperBenchmark {
  const char* filter;
  const char* binary;  // in the bench build directory
};
const HelperBenchmark kHelpers[] = {
    {"string", "ruk_bench_strings"},   // string append stays linear
    {"compile", "ruk_bench_compile"},  // compile speed of a large project
    {"midi", "ruk_bench_midi"},        // Midi render speed beside FluidSynth
};

bool RunHelpers(const Options& o) {
  bool ok = true;
  for (const HelperBenchmark& h : kHelpers) {
    if (!Selected(o, h.filter)) continue;
    fs::path exe = fs::path(RUK_BENCH_DIR) / h.binary;
    std::printf("\n");
    if (!fs::exists(exe)) {
      std::printf("%s: not built\n", exe.c_str());
      continue;
    }
    std::fflush(stdout);
    ok = std::system(exe.c_str()) == 0 && ok;
  }
  return ok;
}

Options ParseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--reps") == 0 && i + 1 < argc)
      o.reps = std::max(1, std::atoi(argv[++i]));
    else
      o.names.push_back(argv[i]);
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  Options o = ParseOptions(argc, argv);
  std::printf("best of %d runs each\n", o.reps);
  bool ok = RunComparisons(o);
  ok = RunEmptyProgram(o) && ok;
  ok = RunHelpers(o) && ok;
  return ok ? 0 : 1;
}
