// Superinstructions: every program runs to the same end with and without
// fusion: how the run ended, the registers, all 65,536 memory words and
// Log.txt, including runs whose checks fail inside a fusable run, runs cut
// short by the instruction budget at every instruction, and events queued
// before a fused event check.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/host.h"
#include "tests/support/ruk_builder.h"
#include "tests/support/run_rukrun.h"
#include "tests/vm/calls_module.h"
#include "vm/format.h"
#include "vm/opcodes.h"
#include "vm/testing.h"
#include "vm/vm.h"

namespace ruk {
namespace {

using test::RukBuilder;

struct EndState {
  testing::RunEnd end = testing::RunEnd::NotRun;
  testing::Registers registers;
  std::vector<uint32_t> memory;
  std::string log;
  uint32_t liveStrings = 0;
};

EndState RunWith(const RukBuilder& b, bool fused, uint64_t budget) {
  test::TempDir dir;
  SetCurDir((dir.path() + "/").c_str());
  ConnectMachine();
  testing::SetEndProcessReturns(true);
  testing::SetSuperinstructions(fused);
  // Fusion is the interpreter's: native code would run these programs
  // instead of the handlers under test.
  testing::SetTier(testing::Tier::Interpreter);
  // A program gone wrong ends by its budget rather than hanging the test.
  testing::SetInstructionBudget(budget ? budget : 10'000'000);
  std::string bytes = b.Bytes();
  EndState s;
  EXPECT_EQ(testing::LoadProgramFromBytes(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), 0);
  PrepareStringList();
  RunProgram(nullptr);
  s.end = testing::LastRunEnd();
  s.registers = testing::LastRegisters();
  const uint32_t* m = testing::ProgramMemory();
  s.memory.assign(m, m + kMemoryWords);
  s.liveStrings = LiveStringCount();
  ReleaseProgram();
  ReleaseAllStrings();
  CloseRunLog();
  s.log = dir.Read("Log.txt");
  testing::SetSuperinstructions(true);
  testing::SetTier(testing::Tier::Default);
  testing::SetInstructionBudget(0);
  testing::SetEndProcessReturns(false);
  SetCurDir("/");
  return s;
}

// Runs the program both ways and compares the whole end state; returns the
// fused run's state for further checks.
EndState ExpectSameEnd(const RukBuilder& b, uint64_t budget = 0) {
  EndState plain = RunWith(b, false, budget);
  EndState fused = RunWith(b, true, budget);
  EXPECT_EQ(fused.end, plain.end) << "budget " << budget;
  EXPECT_EQ(fused.registers, plain.registers) << "budget " << budget;
  EXPECT_EQ(fused.log, plain.log) << "budget " << budget;
  for (uint32_t i = 0; i < kMemoryWords; ++i)
    if (fused.memory[i] != plain.memory[i]) {
      ADD_FAILURE() << "memory word " << i << ": fused " << fused.memory[i] << ", single " << plain.memory[i]
                    << " (budget " << budget << ")";
      break;
    }
  return fused;
}

// `body` in a frame of three locals, then a return, run both ways; the
// fused run's end.
EndState EndInFrame(const std::function<void(RukBuilder&)>& body) {
  RukBuilder b;
  b.Op(OpPushBp).Op(OpAddStackToSp, {3});
  body(b);
  b.Op(OpReturn);
  return ExpectSameEnd(b);
}

// A frame with three locals at BP + 0..2 holding a, b and c.
RukBuilder& Frame(RukBuilder& b, uint32_t a, uint32_t bValue, uint32_t c) {
  b.Op(OpPushBp).Op(OpAddStackToSp, {3});
  b.Op(OpPushImmediate, {a}).Op(OpStackBpToMem, {0});
  b.Op(OpPushImmediate, {bValue}).Op(OpStackBpToMem, {1});
  b.Op(OpPushImmediate, {c}).Op(OpStackBpToMem, {2});
  return b;
}
RukBuilder& ShowLocals(RukBuilder& b) {
  for (uint32_t i = 0; i < 3; ++i) b.Op(OpMemToStackBp, {i}).Op(OpDebugNumber);
  return b;
}

constexpr uint32_t kOperators[] = {OpAdd, OpSub, OpMul, OpIMul, OpDiv, OpIDiv, OpMod, OpIMod, OpShiftLeft,
                                   OpIShiftLeft, OpShiftRight, OpIShiftRight, OpOr, OpAnd, OpLogicalOr,
                                   OpLogicalAnd, OpXor, OpEqual, OpNotEqual, OpLess, OpGreater, OpLessOrEqual,
                                   OpGreaterOrEqual};
// Operand pairs at the edges: signs, zero (dividing by it raises an event),
// -1, shifts of 32 and more.
constexpr uint32_t kValues[][2] = {{0xFFFFFFF9u, 3}, {0x80000000u, 0xFFFFFFFFu}, {5, 0}, {1, 33},
                                   {0xF0000000u, 31}, {3, 3}};

// The run shapes the compiler emits, each ending in Debug of the locals.
using Shape = std::function<void(RukBuilder&, uint32_t op, uint32_t constant)>;
struct NamedShape {
  const char* name;
  Shape build;
};

const NamedShape kShapes[] = {
    {"L L OP S", [](RukBuilder& b, uint32_t op, uint32_t) {
       b.Op(OpMemToStackBp, {0}).Op(OpMemToStackBp, {1}).Op(op).Op(OpStackBpToMem, {2});
     }},
    {"L I OP S", [](RukBuilder& b, uint32_t op, uint32_t c) {
       b.Op(OpMemToStackBp, {0}).Op(OpPushImmediate, {c}).Op(op).Op(OpStackBpToMem, {2});
     }},
    {"L L OP", [](RukBuilder& b, uint32_t op, uint32_t) {
       b.Op(OpMemToStackBp, {0}).Op(OpBoolMemToStackBp, {1}).Op(op).Op(OpDebugNumber);
     }},
    {"L I OP", [](RukBuilder& b, uint32_t op, uint32_t c) {
       b.Op(OpMemToStackBp, {0}).Op(OpPushImmediate, {c}).Op(op).Op(OpDebugNumber);
     }},
    {"I OP", [](RukBuilder& b, uint32_t op, uint32_t c) {
       b.Op(OpMemToStackBp, {0}).Op(OpPushImmediate, {c}).Op(op).Op(OpDebugNumber);
     }},
    {"OP S", [](RukBuilder& b, uint32_t op, uint32_t c) {
       b.Op(OpPushImmediate, {c}).Op(OpMemToStackBp, {1}).Op(op).Op(OpStackBpToMem, {2});
     }},
    {"L I CMP BT/BF", [](RukBuilder& b, uint32_t op, uint32_t c) {
       for (uint32_t branch : {OpBranchTrue, OpBranchFalse}) {
         std::string skip = "skip" + std::to_string(b.Here());
         b.Op(OpMemToStackBp, {0}).Op(OpPushImmediate, {c}).Op(op).OpTo(branch, skip);
         b.Op(OpPushImmediate, {111}).Op(OpDebugNumber).Label(skip);
       }
     }},
    {"L I OP S J", [](RukBuilder& b, uint32_t op, uint32_t c) {
       std::string over = "over" + std::to_string(b.Here());
       b.Op(OpMemToStackBp, {0}).Op(OpPushImmediate, {c}).Op(op).Op(OpStackBpToMem, {2}).OpTo(OpJump, over);
       b.Op(OpPushImmediate, {555}).Op(OpDebugNumber).Label(over);
     }},
    {"E L", [](RukBuilder& b, uint32_t op, uint32_t) {
       b.Op(OpExceptProcess).Op(OpMemToStackBp, {0}).Op(OpMemToStackBp, {1}).Op(op).Op(OpDebugNumber);
     }},
    {"L E then I OP S", [](RukBuilder& b, uint32_t op, uint32_t c) {
       b.Op(OpMemToStackBp, {0}).Op(OpExceptProcess).Op(OpPushImmediate, {c}).Op(op).Op(OpStackBpToMem, {2});
     }},
    {"I OP S after an absolute load", [](RukBuilder& b, uint32_t op, uint32_t c) {
       // BP is 1: local 0 is memory word 1.
       b.Op(OpMemToStack, {1}).Op(OpPushImmediate, {c}).Op(op).Op(OpStackBpToMem, {1});
     }},
    {"E L L L OP", [](RukBuilder& b, uint32_t op, uint32_t) {
       b.Op(OpExceptProcess).Op(OpMemToStackBp, {2}).Op(OpMemToStackBp, {0}).Op(OpBoolMemToStackBp, {1});
       b.Op(op).Op(OpXor).Op(OpStackBpToMem, {2});
     }},
    {"I OP OP2 S", [](RukBuilder& b, uint32_t op, uint32_t c) {
       // Absolute loads of locals 2 and 0 (BP is 1), then every folding
       // operator in turn.
       for (uint32_t op2 : {OpAdd, OpSub, OpAnd, OpOr, OpXor}) {
         b.Op(OpMemToStack, {3}).Op(OpMemToStack, {1}).Op(OpPushImmediate, {c}).Op(op).Op(op2);
         b.Op(OpStackBpToMem, {2});
       }
     }},
    {"L L CMP BT/BF", [](RukBuilder& b, uint32_t op, uint32_t) {
       for (uint32_t branch : {OpBranchTrue, OpBranchFalse}) {
         std::string skip = "skip" + std::to_string(b.Here());
         b.Op(OpMemToStackBp, {0}).Op(OpMemToStackBp, {1}).Op(op).OpTo(branch, skip);
         b.Op(OpPushImmediate, {222}).Op(OpDebugNumber).Label(skip);
       }
     }},
};

TEST(Superinstructions, EveryShapeAndOperatorEndsAlike) {
  for (const NamedShape& shape : kShapes)
    for (uint32_t op : kOperators)
      for (const auto& v : kValues) {
        SCOPED_TRACE(std::string(shape.name) + " " + OpcodeInfoFor(op).name + " " + std::to_string(v[0]) +
                     "," + std::to_string(v[1]));
        RukBuilder b;
        Frame(b, v[0], v[1], 99);
        shape.build(b, op, v[1]);
        ShowLocals(b);
        b.Op(OpExceptProcess).Op(OpSubStackToSp, {3}).Op(OpPopBp).Op(OpReturn);
        ExpectSameEnd(b);
      }
}

// A program whose run fails inside a fusable sequence, named for the trace.
struct FailingProgram {
  const char* name;
  std::function<void(RukBuilder&)> build;
};

// Checks that fail inside a fusable run: the fused handler must leave the
// failure to the single instruction, same message, PC and name.
TEST(Superinstructions, FailingChecksReportTheSingleInstruction) {
  const FailingProgram cases[] = {
      {"first load outside memory", [](RukBuilder& b) {
         b.Op(OpMemToStackBp, {0x7FFFFFFF}).Op(OpPushImmediate, {1}).Op(OpAdd).Op(OpStackBpToMem, {0});
       }},
      {"second load outside memory", [](RukBuilder& b) {
         b.Op(OpMemToStackBp, {0}).Op(OpMemToStackBp, {0xFFFFFF00u}).Op(OpAdd).Op(OpStackBpToMem, {0});
       }},
      {"store outside memory", [](RukBuilder& b) {
         b.Op(OpMemToStackBp, {0}).Op(OpPushImmediate, {1}).Op(OpAdd).Op(OpStackBpToMem, {70000});
       }},
      {"operator on an empty stack", [](RukBuilder& b) {
         b.Op(OpSubStackToSp, {4}).Op(OpAdd).Op(OpStackBpToMem, {0});
       }},
      {"constant and operator on an empty stack", [](RukBuilder& b) {
         b.Op(OpSubStackToSp, {4}).Op(OpPushImmediate, {1}).Op(OpSub).Op(OpDebugNumber);
       }},
      {"constant and two operators on one word", [](RukBuilder& b) {
         b.Op(OpSubStackToSp, {3}).Op(OpPushImmediate, {1}).Op(OpMul).Op(OpAdd).Op(OpStackBpToMem, {0});
       }},
      {"compare and branch on one word", [](RukBuilder& b) {
         b.Op(OpSubStackToSp, {3}).Op(OpLess).OpTo(OpBranchTrue, "end").Label("end");
       }},
      {"second push above the stack top", [](RukBuilder& b) {
         // SP = 65535: the first load fits, the second does not.
         b.Op(OpAddStackToSp, {65535 - 4}).Op(OpMemToStackBp, {0}).Op(OpMemToStackBp, {1}).Op(OpAdd);
       }},
      {"both pushes above the stack top", [](RukBuilder& b) {
         b.Op(OpAddStackToSp, {65536 - 4}).Op(OpMemToStackBp, {0}).Op(OpPushImmediate, {1}).Op(OpAdd);
       }},
      {"dividing by a constant 0", [](RukBuilder& b) {
         b.Op(OpMemToStackBp, {0}).Op(OpPushImmediate, {0}).Op(OpIDiv).Op(OpStackBpToMem, {0}).Op(OpExceptProcess);
       }},
      {"run reaching past the code", [](RukBuilder& b) { b.Op(OpMemToStackBp, {0}).Op(OpPushImmediate, {1}); }},
  };
  for (const FailingProgram& f : cases) {
    SCOPED_TRACE(f.name);
    EXPECT_NE(EndInFrame(f.build).end, testing::RunEnd::Returned);
  }
}

// Stores into the stack words the run itself pushes: a store target at
// BP + offset equal to SP or SP + 1 must see the order of the single writes.
TEST(Superinstructions, StoresOverlappingTheStackKeepTheOrderOfWrites) {
  for (uint32_t target : {3u, 4u, 5u})
    for (uint32_t source : {2u, 3u, 4u}) {
      SCOPED_TRACE("target " + std::to_string(target) + " source " + std::to_string(source));
      RukBuilder b;
      Frame(b, 10, 20, 30);  // BP = 1, locals at 1..3, SP = 4
      b.Op(OpMemToStackBp, {source}).Op(OpMemToStackBp, {1}).Op(OpSub).Op(OpStackBpToMem, {target});
      b.Op(OpMemToStackBp, {source}).Op(OpPushImmediate, {5}).Op(OpMul).Op(OpStackBpToMem, {target});
      b.Op(OpPushImmediate, {7}).Op(OpMemToStackBp, {source}).Op(OpXor).Op(OpStackBpToMem, {target});
      b.Op(OpMemToStackBp, {target}).Op(OpDebugNumber).Op(OpSubStackToSp, {3}).Op(OpPopBp).Op(OpReturn);
      ExpectSameEnd(b);
    }
}

// The loop the compiler makes of a nested for with a body, as in
// "s = s + (i * j) % 7": condition, jump over the step, step and jump back
// to the condition, body ending in an event check and a jump to the step.
RukBuilder NestedLoop(uint32_t n) {
  RukBuilder b;
  Frame(b, 0, 0, 0);
  b.OpTo(OpJump, "outer");
  b.Label("outerStep").Op(OpMemToStackBp, {0}).Op(OpPushImmediate, {1}).Op(OpAdd).Op(OpStackBpToMem, {0});
  b.OpTo(OpJump, "outer");
  b.Label("outer").Op(OpMemToStackBp, {0}).Op(OpPushImmediate, {n}).Op(OpLess).OpTo(OpBranchTrue, "outerBody");
  b.OpTo(OpJump, "done");
  b.Label("outerBody").Op(OpExceptProcess).Op(OpPushImmediate, {0}).Op(OpStackBpToMem, {1});
  b.OpTo(OpJump, "inner");
  b.Label("innerStep").Op(OpMemToStackBp, {1}).Op(OpPushImmediate, {1}).Op(OpAdd).Op(OpStackBpToMem, {1});
  b.OpTo(OpJump, "inner");
  b.Label("inner").Op(OpMemToStackBp, {1}).Op(OpPushImmediate, {n}).Op(OpLess).OpTo(OpBranchTrue, "body");
  b.OpTo(OpJump, "innerDone");
  b.Label("body").Op(OpExceptProcess).Op(OpMemToStackBp, {2}).Op(OpMemToStackBp, {0}).Op(OpMemToStackBp, {1});
  b.Op(OpIMul).Op(OpPushImmediate, {7}).Op(OpIMod).Op(OpAdd).Op(OpStackBpToMem, {2});
  b.Op(OpExceptProcess).OpTo(OpJump, "innerStep");
  b.Label("innerDone").Op(OpExceptProcess).OpTo(OpJump, "outerStep");
  b.Label("done");
  ShowLocals(b);
  b.Op(OpSubStackToSp, {3}).Op(OpPopBp).Op(OpReturn);
  return b;
}

// A for loop as the compiler lays it out: the test at the top, a jump over
// the step into the body, the body ending in an event check and a jump to
// the step, which jumps back to the test. `step` is Add or Sub, the test
// compares the counter with a constant and branches on true or false.
RukBuilder ForLoop(uint32_t start, uint32_t step, uint32_t by, uint32_t compare, uint32_t limit, bool onTrue) {
  RukBuilder b;
  Frame(b, start, 0, 0);
  b.OpTo(OpJump, "test");
  b.Label("step").Op(OpMemToStackBp, {0}).Op(OpPushImmediate, {by}).Op(step).Op(OpStackBpToMem, {0});
  b.OpTo(OpJump, "test");
  b.Label("test").Op(OpMemToStackBp, {0}).Op(OpPushImmediate, {limit}).Op(compare);
  if (onTrue) b.OpTo(OpBranchTrue, "body").OpTo(OpJump, "done");
  else b.OpTo(OpBranchFalse, "done");
  b.Label("body").Op(OpExceptProcess).Op(OpMemToStackBp, {1}).Op(OpPushImmediate, {1}).Op(OpAdd);
  b.Op(OpStackBpToMem, {1});
  b.Op(OpExceptProcess).OpTo(OpJump, "step");
  b.Label("done");
  ShowLocals(b);
  b.Op(OpSubStackToSp, {3}).Op(OpPopBp).Op(OpReturn);
  return b;
}

// Every step direction, comparison and branch sense, with limits at the
// signed edges; the first loop is also cut short at every instruction of
// its first turns.
TEST(Superinstructions, ForLoopTurnEndsAlike) {
  struct Bounds {
    uint32_t start, by, limit;
  };
  const Bounds bounds[] = {{0, 1, 7}, {7, 1, 0}, {0x7FFFFFFDu, 1, 0x80000001u}, {0x80000002u, 1, 0x7FFFFFFFu},
                           {5, 0xFFFFFFFFu, 5}};
  const uint32_t compares[] = {OpEqual, OpNotEqual, OpLess, OpGreater, OpLessOrEqual, OpGreaterOrEqual};
  for (uint32_t step : {OpAdd, OpSub})
    for (uint32_t compare : compares)
      for (bool onTrue : {true, false})
        for (const Bounds& v : bounds) {
          SCOPED_TRACE(std::string(OpcodeInfoFor(step).name) + " " + OpcodeInfoFor(compare).name +
                       (onTrue ? " BT " : " BF ") + std::to_string(v.start) + "," + std::to_string(v.limit));
          RukBuilder b = ForLoop(v.start, step, v.by, compare, v.limit, onTrue);
          ExpectSameEnd(b, 200);
          if (&v != bounds) continue;
          for (uint64_t budget = 1; budget <= 30 && !HasFailure(); ++budget) ExpectSameEnd(b, budget);
        }
}

// A turn whose step or test cannot run leaves it to the single
// instructions: the failure names the step's or the test's instruction.
TEST(Superinstructions, ForLoopTurnFailuresReportTheSingleInstruction) {
  struct Failing {
    const char* name;
    uint32_t stepStore, testLoad;
    uint32_t stackTop;  // SP made this high before the loop
  };
  const Failing cases[] = {{"step stores outside memory", 70000, 0, 0},
                           {"test loads outside memory", 0, 0xFFFFFF00u, 0},
                           {"no room for the step's constant", 0, 0, 65535 - 4}};
  for (const Failing& f : cases) {
    SCOPED_TRACE(f.name);
    RukBuilder b;
    Frame(b, 0, 0, 0);
    if (f.stackTop) b.Op(OpAddStackToSp, {f.stackTop});
    b.OpTo(OpJump, "body");
    b.Label("step").Op(OpMemToStackBp, {0}).Op(OpPushImmediate, {1}).Op(OpAdd).Op(OpStackBpToMem, {f.stepStore});
    b.OpTo(OpJump, "test");
    b.Label("test").Op(OpMemToStackBp, {f.testLoad}).Op(OpPushImmediate, {3}).Op(OpLess).OpTo(OpBranchFalse, "done");
    b.Label("body").Op(OpExceptProcess).OpTo(OpJump, "step");
    b.Label("done").Op(OpReturn);
    EndState s = ExpectSameEnd(b);
    EXPECT_EQ(s.end, testing::RunEnd::CheckFailed);
  }
}

// An event queued in a loop's body is delivered at the event check that
// starts the fused turn, before the step runs.
TEST(Superinstructions, QueuedEventIsDeliveredBeforeTheForLoopTurn) {
  for (bool handled : {true, false}) {
    SCOPED_TRACE(handled ? "handled" : "unhandled");
    RukBuilder b;
    Frame(b, 0, 0, 0);
    if (handled) b.Op(OpPushImmediate, {0}).OpTo(OpRegistExcept, "handler");
    b.OpTo(OpJump, "test");
    b.Label("step").Op(OpMemToStackBp, {0}).Op(OpPushImmediate, {1}).Op(OpAdd).Op(OpStackBpToMem, {0});
    b.OpTo(OpJump, "test");
    b.Label("test").Op(OpMemToStackBp, {0}).Op(OpPushImmediate, {3}).Op(OpLess).OpTo(OpBranchFalse, "done");
    // Dividing by the variable 0 queues (0, 0) on every turn.
    b.Op(OpPushImmediate, {1}).Op(OpMemToStackBp, {1}).Op(OpDiv).Op(OpStackBpToMem, {2});
    b.Op(OpExceptProcess).OpTo(OpJump, "step");
    b.Label("done");
    ShowLocals(b);
    b.Op(OpSubStackToSp, {3}).Op(OpPopBp).Op(OpReturn);
    b.Label("handler").Op(OpMemToStackBp, {0}).Op(OpDebugNumber).Op(OpReturn);
    EndState s = ExpectSameEnd(b);
    EXPECT_NE(s.log.find(handled ? "(2)" : "EXCEPTION(0,0)"), std::string::npos) << s.log;
  }
}

// Runs of pushes of every kind, with and without an event check first,
// reading words the run itself has just pushed (BP + 3 and BP + 4 are the
// first two words above the locals, memory words 4 and 5), ending before
// an instruction that takes the words one by one.
TEST(Superinstructions, PushRunsEndAlike) {
  enum Kind { kAbsolute, kLocal, kConstant };
  const uint32_t offsets[] = {0, 3, 4};
  auto push = [](RukBuilder& b, Kind kind, uint32_t offset) {
    if (kind == kAbsolute) b.Op(OpMemToStack, {offset + 1});  // BP is 1
    else if (kind == kLocal) b.Op(OpMemToStackBp, {offset});
    else b.Op(OpPushImmediate, {0x100u + offset});
  };
  for (bool check : {false, true})
    for (uint32_t n = 1; n <= 3; ++n)
      for (uint32_t kinds = 0; kinds < 27; ++kinds)
        for (uint32_t offset : offsets) {
          uint32_t k[3] = {kinds % 3, kinds / 3 % 3, kinds / 9};
          if ((n < 3 && k[2] != 0) || (n < 2 && k[1] != 0)) continue;
          SCOPED_TRACE(std::string(check ? "E " : "") + std::to_string(n) + " pushes, kinds " +
                       std::to_string(kinds) + ", offset " + std::to_string(offset));
          RukBuilder b;
          Frame(b, 11, 22, 33);
          if (check) b.Op(OpExceptProcess);
          for (uint32_t i = 0; i < n; ++i) push(b, Kind(k[i]), i == 0 ? 1 : offset);
          for (uint32_t i = 0; i < n; ++i) b.Op(OpDebugNumber);
          b.Op(OpSubStackToSp, {3}).Op(OpPopBp).Op(OpReturn);
          ExpectSameEnd(b);
        }
}

// A push run that cannot run whole leaves it to the single instructions.
TEST(Superinstructions, PushRunFailuresReportTheSingleInstruction) {
  const FailingProgram cases[] = {
      {"second push outside memory", [](RukBuilder& b) {
         b.Op(OpMemToStack, {0}).Op(OpMemToStackBp, {0xFFFFFFF0u}).Op(OpPushImmediate, {1}).Op(OpDebugNumber);
       }},
      {"third push outside memory after an event check", [](RukBuilder& b) {
         b.Op(OpExceptProcess).Op(OpPushImmediate, {1}).Op(OpMemToStack, {0}).Op(OpMemToStackBp, {70000});
         b.Op(OpDebugNumber);
       }},
      {"no room for the last push", [](RukBuilder& b) {
         b.Op(OpAddStackToSp, {65536 - 6}).Op(OpPushImmediate, {1}).Op(OpMemToStack, {0});
         b.Op(OpMemToStackBp, {0}).Op(OpDebugNumber);
       }},
  };
  for (const FailingProgram& f : cases) {
    SCOPED_TRACE(f.name);
    EXPECT_EQ(EndInFrame(f.build).end, testing::RunEnd::CheckFailed);
  }
}

// A call's result (Temp) compared with a constant and branched on, after
// its arguments are dropped; and the arguments dropped with the result
// pushed. Dropping more words than the stack holds, or leaving no room
// for the result or the constant, is left to the single instructions.
TEST(Superinstructions, CallResultComparedEndsAlike) {
  const uint32_t compares[] = {OpEqual, OpNotEqual, OpLess, OpGreater, OpLessOrEqual, OpGreaterOrEqual};
  struct Stack {
    uint32_t raise, drop;
  };
  const Stack stacks[] = {{2, 2}, {0, 0}, {2, 9}, {65536 - 4, 0}, {65536 - 5, 0}};
  // Every value pair on the ordinary stack, every stack with the first pair.
  for (const auto& v : kValues)
    for (const Stack& st : stacks)
      for (uint32_t compare : compares) {
        if (&v != kValues && &st != stacks) continue;
        for (uint32_t branch : {OpBranchTrue, OpBranchFalse, OpDebugNumber}) {
          SCOPED_TRACE(std::string(OpcodeInfoFor(compare).name) + " " + OpcodeInfoFor(branch).name + " " +
                       std::to_string(v[0]) + "," + std::to_string(v[1]) + " raise " + std::to_string(st.raise) +
                       " drop " + std::to_string(st.drop));
          RukBuilder b;
          Frame(b, v[0], v[1], 0);
          b.Op(OpPushImmediate, {v[0]}).Op(OpPopTemp).Op(OpAddStackToSp, {st.raise});
          b.Op(OpSubStackToSp, {st.drop}).Op(OpPushTemp);
          if (branch == OpDebugNumber) {
            b.Op(OpDebugNumber);
          } else {
            b.Op(OpPushImmediate, {v[1]}).Op(compare).OpTo(branch, "skip");
            b.Op(OpPushImmediate, {111}).Op(OpDebugNumber).Label("skip");
          }
          b.Op(OpExceptProcess).Op(OpReturn);
          ExpectSameEnd(b);
        }
      }
}

TEST(Superinstructions, NestedLoopEndsAlike) {
  EndState s = ExpectSameEnd(NestedLoop(40));
  EXPECT_EQ(s.end, testing::RunEnd::Returned);
}

// Cut short after every possible number of instructions, the run stops at
// the same instruction with the same state: no fused run overshoots.
TEST(Superinstructions, BudgetStopsAtTheSameInstruction) {
  RukBuilder b = NestedLoop(3);
  for (uint64_t budget = 1; budget <= 400; ++budget) {
    EndState s = ExpectSameEnd(b, budget);
    if (s.end == testing::RunEnd::Returned) break;
    if (HasFailure()) break;
  }
}

// The same for a straight program with a run of every other kind: pushes
// with and without an event check, a call's result compared and pushed, a
// constant compared and branched on, a statement opening with a local and a
// constant or two locals, a load before an event check, a constant
// combined and stored.
TEST(Superinstructions, BudgetStopsAtTheSameInstructionInEveryRun) {
  RukBuilder b;
  Frame(b, 5, 6, 7);
  b.Op(OpPushImmediate, {9}).Op(OpPopTemp);
  b.Op(OpMemToStack, {1}).Op(OpMemToStackBp, {1}).Op(OpPushImmediate, {3}).Op(OpAddStackToSp, {1});
  b.Op(OpExceptProcess).Op(OpMemToStackBp, {0}).Op(OpMemToStack, {2}).Op(OpPushImmediate, {4});
  b.Op(OpDebugNumber);
  b.Op(OpSubStackToSp, {3}).Op(OpPushTemp).Op(OpPushImmediate, {9}).Op(OpEqual).OpTo(OpBranchFalse, "a");
  b.Op(OpSubStackToSp, {2}).Op(OpPushTemp).Op(OpDebugNumber);
  b.Label("a").Op(OpMemToStackBp, {2}).Op(OpPushImmediate, {7}).Op(OpLess).OpTo(OpBranchTrue, "b");
  b.Label("b").Op(OpExceptProcess).Op(OpMemToStackBp, {0}).Op(OpPushImmediate, {3}).Op(OpMul).Op(OpDebugNumber);
  b.Op(OpExceptProcess).Op(OpMemToStackBp, {0}).Op(OpMemToStackBp, {1}).Op(OpSub).Op(OpDebugNumber);
  b.Op(OpMemToStackBp, {0}).Op(OpExceptProcess).Op(OpPushImmediate, {2}).Op(OpShiftLeft).Op(OpStackBpToMem, {1});
  b.Op(OpMemToStackBp, {2}).Op(OpMemToStack, {1}).Op(OpPushImmediate, {7}).Op(OpMod).Op(OpXor);
  b.Op(OpStackBpToMem, {2});
  ShowLocals(b);
  b.Op(OpExceptProcess).Op(OpSubStackToSp, {3}).Op(OpPopBp).Op(OpReturn);
  for (uint64_t budget = 1; budget <= 80; ++budget) {
    EndState s = ExpectSameEnd(b, budget);
    if (s.end == testing::RunEnd::Returned || HasFailure()) break;
  }
}

// An event queued before a fused event check and jump is delivered there,
// as by the single event check; with no handler it ends the run at the
// same place.
TEST(Superinstructions, QueuedEventIsDeliveredAtAFusedEventCheck) {
  for (bool handled : {true, false}) {
    SCOPED_TRACE(handled ? "handled" : "unhandled");
    RukBuilder b;
    b.Op(OpPushBp).Op(OpAddStackToSp, {1});
    if (handled) b.Op(OpPushImmediate, {0}).OpTo(OpRegistExcept, "handler");
    // Dividing by a variable 0 queues (0, 0); the next event check takes it.
    b.Op(OpPushImmediate, {1}).Op(OpMemToStackBp, {0}).Op(OpDiv).Op(OpStackBpToMem, {0});
    b.Op(OpExceptProcess).OpTo(OpJump, "after");
    b.Op(OpPushImmediate, {333}).Op(OpDebugNumber);
    b.Label("after").Op(OpMemToStackBp, {0}).Op(OpDebugNumber).Op(OpSubStackToSp, {1}).Op(OpPopBp).Op(OpReturn);
    b.Label("handler").Op(OpPushImmediate, {444}).Op(OpDebugNumber).Op(OpReturn);
    EndState s = ExpectSameEnd(b);
    EXPECT_NE(s.log.find(handled ? "(444)" : "EXCEPTION(0,0)"), std::string::npos) << s.log;
  }
}

// "s = s \"text\"" on a local string, as the compiler emits it, then the
// string logged. Without a string to start from, the variable holds 0 or a
// made-up handle.
RukBuilder AppendLoop(uint32_t times, bool startWithString, bool freshHandle) {
  RukBuilder b;
  b.Op(OpPushBp).Op(OpAddStackToSp, {2});
  if (startWithString) b.Op(OpCreateString).Op(OpStackBpToMem, {0});
  else b.Op(OpPushImmediate, {freshHandle ? 0u : 0x12345678u}).Op(OpStackBpToMem, {0});
  b.Op(OpPushImmediate, {0}).Op(OpStackBpToMem, {1});
  b.Label("top").Op(OpMemToStackBp, {1}).Op(OpPushImmediate, {times}).Op(OpLess).OpTo(OpBranchFalse, "done");
  b.Op(OpCreateString).Op(OpMemToStackBp, {0}).Op(OpCopyString).Op(OpLinkConstString, {b.Data("ab")});
  b.Op(OpMemToStackBp, {0}).Op(OpDeleteString).Op(OpStackBpToMem, {0});
  b.Op(OpMemToStackBp, {1}).Op(OpPushImmediate, {1}).Op(OpAdd).Op(OpStackBpToMem, {1});
  b.Op(OpExceptProcess).OpTo(OpJump, "top");
  b.Label("done").Op(OpMemToStackBp, {0}).Op(OpDebugString).Op(OpSubStackToSp, {3}).Op(OpPopBp).Op(OpReturn);
  return b;
}

// Appending in place gives the string the same content and leaves as many
// strings alive; only the handle's value may differ from a fresh string's.
// A variable without a live string takes the single instructions' way.
TEST(Superinstructions, AppendInPlaceGivesTheSameString) {
  struct Start {
    const char* name;
    bool withString;
    bool zero;
  };
  std::string expected;
  for (int i = 0; i < 300; ++i) expected += "ab";
  for (const Start& start : {Start{"live string", true, false}, Start{"no string", false, true},
                             Start{"forged handle", false, false}})
    for (uint64_t budget : {0u, 5u, 23u, 40u}) {
      SCOPED_TRACE(std::string(start.name) + ", budget " + std::to_string(budget));
      RukBuilder b = AppendLoop(300, start.withString, start.zero);
      EndState plain = RunWith(b, false, budget);
      EndState fused = RunWith(b, true, budget);
      EXPECT_EQ(fused.end, plain.end);
      EXPECT_EQ(fused.log, plain.log);
      EXPECT_EQ(fused.liveStrings, plain.liveStrings);
      EXPECT_EQ(fused.registers.pc, plain.registers.pc);
      EXPECT_EQ(fused.registers.sp, plain.registers.sp);
      if (budget == 0 && start.withString) {
        EXPECT_EQ(fused.log, expected);
      }
    }
}

// ---- module calls ----------------------------------------------------------


// Runs with the stand-in module loader in place.
class ModuleCallRuns : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::SetModuleLoader(&kCallsLoader);
  }
  void TearDown() override { testing::SetModuleLoader(nullptr); }
};

constexpr uint32_t kModuleWord = 40000;  // the module handle's absolute word

// Loads Calls into kModuleWord, with every event logged by one handler.
RukBuilder& LoadCallsLogged(RukBuilder& b) {
  for (uint32_t code : {uint32_t{RUK_EVENT_NOT_FOUND}, 9u}) b.Op(OpPushImmediate, {code}).OpTo(OpRegistExcept, "logged");
  b.Op(OpCreateString).Op(OpCopyConstString, {b.Data("Calls")}).Op(OpLoadModule).Op(OpStackToMem, {kModuleWord});
  return b;
}
RukBuilder& LoggingHandlerAtEnd(RukBuilder& b) {
  b.Label("logged").Op(OpPushBp).Op(OpMemToStackBp, {uint32_t(-4)}).Op(OpDebugNumber);
  return b.Op(OpMemToStackBp, {uint32_t(-3)}).Op(OpDebugNumber).Op(OpPopBp).Op(OpReturn);
}

// A call of `fn` with the constants `args` pushed, the handle loaded from
// `handleWord`, then `drop` words dropped: the shape of a call of a module
// variable's function.
RukBuilder& ModuleCall(RukBuilder& b, const std::string& fn, const std::vector<uint32_t>& args,
                       uint32_t handleWord = kModuleWord, int64_t drop = -1) {
  for (uint32_t a : args) b.Op(OpPushImmediate, {a});
  b.Op(OpMemToStack, {handleWord}).Op(OpModuleCall, {b.Data(fn), static_cast<uint32_t>(args.size())});
  return b.Op(OpSubStackToSp, {drop < 0 ? static_cast<uint32_t>(args.size()) : static_cast<uint32_t>(drop)});
}
// Then the result compared with `c` and branched on, logging 111 when the
// branch is not taken.
RukBuilder& CompareResult(RukBuilder& b, uint32_t compare, uint32_t branch, uint32_t c) {
  const std::string skip = "skip" + std::to_string(b.Here());
  b.Op(OpPushTemp).Op(OpPushImmediate, {c}).Op(compare).OpTo(branch, skip);
  return b.Op(OpPushImmediate, {111}).Op(OpDebugNumber).Label(skip);
}

// Every comparison and branch on a call's result, results below, equal to
// and above the constant (signed and unsigned edges), and the call as a
// statement: the same end, memory and Log.txt as the single instructions.
TEST_F(ModuleCallRuns, CallResultComparedAndDroppedEndAlike) {
  const uint32_t compares[] = {OpEqual, OpNotEqual, OpLess, OpGreater, OpLessOrEqual, OpGreaterOrEqual};
  const uint32_t sums[][2] = {{0, 0}, {2, 3}, {0x7FFFFFFFu, 1}, {0xFFFFFFFFu, 0}};
  for (uint32_t compare : compares)
    for (uint32_t branch : {OpBranchTrue, OpBranchFalse})
      for (const auto& sum : sums) {
        SCOPED_TRACE(std::string(OpcodeInfoFor(compare).name) + " " + OpcodeInfoFor(branch).name + " " +
                     std::to_string(sum[0]) + "+" + std::to_string(sum[1]));
        RukBuilder b;
        LoadCallsLogged(b);
        for (uint32_t c : {0u, 5u, 0x80000000u}) CompareResult(ModuleCall(b, "Add", {sum[0], sum[1]}), compare, branch, c);
        ModuleCall(b, "Add", {sum[0], sum[1]}).Op(OpPushTemp).Op(OpDebugNumber);
        b.Op(OpExceptProcess).Op(OpReturn);
        LoggingHandlerAtEnd(b);
        ExpectSameEnd(b);
      }
}

// What the plug-in sees and does: words past the arguments read as 0 even
// after a call that wrote over its whole block; no module (0, or a word
// that is no handle) gives 0 without a call; a missing function raises
// (4, 0) each time; a function that raises an event leaves a message
// waiting, which is pumped before the rest of the run goes on, and the
// event comes at the next event check.
TEST_F(ModuleCallRuns, PlugInSideEffectsEndAlike) {
  RukBuilder b;
  LoadCallsLogged(b);
  ModuleCall(b, "Scribble", {1, 2, 3, 4, 5}).Op(OpPushTemp).Op(OpDebugNumber);
  CompareResult(ModuleCall(b, "Unused", {6, 7}), OpEqual, OpBranchFalse, 0);
  ModuleCall(b, "Unused", {6, 7}).Op(OpPushTemp).Op(OpDebugNumber);
  for (uint32_t handleWord : {kModuleWord + 1, kModuleWord + 2}) {  // 0, then a forged handle
    if (handleWord == kModuleWord + 2) b.Op(OpPushImmediate, {0x12346}).Op(OpStackToMem, {handleWord});
    CompareResult(ModuleCall(b, "Add", {1, 2}, handleWord), OpEqual, OpBranchTrue, 0);
  }
  CompareResult(ModuleCall(b, "Nope", {1}), OpEqual, OpBranchTrue, 0);
  b.Op(OpExceptProcess);
  ModuleCall(b, "Nope", {});
  b.Op(OpExceptProcess);
  CompareResult(ModuleCall(b, "Raise", {9}), OpNotEqual, OpBranchFalse, 0);
  b.Op(OpExceptProcess);
  ModuleCall(b, "Raise", {9});
  b.Op(OpExceptProcess).Op(OpReturn);
  LoggingHandlerAtEnd(b);
  EndState s = ExpectSameEnd(b);
  EXPECT_EQ(s.end, testing::RunEnd::Returned);
}

// Checks that fail inside a call's fused run report the single
// instruction that fails: no room for the handle, fewer words than the
// arguments, dropping more words than the stack holds, no room for the
// result or the constant after the drop.
TEST_F(ModuleCallRuns, FailingChecksReportTheSingleInstruction) {
  struct Failing {
    const char* name;
    uint32_t raise;   // words pushed before the arguments
    uint32_t args;    // argument words pushed
    uint32_t count;   // argument words the call takes
    uint32_t drop;
    const char* instruction;
  };
  const Failing cases[] = {
      {"no room for the handle", 65536 - 2, 2, 2, 2, "MemToStack"},
      {"fewer words than the arguments", 0, 1, 3, 3, "ModuleCall"},
      {"dropping below 0", 0, 2, 2, 5, "SubStackToSp"},
      {"no room for the result", 65536 - 1, 0, 0, 0xFFFFFFFFu, "PushTemp"},  // the drop wraps to SP + 1
      {"no room for the constant", 65536 - 2, 1, 1, 0, "PushImmediate"},
  };
  for (const Failing& f : cases)
    for (bool compared : {true, false}) {
      SCOPED_TRACE(std::string(f.name) + (compared ? ", compared" : ", dropped"));
      RukBuilder b;
      LoadCallsLogged(b);
      b.Op(OpAddStackToSp, {f.raise});
      for (uint32_t i = 0; i < f.args; ++i) b.Op(OpPushImmediate, {i + 1});
      b.Op(OpMemToStack, {kModuleWord}).Op(OpModuleCall, {b.Data("Add"), f.count}).Op(OpSubStackToSp, {f.drop});
      if (compared) CompareResult(b, OpEqual, OpBranchFalse, 3);
      else b.Op(OpPushTemp).Op(OpPushImmediate, {1}).Op(OpDebugNumber);
      b.Op(OpReturn);
      LoggingHandlerAtEnd(b);
      EndState s = ExpectSameEnd(b);
      EXPECT_EQ(s.end, testing::RunEnd::CheckFailed);
      EXPECT_NE(s.log.find(std::string("(") + f.instruction + ")."), std::string::npos) << s.log;
    }
}

// Cut short after every number of instructions, a program of call shapes
// stops at the same instruction with the same state.
TEST_F(ModuleCallRuns, BudgetStopsAtTheSameInstruction) {
  RukBuilder b;
  LoadCallsLogged(b);
  CompareResult(ModuleCall(b, "Add", {1, 2}), OpEqual, OpBranchFalse, 3);
  ModuleCall(b, "Add", {4, 5, 6});
  CompareResult(ModuleCall(b, "Raise", {9}), OpLess, OpBranchTrue, 1);
  ModuleCall(b, "Raise", {9}).Op(OpExceptProcess);
  CompareResult(ModuleCall(b, "Add", {7, 8}), OpNotEqual, OpBranchTrue, 0);
  b.Op(OpExceptProcess).Op(OpReturn);
  LoggingHandlerAtEnd(b);
  for (uint64_t budget = 1; budget <= 120; ++budget) {
    EndState s = ExpectSameEnd(b, budget);
    if (s.end == testing::RunEnd::Returned || HasFailure()) break;
  }
}

}  // namespace
}  // namespace ruk
