// The testing hooks: instruction budget, module loader stand-in, a run
// that returns on an unhandled event, and repeated load/run/release cycles
// in one process.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "host/host.h"
#include "tests/support/ruk_builder.h"
#include "tests/support/run_rukrun.h"
#include "vm/testing.h"
#include "vm/vm.h"

namespace ruk {
namespace {

using test::RukBuilder;

// A stand-in plug-in: "Fake" loads, exports SetUp and Twice.
int fakeLoads = 0, fakeUnloads = 0;
int fakeLibrary;
const RukHostServices* FakeSetUp(const RukHostServices* table) { return table; }
RukWord Twice(RukWord* args) { return args[0] * 2; }
void* FakeLoad(const char* path) {
  const char* slash = std::strrchr(path, '/');
  if (std::strcmp(slash ? slash + 1 : path, "Fake.rkp") != 0) return nullptr;
  ++fakeLoads;
  return &fakeLibrary;
}
void* FakeSymbol(void*, const char* name) {
  if (std::strcmp(name, "SetUp") == 0) return reinterpret_cast<void*>(FakeSetUp);
  if (std::strcmp(name, "Twice") == 0) return reinterpret_cast<void*>(Twice);
  return nullptr;
}
void FakeUnload(void*) { ++fakeUnloads; }

class Cycles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::make_unique<test::TempDir>();
    SetCurDir((dir_->path() + "/").c_str());
    ConnectMachine();
    testing::ModuleLoader loader;
    loader.load = FakeLoad;
    loader.symbol = FakeSymbol;
    loader.unload = FakeUnload;
    testing::SetModuleLoader(&loader);
    testing::SetEndProcessReturns(true);
  }
  void TearDown() override {
    testing::SetModuleLoader(nullptr);
    testing::SetEndProcessReturns(false);
    testing::SetInstructionBudget(0);
    CloseRunLog();
    SetCurDir("/");
  }
  testing::RunEnd RunOnce(const RukBuilder& b) {
    std::string bytes = b.Bytes();
    EXPECT_EQ(testing::LoadProgramFromBytes(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), 0);
    PrepareStringList();
    RunProgram(nullptr);
    testing::RunEnd end = testing::LastRunEnd();
    ReleaseProgram();
    ReleaseAllStrings();
    return end;
  }
  std::string Log() {
    CloseRunLog();
    return dir_->Read("Log.txt");
  }
  std::unique_ptr<test::TempDir> dir_;
};

TEST_F(Cycles, BudgetEndsAnEndlessLoop) {
  testing::SetInstructionBudget(1000);
  RukBuilder b;
  b.Label("top").OpTo(OpJump, "top");
  EXPECT_EQ(RunOnce(b), testing::RunEnd::BudgetSpent);
}

TEST_F(Cycles, BudgetEndsAWaitThatWouldBlock) {
  testing::SetInstructionBudget(1000);
  RukBuilder b;
  b.Op(OpCreateString).Op(OpCopyConstString, {b.Data("Fake")}).Op(OpLoadModule).Op(OpHalt).Op(OpReturn);
  EXPECT_EQ(RunOnce(b), testing::RunEnd::BudgetSpent);
}

TEST_F(Cycles, UnhandledEventReturnsInsteadOfExiting) {
  RukBuilder b;
  b.Op(OpPushImmediate, {1}).Op(OpPushImmediate, {0}).Op(OpIDiv).Op(OpExceptProcess).Op(OpReturn);
  EXPECT_EQ(RunOnce(b), testing::RunEnd::UnhandledEvent);
  EXPECT_EQ(Log(), "EXCEPTION(0,0)\n");
}

TEST_F(Cycles, RunEnds) {
  RukBuilder ret, invalid, check;
  ret.Op(OpReturn);
  invalid.Word(70);
  check.Op(OpAdd);
  EXPECT_EQ(RunOnce(ret), testing::RunEnd::Returned);
  EXPECT_EQ(RunOnce(invalid), testing::RunEnd::InvalidCode);
  EXPECT_EQ(RunOnce(check), testing::RunEnd::CheckFailed);
}

TEST_F(Cycles, RepeatedRunsLeaveNothingBehind) {
  // Loads the stand-in module (never unloads it), calls it, leaves strings
  // alive and a handler registered; every cycle starts from scratch.
  RukBuilder b;
  b.Op(OpAddStackToSp, {1});
  b.Op(OpCreateString).Op(OpCopyConstString, {b.Data("Fake")}).Op(OpLoadModule).Op(OpStackToMem, {0});
  b.Op(OpPushImmediate, {21}).Op(OpMemToStack, {0}).Op(OpModuleCall, {b.Data("Twice"), 1});
  b.Op(OpSubStackToSp, {1}).Op(OpPushTemp).Op(OpDebugNumber);
  for (int i = 0; i < 10; ++i) b.Op(OpCreateString).Op(OpLinkConstString, {b.Data("leak")});
  b.Op(OpSubStackToSp, {10});
  b.Op(OpPushImmediate, {9}).OpTo(OpRegistExcept, "h");
  b.Op(OpSubStackToSp, {1}).Op(OpReturn);
  b.Label("h").Op(OpReturn);
  fakeLoads = fakeUnloads = 0;
  for (int cycle = 0; cycle < 50; ++cycle) {
    EXPECT_EQ(RunOnce(b), testing::RunEnd::Returned);
    EXPECT_EQ(LiveStringCount(), 0u);
    EXPECT_EQ(testing::LiveModuleCount(), 0u);
  }
  EXPECT_EQ(fakeLoads, 50);
  EXPECT_EQ(fakeUnloads, 50);
  std::string expected;
  // The log is opened once and kept across the runs of this process.
  for (int cycle = 0; cycle < 50; ++cycle) expected += "0x0000002A (42)\n";
  EXPECT_EQ(Log(), expected);
}

// One call site used with a module, then after it was unloaded (the handle
// is stale: nothing is called, Temp is 0), then with the module loaded
// again under a new handle: what a site keeps never outlives the module.
TEST_F(Cycles, CallSiteFollowsUnloadAndReload) {
  RukBuilder b;
  b.Op(OpAddStackToSp, {2});
  b.Op(OpCreateString).Op(OpCopyConstString, {b.Data("Fake")}).Op(OpLoadModule).Op(OpStackToMem, {0});
  b.Op(OpPushImmediate, {3}).Op(OpStackToMem, {1});
  b.Label("call").Op(OpPushImmediate, {21}).Op(OpMemToStack, {0}).Op(OpModuleCall, {b.Data("Twice"), 1});
  b.Op(OpSubStackToSp, {1}).Op(OpPushTemp).Op(OpDebugNumber);
  // Round 3: unload; round 2: load again; round 1: last call.
  b.Op(OpMemToStack, {1}).Op(OpPushImmediate, {3}).Op(OpEqual).OpTo(OpBranchFalse, "reload?");
  b.Op(OpMemToStack, {0}).Op(OpUnloadModule);
  b.Label("reload?").Op(OpMemToStack, {1}).Op(OpPushImmediate, {2}).Op(OpEqual).OpTo(OpBranchFalse, "next");
  b.Op(OpCreateString).Op(OpCopyConstString, {b.Data("Fake")}).Op(OpLoadModule).Op(OpStackToMem, {0});
  b.Label("next").Op(OpMemToStack, {1}).Op(OpPushImmediate, {1}).Op(OpSub).Op(OpStackToMem, {1});
  b.Op(OpMemToStack, {1}).OpTo(OpBranchTrue, "call");
  b.Op(OpSubStackToSp, {2}).Op(OpReturn);
  EXPECT_EQ(RunOnce(b), testing::RunEnd::Returned);
  EXPECT_EQ(Log(), "0x0000002A (42)\n0x00000000 (0)\n0x0000002A (42)\n");
}

TEST_F(Cycles, StopsNameTheCodeAddressAndTheSourcePosition) {
  SetSourceLocator([](uint32_t pc) { return "game.ruk(" + std::to_string(pc * 10) + ")"; });
  RukBuilder b;
  b.Op(OpPushImmediate, {1}).Op(OpAdd);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(RunOnce(b), testing::RunEnd::CheckFailed);
  std::string err = ::testing::internal::GetCapturedStderr();
  SetSourceLocator(nullptr);
  EXPECT_NE(err.find("code address 2: game.ruk(20)"), std::string::npos) << err;
  EXPECT_EQ(Log(), "ERROR: stack pointer below 0 at PC 2 (Add).\n");
}

TEST_F(Cycles, EventsRaisedWithoutImageAreDropped) {
  RaiseEvent(7, 0);  // no program: nothing happens
  RukBuilder b;
  b.Op(OpExceptProcess).Op(OpReturn);
  EXPECT_EQ(RunOnce(b), testing::RunEnd::Returned);
}

}  // namespace
}  // namespace ruk

namespace ruk {
namespace {

// The machine knows its embedder only through MachineConfig: its messages go
// to the configured sink.
class Configured : public Cycles {
 protected:
  static void Collect(const char* bytes, size_t length) { Collected().append(bytes, length); }
  static std::string& Collected() {
    static std::string text;
    return text;
  }
  void SetUp() override {
    Cycles::SetUp();
    Collected().clear();
    MachineConfig config;
    config.log = &Collect;
    ConfigureMachine(config);
  }
  void TearDown() override {
    ConnectMachine();
    Cycles::TearDown();
  }
};

TEST_F(Configured, MessagesGoToTheLogSink) {
  RukBuilder b;
  b.Op(OpPushImmediate, {42}).Op(OpDebugNumber).Op(OpReturn);
  EXPECT_EQ(RunOnce(b), testing::RunEnd::Returned);
  EXPECT_EQ(Collected(), "0x0000002A (42)\n");
  EXPECT_EQ(Log(), "");  // the host's Log.txt is not the machine's business
}

}  // namespace
}  // namespace ruk
