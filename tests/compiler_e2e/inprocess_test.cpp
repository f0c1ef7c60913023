// String ownership, checked inside the test process: the project is compiled
// and run here, with a stand-in module whose one function reports the number
// of live string objects, so a program can print it at any point.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "compiler/compiler.h"
#include "host/host.h"
#include "tests/compiler_e2e/e2e_support.h"
#include "vm/testing.h"
#include "vm/vm.h"

namespace ruk::test {
namespace {

RukWord LiveStrings(RukWord*) { return LiveStringCount(); }
const RukHostServices* ProbeSetUp(const RukHostServices* host) { return host; }

int gProbeLibrary;

void* LoadProbe(const char* path) {
  const char* name = std::strrchr(path, '/');
  return name && std::strcmp(name, "/Probe.rkp") == 0 ? &gProbeLibrary : nullptr;
}

void* ProbeSymbol(void*, const char* name) {
  if (std::strcmp(name, "SetUp") == 0) return reinterpret_cast<void*>(&ProbeSetUp);
  if (std::strcmp(name, "LiveStrings") == 0) return reinterpret_cast<void*>(&LiveStrings);
  return nullptr;
}

void UnloadProbe(void*) {}

// Compiles and runs `source` as main.src in this process; gives Log.txt.
std::string CompileAndRun(const std::string& source, uint32_t* liveAfterRun) {
  TempDir dir;
  WriteProject(dir, {{"main.src", source}});
  SetCurDir((dir.path() + "/").c_str());
  ConnectMachine();
  static const testing::ModuleLoader loader{&LoadProbe, &ProbeSymbol, &UnloadProbe};
  testing::SetModuleLoader(&loader);
  testing::SetEndProcessReturns(true);
  EXPECT_TRUE(ruk::CompileProject(dir.File("main.IN").c_str()));  // the project file opened
  PrepareStringList();
  RunProgram(nullptr);
  EXPECT_EQ(testing::LastRunEnd(), testing::RunEnd::Returned);
  *liveAfterRun = LiveStringCount();
  ReleaseProgram();
  ReleaseAllStrings();
  CloseRunLog();
  testing::SetModuleLoader(nullptr);
  return dir.Read("Log.txt");
}

TEST(StringOwnership, EveryStringTheCodeMakesIsDeleted) {
  uint32_t live = 99;
  std::string log = CompileAndRun(R"RUK(module p = LoadModule("Probe");
prototype int p.LiveStrings();
string g1, g2;
function string Wrap(string s) {
    string t;
    t = "[" s "]";
    return t;
}
function string Twice(string s) {
    return s s;
}
function string Nothing() {
    int x;
    while (x < 2) {
        x = x + 1;
    }
}
function int Count(string a, string b) {
    return 0;
}
function int StartUp() {
    string a;
    string b;
    int i;
    a = "x";
    Debug(p.LiveStrings());
    for (i = 0; i < 50; i = i + 1) {
        b = Wrap(a) Twice(a) Nothing();
        g1 = b g2;
        a = a "y";
        Count("q");
        Wrap("drop");
        DebugStr(Twice(""));
        if (i == 25) {
            b = Wrap(Wrap(b));
            return Count(a, b);
        }
    }
    Debug(p.LiveStrings());
}
)RUK",
                                  &live);
  // Two globals and two locals live in StartUp, at its start and at the
  // early return alike; nothing is left after @Terminator.
  EXPECT_EQ(log, DebugLine(4));
  EXPECT_EQ(live, 0u);
}

TEST(StringOwnership, LoopsAndCallsKeepTheCountSteady) {
  uint32_t live = 99;
  std::string log = CompileAndRun(R"RUK(module p = LoadModule("Probe");
prototype int p.LiveStrings();
function string Name(int n) {
    string s;
    if (n == 0) {
        return "zero";
    }
    s = "n";
    return s;
}
function int StartUp() {
    int i;
    string s;
    Debug(p.LiveStrings());
    for (i = 0; i < 100; i = i + 1) {
        s = Name(i) Name(0);
        DebugStr("");
    }
    Debug(p.LiveStrings());
}
)RUK",
                                  &live);
  EXPECT_EQ(log, DebugLine(1) + DebugLine(1));
  EXPECT_EQ(live, 0u);
}

}  // namespace
}  // namespace ruk::test
