// ruk_bench_runner: runs each benchmark program with rukrun (as it is, and
// with RUK_JIT=0 for the interpreter alone) and the same algorithm with
// lua5.4 and luajit -joff in the same run, best of several repetitions, and
// prints processor and wall times with their ratios and peak memory; then
// the cost of a module call against a script call, start-up of an empty
// program against lua5.4's, and the cases kept in their own binaries
// (string append, compile speed).
//
// Usage: ruk_bench_runner [--reps N] [NAME...]   (names filter the table)
//
// A benchmark is a program rukrun is given (a compiled ".RUK" or, once the
// compiler is there, a project ".IN" with its sources beside it) and a Lua
// script; to add one, add a row to kBenchmarks.
#include <fcntl.h>
#include <spawn.h>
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
  const char* program;                // relative to its root
  const char* lua;                    // relative to bench/lua
  std::vector<int32_t> results;       // the numbers both print, in order
  // LuaJIT speaks Lua 5.1 (no integer operators): where the script uses
  // them, its twin for luajit lies in bench/lua/luajit/ under the same name.
  bool luajitTwin = false;
};

const Benchmark kBenchmarks[] = {
    {"fib(32) recursive", Root::Generated, "fib.RUK", "fib.lua", {2178309}},
    {"loop 3000x3000 (i*j)%7", Root::Generated, "loop.RUK", "loop.lua", {23135141}},
    {"calls 5,000,000 (2 args)", Root::Source, "bench/ruk/calls/calls.IN", "calls.lua", {598624}, true},
    {"recursion, global counter", Root::Source, "bench/ruk/globalrec/globalrec.IN", "globalrec.lua",
     {832040, 2692537}},
    {"while/if/bit loop 3M", Root::Source, "bench/ruk/bitloop/bitloop.IN", "bitloop.lua", {5931552}, true},
    {"queens 9 x20 (Array)", Root::Source, "bench/plugins/queens/queens.IN", "queens.lua", {7040}},
    {"string building 20,000 joins", Root::Source, "bench/ruk/strbuild/strbuild.IN", "strbuild.lua", {200000}},
    {"s = s x, 400,000 appends", Root::Source, "bench/ruk/append/append.IN", "append.lua", {4000000}},
    {"sieve 2,000,000 (Array)", Root::Source, "bench/plugins/sieve/sieve.IN", "sieve.lua", {148933}, true},
    {"word count 200,000 (Assoc)", Root::Source, "bench/plugins/wordcount/wordcount.IN", "wordcount.lua",
     {5000, 40}},
    {"event handlers 500,000 codes", Root::Source, "bench/ruk/handlers/handlers.IN", "handlers.lua", {2}},
    {"1M short strings (Array)", Root::Source, "bench/plugins/shortstr/shortstr.IN", "shortstr.lua", {1123456}},
};

// What Debug leaves in Log.txt for the results, and what print writes.
std::string ExpectedLog(const Benchmark& b) {
  std::string text;
  for (int32_t v : b.results) {
    char line[40];
    std::snprintf(line, sizeof line, "0x%08X (%d)\n", static_cast<uint32_t>(v), v);
    text += line;
  }
  return text;
}
std::string ExpectedPrint(const Benchmark& b) {
  std::string text;
  for (int32_t v : b.results) text += std::to_string(v) + "\n";
  return text;
}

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
  long maxRssKiB = 0;     // peak resident set, from wait4 (forked runs only)
  std::string output;     // captured standard output
};

fs::path ProgramPath(const Benchmark& b) {
  return (b.root == Root::Generated ? fs::path(RUK_BENCH_PROGRAMS) : fs::path(RUK_SOURCE_DIR)) / b.program;
}

std::string ReadText(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// How a program is started. Timed runs are spawned: the child of a fork
// spends about half a millisecond of its own processor time (copy-on-write
// faults, reopening its streams) before the program starts, charged to every
// column alike, which pulled each ratio toward 1. A spawned child shares the
// runner's memory until it starts the program, though, and the kernel counts
// that into its peak: peak memory comes from a forked run.
enum class Launch { Spawn, Fork };

pid_t Spawn(const std::vector<char*>& args, const fs::path& cwd, const fs::path& outFile,
            const std::vector<std::string>& environment) {
  std::vector<char*> env;
  for (const std::string& e : environment) env.push_back(const_cast<char*>(e.c_str()));
  for (char** e = environ; *e; ++e) {
    const char* equals = std::strchr(*e, '=');
    const size_t nameLength = equals ? size_t(equals - *e) + 1 : std::strlen(*e);
    const bool replaced = std::any_of(environment.begin(), environment.end(), [&](const std::string& mine) {
      return mine.compare(0, nameLength, *e, nameLength) == 0;
    });
    if (!replaced) env.push_back(*e);
  }
  env.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return -1;
  pid_t pid = -1;
  if (posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str()) != 0 ||
      posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644) != 0 ||
      posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0) != 0 ||
      posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env.data()) != 0)
    pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

pid_t Fork(const std::vector<char*>& args, const fs::path& cwd, const fs::path& outFile,
           const std::vector<std::string>& environment) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  if (chdir(cwd.c_str()) != 0) _exit(127);
  for (const std::string& e : environment) putenv(const_cast<char*>(e.c_str()));
  if (!std::freopen(outFile.c_str(), "w", stdout)) _exit(127);
  if (!std::freopen("/dev/null", "w", stderr)) _exit(127);
  execvp(args[0], args.data());
  _exit(127);
}

// Runs argv in cwd with `environment` (NAME=value entries) added, capturing
// stdout into a file in cwd; wall time around the start and wait4, processor
// time and (of a forked run) peak memory from the child's rusage.
Run Execute(const std::vector<std::string>& argv, const fs::path& cwd,
            const std::vector<std::string>& environment = {}, Launch launch = Launch::Spawn) {
  Run r;
  const fs::path outFile = cwd / ".bench-stdout";
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::fflush(nullptr);  // a forked child must not repeat our buffered output
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = launch == Launch::Spawn ? Spawn(args, cwd, outFile, environment)
                                            : Fork(args, cwd, outFile, environment);
  if (pid < 0) return r;
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid) return r;
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (launch == Launch::Fork) r.maxRssKiB = usage.ru_maxrss;
  r.cpuSeconds = usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
                 (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) != 127;
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.output = ReadText(outFile);
  return r;
}

// A scratch directory holding a copy of the program's directory, so the
// run's Log.txt (and anything else it writes) stays out of the tree.
class Scratch {
 public:
  explicit Scratch(const fs::path& programDir) {
    std::string pattern = (fs::temp_directory_path() / "ruk-bench-XXXXXX").string();
    if (mkdtemp(pattern.data())) path_ = pattern;
    if (programDir.empty()) return;  // an empty directory to run in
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

bool HaveCommand(const char* name) {
  return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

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
std::optional<Run> BestRukrun(const fs::path& program, const std::string& expectedLog, int reps,
                              const std::vector<std::string>& environment, Launch launch = Launch::Spawn) {
  Scratch dir(program.parent_path());
  std::optional<Run> best;
  for (int i = 0; i < reps; ++i) {
    fs::remove(dir.path() / "Log.txt");
    Run r = Execute({RUK_RUKRUN, (dir.path() / program.filename()).string()}, dir.path(), environment, launch);
    std::string log = ReadText(dir.path() / "Log.txt");
    if (!r.ok || r.exitCode != 0 || log != expectedLog) {
      std::printf("    rukrun run failed: exit %d, Log.txt \"%s\"\n", r.exitCode, log.c_str());
      return std::nullopt;
    }
    Keep(best, r);
  }
  return best;
}

// Best of `reps` runs of a Lua interpreter (argv before the script), each
// printing `expected`; run in a scratch directory of its own.
std::optional<Run> BestLua(const std::vector<std::string>& interpreter, const fs::path& script,
                           const std::string& expected, int reps, Launch launch = Launch::Spawn) {
  Scratch dir{fs::path()};
  std::optional<Run> best;
  for (int i = 0; i < reps; ++i) {
    std::vector<std::string> argv = interpreter;
    argv.push_back(script.string());
    Run r = Execute(argv, dir.path(), {}, launch);
    if (!r.ok || r.exitCode != 0 || r.output != expected) {
      std::printf("    %s run failed: exit %d, output \"%s\"\n", interpreter[0].c_str(), r.exitCode,
                  r.output.c_str());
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

// One benchmark's best runs: rukrun as it is, rukrun with the native tier
// switched off (RUK_JIT=0: the interpreter alone), lua5.4 and luajit with
// its compiler off (-joff, its interpreter).
struct Row {
  const Benchmark* benchmark;
  std::optional<Run> ruk, interpreter, lua, luajit;
};

std::string Seconds(const std::optional<Run>& r, double Run::*field) {
  char text[32] = "-";
  if (r) std::snprintf(text, sizeof text, "%.3f", (*r).*field);
  return text;
}
std::string Ratio(const std::optional<Run>& a, const std::optional<Run>& b, double Run::*field) {
  char text[32] = "-";
  if (a && b && (*b).*field > 0) std::snprintf(text, sizeof text, "%.2f", (*a).*field / (*b).*field);
  return text;
}
std::string Mebibytes(const std::optional<Run>& r) {
  char text[32] = "-";
  if (r) std::snprintf(text, sizeof text, "%.1f", r->maxRssKiB / 1024.0);
  return text;
}

void PrintTable(const std::vector<Row>& rows, double Run::*field, const char* title) {
  std::printf("\n%s, seconds (best of each)\n", title);
  std::printf("%-30s %8s %8s %8s %8s | %8s %8s %8s | %8s %8s\n", "benchmark", "rukrun", "interp", "lua5.4",
              "lj-joff", "ruk/lua", "ruk/lj", "int/lua", "ruk MiB", "lua MiB");
  for (const Row& r : rows)
    std::printf("%-30s %8s %8s %8s %8s | %8s %8s %8s | %8s %8s\n", r.benchmark->name,
                r.ruk ? Seconds(r.ruk, field).c_str() : "failed", Seconds(r.interpreter, field).c_str(),
                Seconds(r.lua, field).c_str(), Seconds(r.luajit, field).c_str(),
                Ratio(r.ruk, r.lua, field).c_str(), Ratio(r.ruk, r.luajit, field).c_str(),
                Ratio(r.interpreter, r.lua, field).c_str(), Mebibytes(r.ruk).c_str(), Mebibytes(r.lua).c_str());
}

// Folds one round's run into a column's best; a failed run fails the
// column for good.
void Fold(std::optional<Run>& best, bool& failed, const std::optional<Run>& run) {
  if (!run) failed = true;
  else Keep(best, *run);
}

bool RunComparisons(const Options& o) {
  bool lua = HaveCommand("lua5.4"), luajit = HaveCommand("luajit");
  if (!lua) std::printf("lua5.4 not found: its column stays empty (apt-get install lua5.4)\n");
  if (!luajit) std::printf("luajit not found: its column stays empty (apt-get install luajit)\n");
  bool allOk = true;
  std::vector<Row> rows;
  for (const Benchmark& b : kBenchmarks) {
    if (!Selected(o, b.name)) continue;
    std::printf("running %s\n", b.name);
    std::fflush(stdout);
    Row row{&b, {}, {}, {}, {}};
    const fs::path script = fs::path(RUK_SOURCE_DIR) / "bench/lua" / b.lua;
    const fs::path jitScript = b.luajitTwin ? script.parent_path() / "luajit" / b.lua : script;
    // Rounds of one run of each, in turn: a change in the machine's load
    // while a benchmark is measured then touches every column alike,
    // instead of the columns measured during it.
    bool failed[4] = {};
    for (int round = 0; round < o.reps; ++round) {
      Fold(row.ruk, failed[0], BestRukrun(ProgramPath(b), ExpectedLog(b), 1, {}));
      Fold(row.interpreter, failed[1], BestRukrun(ProgramPath(b), ExpectedLog(b), 1, {"RUK_JIT=0"}));
      if (lua) Fold(row.lua, failed[2], BestLua({"lua5.4"}, script, ExpectedPrint(b), 1));
      if (luajit) Fold(row.luajit, failed[3], BestLua({"luajit", "-joff"}, jitScript, ExpectedPrint(b), 1));
    }
    if (failed[0]) row.ruk.reset();
    if (failed[1]) row.interpreter.reset();
    if (failed[2]) row.lua.reset();
    if (failed[3]) row.luajit.reset();
    // Peak memory, shown for rukrun and lua5.4, from one forked run of each.
    if (row.ruk) {
      const std::optional<Run> forked = BestRukrun(ProgramPath(b), ExpectedLog(b), 1, {}, Launch::Fork);
      row.ruk->maxRssKiB = forked ? forked->maxRssKiB : 0;
    }
    if (row.lua) {
      const std::optional<Run> forked = BestLua({"lua5.4"}, script, ExpectedPrint(b), 1, Launch::Fork);
      row.lua->maxRssKiB = forked ? forked->maxRssKiB : 0;
    }
    allOk = allOk && row.ruk && row.interpreter && (row.lua || !lua) && (row.luajit || !luajit);
    rows.push_back(row);
  }
  PrintTable(rows, &Run::cpuSeconds, "Processor time (user + system; least disturbed by other load)");
  PrintTable(rows, &Run::seconds, "Wall time");
  return allOk;
}

// rukrun's own cost: start, load, run and end an empty program.
bool RunEmptyProgram(const Options& o) {
  if (!Selected(o, "empty")) return true;
  fs::path program = fs::path(RUK_BENCH_PROGRAMS) / kEmptyProgram;
  Scratch dir(program.parent_path());
  constexpr int kRuns = 30;
  std::vector<double> times, cpu;
  for (int i = 0; i < kRuns; ++i) {
    Run r = Execute({RUK_RUKRUN, (dir.path() / kEmptyProgram).string()}, dir.path());
    if (!r.ok || r.exitCode != 0) {
      std::printf("empty program: rukrun failed (exit %d)\n", r.exitCode);
      return false;
    }
    times.push_back(r.seconds);
    cpu.push_back(r.cpuSeconds);
  }
  const long peak =
      Execute({RUK_RUKRUN, (dir.path() / kEmptyProgram).string()}, dir.path(), {}, Launch::Fork).maxRssKiB;
  std::sort(times.begin(), times.end());
  std::sort(cpu.begin(), cpu.end());
  std::printf("\nempty program, %d runs: wall median %.2f ms, min %.2f ms (goal < 5 ms); cpu median %.2f ms; "
              "peak RSS %.2f MiB (goal < 8 MiB)\n",
              kRuns, times[kRuns / 2] * 1e3, times[0] * 1e3, cpu[kRuns / 2] * 1e3, peak / 1024.0);
  // lua5.4 starting, running and ending its empty script.
  if (HaveCommand("lua5.4")) {
    std::vector<double> lua, luaCpu;
    const std::string script = (fs::path(RUK_SOURCE_DIR) / "bench/lua/empty.lua").string();
    for (int i = 0; i < kRuns; ++i) {
      Run r = Execute({"lua5.4", script}, dir.path());
      lua.push_back(r.seconds);
      luaCpu.push_back(r.cpuSeconds);
    }
    std::sort(lua.begin(), lua.end());
    std::sort(luaCpu.begin(), luaCpu.end());
    std::printf("  lua5.4, empty script: wall median %.2f ms, min %.2f ms; cpu median %.2f ms; "
                "rukrun/lua5.4 wall min %.2f, median %.2f\n",
                lua[kRuns / 2] * 1e3, lua[0] * 1e3, luaCpu[kRuns / 2] * 1e3, times[0] / lua[0],
                times[kRuns / 2] / lua[kRuns / 2]);
  }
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

// The host side of a module call: the same loop of five million calls, once
// to a two-argument script function and once to a module function that
// does almost nothing with the same two arguments; the difference per call
// on each tier (goal: at most 3 ns).
bool RunModuleCallCost(const Options& o) {
  if (!Selected(o, "module call")) return true;
  constexpr double kCalls = 5e6;
  const fs::path dir = fs::path(RUK_SOURCE_DIR) / "bench/ruk/modcalls";
  std::printf("\nmodule call against script call, %.0f calls each (processor time, best of %d):\n", kCalls, o.reps);
  bool ok = true;
  const std::pair<const char*, std::vector<std::string>> tiers[] = {{"rukrun", {}}, {"interp", {"RUK_JIT=0"}}};
  for (const auto& [tier, environment] : tiers) {
    std::optional<Run> plain = BestRukrun(dir / "plain.IN", "0x00092260 (598624)\n", o.reps, environment);
    std::optional<Run> module = BestRukrun(dir / "modcall.IN", "0x00000000 (0)\n", o.reps, environment);
    if (!plain || !module) {
      ok = false;
      continue;
    }
    const double plainNs = plain->cpuSeconds / kCalls * 1e9, moduleNs = module->cpuSeconds / kCalls * 1e9;
    std::printf("  %-6s  script call %6.2f ns, module call %6.2f ns: %+.2f ns per call (goal <= 3)\n", tier,
                plainNs, moduleNs, moduleNs - plainNs);
  }
  return ok;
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
  std::printf("best of %d runs each, the programs run in turn round by round\n", o.reps);
  bool ok = RunComparisons(o);
  ok = RunModuleCallCost(o) && ok;
  ok = RunEmptyProgram(o) && ok;
  ok = RunHelpers(o) && ok;
  return ok ? 0 : 1;
}
