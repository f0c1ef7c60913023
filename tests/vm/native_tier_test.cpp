// The native tier against the interpreter: each program runs in-process on
// both tiers and must leave the same end state (how the run ended, the
// registers, memory, queued events and Log.txt). The programs aim at the
// hand-overs: checks that fail inside translated instructions, returns to
// positions without native code, handler ends, events at the event check,
// and instruction budgets that end inside translated code.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/host.h"
#include "tests/support/ruk_builder.h"
#include "tests/support/run_rukrun.h"
#include "vm/format.h"
#include "vm/testing.h"
#include "vm/vm.h"

namespace ruk {
namespace {

using test::RukBuilder;

struct EndState {
  testing::RunEnd end = testing::RunEnd::NotRun;
  testing::Registers registers{};
  std::vector<uint32_t> memory;
  uint32_t queuedEvents = 0;
  std::string log;
  bool native = false;
};

struct Program {
  const char* name;
  std::function<void(RukBuilder&)> build;
};

void PrintTo(const Program& p, std::ostream* os) { *os << p.name; }

RukBuilder& Push(RukBuilder& b, uint32_t v) { return b.Op(OpPushImmediate, {v}); }
RukBuilder& Show(RukBuilder& b) { return b.Op(OpDebugNumber); }

// Pushes a, b, applies `op`, writes the result to Log.txt.
std::function<void(RukBuilder&)> Binary(uint32_t op, uint32_t a, uint32_t b) {
  return [=](RukBuilder& r) { Show(Push(Push(r, a), b).Op(op)).Op(OpReturn); };
}

// Programs keep their variables at word 1000 and above, clear of the stack.

// Sum of i*j % 7 over a small square, with an event check per turn, the
// shape compiled loops have.
void NestedLoop(RukBuilder& b) {
  Push(b, 0).Op(OpStackToMem, {1010});  // total
  Push(b, 0).Op(OpStackToMem, {1011});  // i
  b.Label("outer");
  Push(b, 0).Op(OpStackToMem, {1012});  // j
  b.Label("inner");
  b.Op(OpMemToStack, {1010}).Op(OpMemToStack, {1011}).Op(OpMemToStack, {1012}).Op(OpMul);
  Push(b, 7).Op(OpMod).Op(OpAdd).Op(OpStackToMem, {1010});
  b.Op(OpMemToStack, {1012});
  Push(b, 1).Op(OpAdd).Op(OpStackToMem, {1012}).Op(OpExceptProcess);
  b.Op(OpMemToStack, {1012});
  Push(b, 30).Op(OpLess).OpTo(OpBranchTrue, "inner");
  b.Op(OpMemToStack, {1011});
  Push(b, 1).Op(OpAdd).Op(OpStackToMem, {1011});
  b.Op(OpMemToStack, {1011});
  Push(b, 30).Op(OpLess).OpTo(OpBranchTrue, "outer");
  Show(b.Op(OpMemToStack, {1010})).Op(OpReturn);
}

// fib(n) with a frame: argument at BP-3 (return address and saved BP above).
void Fib(RukBuilder& b, uint32_t n) {
  Push(b, n).OpTo(OpCall, "fib").Op(OpSubStackToSp, {1}).Op(OpPushTemp);
  Show(b).Op(OpReturn);
  b.Label("fib");
  b.Op(OpPushBp).Op(OpMemToStackBp, {0xFFFFFFFDu});
  Push(b, 2).Op(OpLess).OpTo(OpBranchFalse, "recurse");
  b.Op(OpMemToStackBp, {0xFFFFFFFDu}).Op(OpPopTemp).Op(OpPopBp).Op(OpReturn);
  b.Label("recurse");
  b.Op(OpMemToStackBp, {0xFFFFFFFDu});
  Push(b, 1).Op(OpSub).OpTo(OpCall, "fib").Op(OpSubStackToSp, {1}).Op(OpPushTemp);
  b.Op(OpMemToStackBp, {0xFFFFFFFDu});
  Push(b, 2).Op(OpSub).OpTo(OpCall, "fib").Op(OpSubStackToSp, {1}).Op(OpPushTemp);
  b.Op(OpAdd).Op(OpPopTemp).Op(OpPopBp).Op(OpReturn);
}

// An event raised by a division by zero inside a loop is delivered at the
// next event check; the handler counts it in memory word 5.
void EventsInLoop(RukBuilder& b) {
  Push(b, RUK_EVENT_DIVIDE_BY_ZERO).OpTo(OpRegistExcept, "handler");
  Push(b, 0).Op(OpStackToMem, {1006});
  b.Label("loop");
  Push(b, 1);
  Push(b, 0).Op(OpDiv).Op(OpStackToMem, {1007}).Op(OpExceptProcess);
  b.Op(OpMemToStack, {1006});
  Push(b, 1).Op(OpAdd).Op(OpStackToMem, {1006}).Op(OpMemToStack, {1006});
  Push(b, 20).Op(OpLess).OpTo(OpBranchTrue, "loop");
  Show(b.Op(OpMemToStack, {1005})).Op(OpReturn);
  b.Label("handler");
  b.Op(OpMemToStack, {1005});
  Push(b, 1).Op(OpAdd).Op(OpStackToMem, {1005}).Op(OpReturn);
}

const Program kPrograms[] = {
    {"Add", Binary(OpAdd, 0xFFFFFFFFu, 2)},
    {"Sub", Binary(OpSub, 1, 2)},
    {"Mul", Binary(OpMul, 0x10001u, 0x10001u)},
    {"Div", Binary(OpDiv, 0xFFFFFFFEu, 3)},
    {"DivByZero", Binary(OpDiv, 5, 0)},
    {"IDivNegative", Binary(OpIDiv, 0xFFFFFFF9u, 2)},
    {"IDivMinByMinusOne", Binary(OpIDiv, 0x80000000u, 0xFFFFFFFFu)},
    {"IDivByZero", Binary(OpIDiv, 5, 0)},
    {"Mod", Binary(OpMod, 0xFFFFFFFFu, 10)},
    {"IModNegative", Binary(OpIMod, 0xFFFFFFF9u, 2)},
    {"IModMinByMinusOne", Binary(OpIMod, 0x80000000u, 0xFFFFFFFFu)},
    {"ModByZero", Binary(OpMod, 5, 0)},
    {"ShiftLeft31", Binary(OpShiftLeft, 1, 31)},
    {"ShiftLeft32", Binary(OpShiftLeft, 1, 32)},
    {"ShiftLeftLowByte", Binary(OpShiftLeft, 1, 0x101)},
    {"ShiftRight40", Binary(OpShiftRight, 0x80000000u, 40)},
    {"IShiftRightNegative40", Binary(OpIShiftRight, 0x80000000u, 40)},
    {"IShiftRightPositive40", Binary(OpIShiftRight, 0x70000000u, 40)},
    {"IShiftRight4", Binary(OpIShiftRight, 0x80000000u, 4)},
    {"Less", Binary(OpLess, 0xFFFFFFFFu, 0)},
    {"Greater", Binary(OpGreater, 0xFFFFFFFFu, 0)},
    {"LessOrEqual", Binary(OpLessOrEqual, 3, 3)},
    {"GreaterOrEqual", Binary(OpGreaterOrEqual, 2, 3)},
    {"Equal", Binary(OpEqual, 3, 3)},
    {"NotEqual", Binary(OpNotEqual, 3, 3)},
    {"LogicalOr", Binary(OpLogicalOr, 0, 4)},
    {"LogicalAnd", Binary(OpLogicalAnd, 2, 4)},
    {"LogicalAndZero", Binary(OpLogicalAnd, 0, 4)},
    {"Xor", Binary(OpXor, 0xF0F0, 0xFF00)},
    {"UnaryOps",
     [](RukBuilder& b) {
       Show(Push(b, 5).Op(OpNeg));
       Show(Push(b, 5).Op(OpNot));
       Show(Push(b, 5).Op(OpLogicalNot));
       Show(Push(b, 0).Op(OpLogicalNot)).Op(OpReturn);
     }},
    {"BoolStores",
     [](RukBuilder& b) {
       Push(b, 7).Op(OpStackToBoolMem, {3}).Op(OpPushBp);
       Push(b, 9).Op(OpStackBpToBoolMem, {2}).Op(OpBoolMemToStack, {3}).Op(OpBoolMemToStackBp, {2});
       Show(b.Op(OpAdd)).Op(OpReturn);
     }},
    {"BinaryUnderflow", [](RukBuilder& b) { Push(b, 1).Op(OpAdd).Op(OpReturn); }},
    {"UnaryUnderflow", [](RukBuilder& b) { b.Op(OpNeg); }},
    {"StoreUnderflow", [](RukBuilder& b) { b.Op(OpStackToMem, {4}); }},
    {"BranchUnderflow", [](RukBuilder& b) { b.OpTo(OpBranchTrue, "x").Label("x"); }},
    {"PopBpUnderflow", [](RukBuilder& b) { b.Op(OpPopBp); }},
    {"PushOverflow",
     [](RukBuilder& b) { b.Op(OpAddStackToSp, {65535}).Op(OpPushTemp).Op(OpPushTemp).Op(OpReturn); }},
    {"AddStackToSpOverflow", [](RukBuilder& b) { b.Op(OpAddStackToSp, {40000}).Op(OpAddStackToSp, {40000}); }},
    {"AddStackToSpHuge", [](RukBuilder& b) { b.Op(OpAddStackToSp, {70000}); }},
    {"AddStackToSpNegativeIsNothing", [](RukBuilder& b) { b.Op(OpAddStackToSp, {0xFFFFFFF0u}).Op(OpReturn); }},
    {"SubStackToSpBelowZero", [](RukBuilder& b) { b.Op(OpAddStackToSp, {3}).Op(OpSubStackToSp, {4}); }},
    {"SubStackToSpNegativeGrows", [](RukBuilder& b) { b.Op(OpSubStackToSp, {0xFFFFFFFEu}).Op(OpReturn); }},
    {"BpOffsetOutside", [](RukBuilder& b) { b.Op(OpMemToStackBp, {0xFFFFFFFFu}); }},
    {"BpStoreOutside", [](RukBuilder& b) { Push(b, 1).Op(OpStackBpToMem, {65536}); }},
    {"CallOverflow", [](RukBuilder& b) { b.Op(OpAddStackToSp, {65536}).OpTo(OpCall, "f").Label("f"); }},
    {"EndlessRecursion", [](RukBuilder& b) { b.Label("f").OpTo(OpCall, "f"); }},
    {"ReturnAddressOutside", [](RukBuilder& b) { Push(b, 5000).Op(OpReturn); }},
    {"ReturnIntoAnOperand",
     [](RukBuilder& b) {
       // Position 1 is PushImmediate's operand: the word there runs as
       // DebugNumber only when a return lands on it.
       Push(b, uint32_t(OpDebugNumber));
       Push(b, 1).Op(OpReturn);
     }},
    {"JumpIntoAnOperand",
     [](RukBuilder& b) {
       Push(b, 42).Op(OpJump, {5}).Op(OpPushImmediate, {uint32_t(OpDebugNumber)}).Op(OpReturn);
     }},
    {"FallsOffTheEnd", [](RukBuilder& b) { Push(b, 1); }},
    {"FallsIntoReservedWord", [](RukBuilder& b) { Push(b, 1).Word(200); }},
    {"NestedLoop", NestedLoop},
    {"Fib", [](RukBuilder& b) { Fib(b, 15); }},
    {"EventsInLoop", EventsInLoop},
    {"StringHandlesAsNumbers",
     [](RukBuilder& b) {
       // Handles are numbers to a program: logged, negated, stored, left in
       // Temp; the third string takes the slot of the deleted first.
       b.Op(OpCreateString).Op(OpCreateString).Op(OpStackToMem, {1000}).Op(OpDeleteString);
       b.Op(OpCreateString).Op(OpStackToMem, {1001});
       Show(b.Op(OpMemToStack, {1000}));
       b.Op(OpMemToStack, {1001}).Op(OpNeg).Op(OpStackToMem, {1002});
       b.Op(OpMemToStack, {1001}).Op(OpPopTemp).Op(OpReturn);
     }},
    {"TempAndBp",
     [](RukBuilder& b) {
       Push(b, 9).Op(OpPopTemp).Op(OpPushBp).Op(OpPushTemp).Op(OpPushBp).Op(OpPopBp).Op(OpPopTemp).Op(OpReturn);
     }},
};

class NativeTier : public ::testing::TestWithParam<Program> {
 protected:
  void SetUp() override {
    dir_ = std::make_unique<test::TempDir>();
    SetCurDir((dir_->path() + "/").c_str());
    ConnectMachine();
    testing::SetEndProcessReturns(true);
  }
  void TearDown() override {
    testing::SetEndProcessReturns(false);
    testing::SetInstructionBudget(0);
    testing::SetTier(testing::Tier::Default);
    CloseRunLog();
    SetCurDir("/");
  }
  EndState Run(const RukBuilder& b, testing::Tier tier) {
    testing::SetTier(tier);
    std::string bytes = b.Bytes();
    EndState s;
    EXPECT_EQ(testing::LoadProgramFromBytes(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), 0);
    s.native = testing::NativeCodeLoaded();
    PrepareStringList();
    RunProgram(nullptr);
    s.end = testing::LastRunEnd();
    s.registers = testing::LastRegisters();
    s.memory.assign(testing::ProgramMemory(), testing::ProgramMemory() + kMemoryWords);
    s.queuedEvents = testing::QueuedEventCount();
    ReleaseProgram();
    ReleaseAllStrings();
    CloseRunLog();
    s.log = dir_->Read("Log.txt");
    std::remove((dir_->path() + "/Log.txt").c_str());
    return s;
  }
  void ExpectSameEnd(const RukBuilder& b) {
    EndState interpreted = Run(b, testing::Tier::Interpreter);
    EndState native = Run(b, testing::Tier::Native);
    EXPECT_FALSE(interpreted.native);
    EXPECT_TRUE(native.native);
    EXPECT_EQ(interpreted.end, native.end);
    EXPECT_EQ(interpreted.log, native.log);
    EXPECT_EQ(interpreted.registers.pc, native.registers.pc);
    EXPECT_EQ(interpreted.registers.sp, native.registers.sp);
    EXPECT_EQ(interpreted.registers.bp, native.registers.bp);
    EXPECT_EQ(interpreted.registers.temp, native.registers.temp);
    EXPECT_EQ(interpreted.queuedEvents, native.queuedEvents);
    EXPECT_TRUE(interpreted.memory == native.memory);
  }
  std::unique_ptr<test::TempDir> dir_;
};

TEST_P(NativeTier, EndsLikeTheInterpreter) {
  RukBuilder b;
  GetParam().build(b);
  ExpectSameEnd(b);
}

// Every budget from 1 to past the program's end stops both tiers after the
// same instruction.
TEST_P(NativeTier, StopsAtEveryBudgetLikeTheInterpreter) {
  RukBuilder b;
  GetParam().build(b);
  for (uint64_t budget : {1, 2, 3, 5, 8, 13, 21, 50, 97, 200, 1000}) {
    SCOPED_TRACE(budget);
    testing::SetInstructionBudget(budget);
    ExpectSameEnd(b);
  }
}

INSTANTIATE_TEST_SUITE_P(Programs, NativeTier, ::testing::ValuesIn(kPrograms),
                         [](const ::testing::TestParamInfo<Program>& info) { return std::string(info.param.name); });

// The interpreter's own failure message names the PC and instruction even
// when the failing instruction was reached in native code.
TEST_F(NativeTier, FailureInsideTranslatedCodeNamesTheInstruction) {
  RukBuilder b;
  Push(b, 1).Op(OpAdd);
  EndState s = Run(b, testing::Tier::Native);
  EXPECT_TRUE(s.native);
  EXPECT_EQ(s.end, testing::RunEnd::CheckFailed);
  EXPECT_EQ(s.log, "ERROR: stack pointer below 0 at PC 2 (Add).\n");
}

// No page of the process is writable and executable at once while native
// code is loaded.
TEST_F(NativeTier, NoMappingIsWritableAndExecutable) {
  testing::SetTier(testing::Tier::Native);
  RukBuilder b;
  Fib(b, 10);
  std::string bytes = b.Bytes();
  ASSERT_EQ(testing::LoadProgramFromBytes(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), 0);
  ASSERT_TRUE(testing::NativeCodeLoaded());
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    std::istringstream fields(line);
    std::string range, perms;
    fields >> range >> perms;
    EXPECT_FALSE(perms.size() >= 3 && perms[1] == 'w' && perms[2] == 'x') << line;
  }
  ReleaseProgram();
}

// RUK_JIT=0 in the environment leaves every program to the interpreter.
TEST_F(NativeTier, EnvironmentSwitchesTheTierOff) {
  RukBuilder b;
  Push(b, 1).Op(OpReturn);
  std::string bytes = b.Bytes();
  auto loadsNative = [&](const char* setting) {
    if (setting) setenv("RUK_JIT", setting, 1);
    else unsetenv("RUK_JIT");
    EXPECT_EQ(testing::LoadProgramFromBytes(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), 0);
    bool native = testing::NativeCodeLoaded();
    ReleaseProgram();
    return native;
  };
  const char* before = std::getenv("RUK_JIT");
  std::string saved = before ? before : "";
  testing::SetTier(testing::Tier::Default);
  EXPECT_FALSE(loadsNative("0"));
  EXPECT_TRUE(loadsNative("1"));
  EXPECT_TRUE(loadsNative(nullptr));
  if (before) setenv("RUK_JIT", saved.c_str(), 1);
  else unsetenv("RUK_JIT");
}

}  // namespace
}  // namespace ruk
