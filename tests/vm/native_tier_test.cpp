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
#include "vm/low_memory.h"
#include "tests/support/ruk_builder.h"
#include "tests/support/run_rukrun.h"
#include "tests/vm/calls_module.h"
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
  uint32_t strings = 0;  // live strings at the end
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

// A new string holding `text`, its handle on the stack.
RukBuilder& Str(RukBuilder& b, const std::string& text) {
  return b.Op(OpCreateString).Op(OpCopyConstString, {b.Data(text)});
}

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

// Registers handlers for codes 1000..1299 in a loop and removes every other
// one, replaces one, then registers, raises, removes and raises event 0: the
// count of deliveries and the unhandled end show which registrations took
// effect.
void HandlersInLoop(RukBuilder& b) {
  Push(b, 1000).Op(OpStackToMem, {1006});
  b.Label("register");
  b.Op(OpMemToStack, {1006}).OpTo(OpRegistExcept, "handler").Op(OpExceptProcess);
  b.Op(OpMemToStack, {1006});
  Push(b, 1).Op(OpAdd).Op(OpStackToMem, {1006}).Op(OpMemToStack, {1006});
  Push(b, 1300).Op(OpLess).OpTo(OpBranchTrue, "register");
  Push(b, 1001).Op(OpStackToMem, {1006});
  b.Label("remove");
  b.Op(OpMemToStack, {1006}).Op(OpUnregistExcept).Op(OpExceptProcess);
  b.Op(OpMemToStack, {1006});
  Push(b, 2).Op(OpAdd).Op(OpStackToMem, {1006}).Op(OpMemToStack, {1006});
  Push(b, 1300).Op(OpLess).OpTo(OpBranchTrue, "remove");
  Push(b, 1200).OpTo(OpRegistExcept, "other");
  Push(b, 0).OpTo(OpRegistExcept, "handler");
  Push(Push(b, 1), 0).Op(OpDiv).Op(OpPopTemp).Op(OpExceptProcess);
  Show(b.Op(OpMemToStack, {1005}));
  Push(b, 0).Op(OpUnregistExcept);
  Push(Push(b, 1), 0).Op(OpDiv).Op(OpPopTemp).Op(OpExceptProcess);  // unhandled: the run ends
  b.Op(OpReturn);
  b.Label("handler");
  b.Op(OpMemToStack, {1005});
  Push(b, 1).Op(OpAdd).Op(OpStackToMem, {1005}).Op(OpReturn);
  b.Label("other");
  b.Op(OpReturn);
}

// Builds, joins, copies and logs strings, with a handle that is no string
// among them; every string is deleted again.
void Strings(RukBuilder& b) {
  Str(b, "ab");
  Str(b, "cd").Op(OpLinkString).Op(OpLinkConstString, {b.Data("ef")}).Op(OpDebugString);
  b.Op(OpCreateString).Op(OpMemToStack, {1}).Op(OpCopyString).Op(OpDebugString);  // word 1 is no string
  Str(b, "x").Op(OpStackToMem, {1002});
  b.Op(OpMemToStack, {1002}).Op(OpCopyString).Op(OpDebugString).Op(OpDeleteString);
  Push(b, 12346).Op(OpLinkConstString, {b.Data("forged")}).Op(OpDeleteString);
  b.Op(OpDeleteString).Op(OpMemToStack, {1002}).Op(OpDeleteString).Op(OpReturn);
}

// "s = s text" on a local in a loop (the interpreter appends in place),
// then the string logged and deleted.
void AppendLoop(RukBuilder& b) {
  b.Op(OpPushBp).Op(OpAddStackToSp, {2});
  b.Op(OpCreateString).Op(OpStackBpToMem, {0});
  Push(b, 0).Op(OpStackBpToMem, {1});
  b.Label("loop");
  uint32_t text = b.Data("xy");
  b.Op(OpCreateString).Op(OpMemToStackBp, {0}).Op(OpCopyString).Op(OpLinkConstString, {text});
  b.Op(OpMemToStackBp, {0}).Op(OpDeleteString).Op(OpStackBpToMem, {0}).Op(OpExceptProcess);
  b.Op(OpMemToStackBp, {1});
  Push(b, 1).Op(OpAdd).Op(OpStackBpToMem, {1}).Op(OpMemToStackBp, {1});
  Push(b, 20).Op(OpLess).OpTo(OpBranchTrue, "loop");
  b.Op(OpMemToStackBp, {0}).Op(OpDebugString).Op(OpDeleteString);
  b.Op(OpSubStackToSp, {2}).Op(OpPopBp).Op(OpReturn);
}

// Memory word 1000 holds the stand-in module "Calls" (see below).
RukBuilder& LoadCalls(RukBuilder& b) {
  return Str(b, "Calls").Op(OpLoadModule).Op(OpStackToMem, {1000});
}
RukBuilder& Call(RukBuilder& b, const std::string& fn, std::initializer_list<uint32_t> args) {
  for (uint32_t a : args) Push(b, a);
  b.Op(OpMemToStack, {1000}).Op(OpModuleCall, {b.Data(fn), static_cast<uint32_t>(args.size())});
  if (args.size()) b.Op(OpSubStackToSp, {static_cast<uint32_t>(args.size())});
  return b.Op(OpPushTemp).Op(OpDebugNumber);
}

// Calls that work, a function the module lacks (an event each time, handled
// at the event checks), a call on handle 0 and an event raised by the
// plug-in itself.
void ModuleCalls(RukBuilder& b) {
  Push(b, RUK_EVENT_NOT_FOUND).OpTo(OpRegistExcept, "handler");
  Push(b, 9).OpTo(OpRegistExcept, "handler");
  LoadCalls(b);
  Call(b, "Add", {2, 3});
  Call(b, "Unused", {7});
  Call(b, "Nope", {1});
  Call(b, "Nope", {}).Op(OpExceptProcess);
  Push(b, 0).Op(OpModuleCall, {b.Data("Add"), 0}).Op(OpPushTemp).Op(OpDebugNumber);
  Call(b, "Raise", {9}).Op(OpExceptProcess);
  b.Label("loop");
  Call(b, "Add", {1, 1000});
  b.Op(OpMemToStack, {1001});
  Push(b, 1).Op(OpAdd).Op(OpStackToMem, {1001}).Op(OpMemToStack, {1001});
  Push(b, 5).Op(OpLess).OpTo(OpBranchTrue, "loop");
  b.Op(OpReturn);
  b.Label("handler");
  b.Op(OpPushBp).Op(OpMemToStackBp, {uint32_t(-4)}).Op(OpDebugNumber).Op(OpPopBp).Op(OpReturn);
}

// Calls of a module variable's function with the result compared and
// branched on, forwards and backwards, and calls as statements: results
// that take each way, a missing function, an event raised by the plug-in.
RukBuilder& CompareCall(RukBuilder& b, const std::string& fn, std::initializer_list<uint32_t> args, uint32_t compare,
                        uint32_t branch, uint32_t c, const std::string& target) {
  for (uint32_t a : args) Push(b, a);
  b.Op(OpMemToStack, {1000}).Op(OpModuleCall, {b.Data(fn), static_cast<uint32_t>(args.size())});
  b.Op(OpSubStackToSp, {static_cast<uint32_t>(args.size())}).Op(OpPushTemp);
  return Push(b, c).Op(compare).OpTo(branch, target);
}
void ModuleCallsCompared(RukBuilder& b) {
  Push(b, RUK_EVENT_NOT_FOUND).OpTo(OpRegistExcept, "handler");
  Push(b, 9).OpTo(OpRegistExcept, "handler");
  LoadCalls(b);
  Push(b, 0).Op(OpStackToMem, {1001});
  b.Label("loop");
  CompareCall(b, "Add", {1, 2}, OpEqual, OpBranchFalse, 3, "never");
  CompareCall(b, "Add", {5, 0xFFFFFFFFu}, OpLess, OpBranchTrue, 4, "less");
  Push(b, 111).Op(OpDebugNumber);
  b.Label("less");
  CompareCall(b, "Unused", {7, 8}, OpNotEqual, OpBranchTrue, 0, "never");
  CompareCall(b, "Nope", {1}, OpEqual, OpBranchFalse, 0, "never").Op(OpExceptProcess);
  CompareCall(b, "Raise", {9}, OpGreaterOrEqual, OpBranchFalse, 0, "never").Op(OpExceptProcess);
  Push(Push(b, 40), 2);
  b.Op(OpMemToStack, {1000}).Op(OpModuleCall, {b.Data("Add"), 2}).Op(OpSubStackToSp, {2});
  b.Op(OpPushTemp).Op(OpDebugNumber);
  b.Op(OpMemToStack, {1001});
  Push(b, 1).Op(OpAdd).Op(OpStackToMem, {1001});
  // backwards: again while the counter, passed through Add, is below 4
  CompareCall(b, "Add", {0, 0}, OpEqual, OpBranchFalse, 1, "next");
  b.Label("next");
  b.Op(OpMemToStack, {1001}).Op(OpPushImmediate, {0});
  b.Op(OpMemToStack, {1000}).Op(OpModuleCall, {b.Data("Add"), 2}).Op(OpSubStackToSp, {2}).Op(OpPushTemp);
  Push(b, 4).Op(OpLess).OpTo(OpBranchTrue, "loop");
  b.Op(OpReturn);
  b.Label("never");
  Push(b, 999).Op(OpDebugNumber).Op(OpReturn);
  b.Label("handler");
  b.Op(OpPushBp).Op(OpMemToStackBp, {uint32_t(-4)}).Op(OpDebugNumber).Op(OpPopBp).Op(OpReturn);
}
// The same shapes where their checks fail: no room for the handle, fewer
// words than the arguments, a drop below 0, no room after the drop.
RukBuilder& CallNearTheEdge(RukBuilder& b, uint32_t raise, uint32_t pushes, uint32_t count, uint32_t drop,
                            bool compared) {
  LoadCalls(b.Op(OpAddStackToSp, {raise}));
  for (uint32_t i = 0; i < pushes; ++i) Push(b, 20 + i);
  b.Op(OpMemToStack, {1000}).Op(OpModuleCall, {b.Data("Add"), count}).Op(OpSubStackToSp, {drop});
  if (compared) b.Op(OpPushTemp).Op(OpPushImmediate, {41}).Op(OpEqual).OpTo(OpBranchTrue, "end");
  return b.Op(OpPushTemp).Op(OpDebugNumber).Label("end").Op(OpReturn);
}

// Arguments pushed by single loads go to the call in registers: each load
// must still read after the pushes before it wrote, when it reads the very
// word just pushed (an absolute word, a local), and calls of one to five
// arguments take them in order.
void CallArgumentsReadAfterThePushes(RukBuilder& b) {
  b.Op(OpAddStackToSp, {2000});  // SP 2000
  LoadCalls(b);
  auto call = [&](const std::string& fn, uint32_t count) {
    b.Op(OpMemToStack, {1000}).Op(OpModuleCall, {b.Data(fn), count}).Op(OpSubStackToSp, {count});
    b.Op(OpPushTemp).Op(OpDebugNumber);
  };
  Push(b, 7).Op(OpMemToStack, {2000});  // 7 + the word just pushed
  call("Add", 2);
  b.Op(OpMemToStack, {2001}).Op(OpBoolMemToStack, {2001});  // a word the first push overwrites
  call("Add", 2);
  b.Op(OpPushBp);  // BP = SP = 2001
  Push(b, 5).Op(OpMemToStackBp, {0});  // 5 + the local just pushed
  call("Add", 2);
  b.Op(OpMemToStackBp, {1}).Op(OpBoolMemToStackBp, {0});
  call("Add", 2);
  Push(Push(Push(b, 1), 2), 3);
  call("Unused", 3);
  Push(Push(Push(Push(b, 1), 2), 3), 4);
  call("Unused", 4);
  Push(Push(Push(Push(Push(b, 1), 2), 3), 4), 5);
  call("Unused", 5);
  // Computed arguments: an operator's result read back by a later load
  // (SP is 2001 here), every operator that can be computed in registers
  // with wrapping results, and one run deeper than the registers.
  Push(Push(b, 5), 9).Op(OpSub).Op(OpMemToStack, {2001}).Op(OpAdd);
  Push(b, 3);
  call("Add", 2);
  b.Op(OpMemToStackBp, {0});
  Push(b, 0x10001).Op(OpMul);
  Push(b, 0xFF).Op(OpAnd);
  Push(b, 6).Op(OpOr);
  Push(b, 5).Op(OpXor);
  Push(Push(b, 100000), 0xFFFF0000u).Op(OpIMul);
  call("Add", 2);
  Push(Push(Push(Push(Push(b, 1), 2), 3), 4), 5).Op(OpAdd).Op(OpAdd).Op(OpAdd);
  call("Add", 2);
  Push(b, 30).Op(OpMemToStackBp, {0});
  b.Op(OpMemToStack, {1000}).Op(OpModuleCall, {b.Data("Add"), 2}).Op(OpSubStackToSp, {2});
  b.Op(OpPushTemp).Op(OpPushImmediate, {35}).Op(OpEqual).OpTo(OpBranchTrue, "done");
  Push(b, 111).Op(OpDebugNumber);
  b.Label("done").Op(OpPopBp).Op(OpSubStackToSp, {2000}).Op(OpReturn);
}

// Loads of locals, globals and constants combined, stored, compared and
// branched on, the shapes compiled expressions have; locals at BP+0..3.
RukBuilder& L(RukBuilder& b, uint32_t x) { return b.Op(OpMemToStackBp, {x}); }
RukBuilder& S(RukBuilder& b, uint32_t x) { return b.Op(OpStackBpToMem, {x}); }
void Operands(RukBuilder& b) {
  b.Op(OpPushBp).Op(OpAddStackToSp, {4});
  Push(b, 0xFFFFFFF9u);
  S(b, 0);
  Push(b, 3);
  S(b, 1);
  Push(b, 1000).Op(OpStackToMem, {1003});
  const uint32_t ops[] = {OpAdd, OpSub, OpMul, OpIMul, OpOr, OpAnd, OpXor, OpEqual, OpNotEqual, OpLess,
                          OpGreater, OpLessOrEqual, OpGreaterOrEqual};
  for (uint32_t op : ops) {
    Show(L(L(b, 0), 1).Op(op));                      // L L OP
    Show(L(Push(b, 5), 0).Op(op));                   // I L OP
    Show(Push(L(b, 0), 0xFFFFFFFEu).Op(op));          // L I OP
    Show(b.Op(OpMemToStack, {1003}).Op(OpMemToStackBp, {1}).Op(op));  // G L OP
    L(L(b, 1), 0).Op(op);
    S(b, 2);                                          // L L OP S
    Show(L(b, 2));
    L(b, 1);
    Push(b, 4).Op(op).Op(OpStackToMem, {1004});       // L I OP G-store
    Show(b.Op(OpMemToStack, {1004}));
    Push(b, 9);
    Push(b, 4).Op(op);
    S(b, 3);  // OP S
    Show(L(b, 3));
  }
  const uint32_t divisions[] = {OpDiv, OpIDiv, OpMod, OpIMod};
  for (uint32_t op : divisions) {
    for (uint32_t k : {7u, 0xFFFFFFFFu, 0x80000000u, 1u}) {
      Show(Push(L(b, 0), k).Op(op));  // L I OP
      Show(Push(Push(b, 0x80000000u), k).Op(op));
      Push(L(b, 0), k).Op(op);
      S(b, 2);
      Show(L(b, 2));
      Show(Push(L(b, 1), k).Op(op));  // I OP after a load
    }
    Show(Push(L(b, 0), 0).Op(op));  // a zero divisor raises its event
    Show(L(L(b, 0), 1).Op(op));     // a divisor that is not a constant
  }
  b.Op(OpSubStackToSp, {4}).Op(OpPopBp).Op(OpReturn);
}

// Every dividing operator by constant divisors (signed and unsigned edge
// values, powers of two, the lowest value), of dividends around them, as
// constant operands and as a local's value.
void ConstantDivisors(RukBuilder& b) {
  const uint32_t divisors[] = {1,           2,           3,           5,           7,          10,
                               16,          641,         1000003,     0x7FFFFFFFu, 0x80000000u, 0x80000001u,
                               0xFFFFFFFEu, 0xFFFFFFF9u, 0xC0000000u, 0xFFFFFFFFu, 0xFFFF0001u, 12345678};
  const uint32_t dividends[] = {0, 1, 0xFFFFFFFFu, 0x80000000u, 0x7FFFFFFFu, 6, 0xFFFFFFFAu, 0x9E3779B9u, 1000002};
  b.Op(OpPushBp).Op(OpAddStackToSp, {1});
  for (uint32_t op : {OpDiv, OpIDiv, OpMod, OpIMod}) {
    for (uint32_t k : divisors) {
      for (uint32_t n : dividends) Show(Push(Push(b, n), k).Op(op));
      for (uint32_t n : {k - 1, k, k + 1, 0u - k, 2 * k + 1}) {
        Push(b, n);
        S(b, 0);
        Show(Push(L(b, 0), k).Op(op));
      }
    }
  }
  b.Op(OpSubStackToSp, {1}).Op(OpPopBp).Op(OpReturn);
}

// Compare-and-branch on two operands for every comparison, both branches.
void CompareBranches(RukBuilder& b) {
  b.Op(OpPushBp).Op(OpAddStackToSp, {2});
  Push(b, 0xFFFFFFFFu);
  S(b, 0);
  Push(b, 2);
  S(b, 1);
  const uint32_t ops[] = {OpEqual, OpNotEqual, OpLess, OpGreater, OpLessOrEqual, OpGreaterOrEqual};
  int label = 0;
  for (uint32_t op : ops) {
    for (uint32_t branch : {OpBranchTrue, OpBranchFalse}) {
      for (int shape = 0; shape < 3; ++shape) {
        const std::string yes = "yes" + std::to_string(label), done = "done" + std::to_string(label);
        ++label;
        if (shape == 0) L(L(b, 0), 1);
        else if (shape == 1) Push(L(b, 1), 2);
        else b.Op(OpMemToStack, {1}).Op(OpMemToStackBp, {0});
        b.Op(op).OpTo(branch, yes);
        Show(Push(b, 0)).OpTo(OpJump, done);
        b.Label(yes);
        Show(Push(b, 1)).Label(done);
      }
    }
  }
  b.Op(OpSubStackToSp, {2}).Op(OpPopBp).Op(OpReturn);
}

// A counting loop whose step is L I ADD S JUMP, with the locals placed on
// the very stack words the pushes write (BP + 0 is where the first operand
// goes, BP + 1 the second), so every read sees the write before it.
void AliasedLoop(RukBuilder& b) {
  b.Op(OpPushBp);
  Push(b, 0);
  b.Op(OpSubStackToSp, {1});
  b.Label("loop");
  L(b, 0);
  Push(b, 1).Op(OpAdd);
  S(b, 0);
  L(b, 0).Op(OpPushImmediate, {50}).Op(OpLess).OpTo(OpBranchFalse, "out");
  L(L(b, 0), 1).Op(OpAdd);
  S(b, 1);
  L(b, 1);
  S(b, 2);
  b.Op(OpExceptProcess).OpTo(OpJump, "loop");
  b.Label("out");
  Show(L(b, 0));
  Show(L(b, 1));
  Show(L(b, 2)).Op(OpPopBp).Op(OpReturn);
}

// Guarded blocks: BP, SP or the module epoch near their limits, where a
// block's one test at its start fails or a later instruction's own check
// must.

// A block whose third local lies past the end of memory: the first two
// loads happen, the third fails with its own PC and name.
void LaterLocalOutside(RukBuilder& b) {
  Push(b, 65534).Op(OpPopBp);
  L(L(L(b, 0), 1), 2).Op(OpAdd).Op(OpAdd).Op(OpReturn);
}

// A frame argument below BP (offset -3) read when BP is 1: the offset wraps
// outside memory after a load at BP + 0 in the same block.
void ArgumentBelowMemory(RukBuilder& b) {
  Push(b, 1).Op(OpPopBp);
  L(L(b, 0), 0xFFFFFFFDu).Op(OpAdd).Op(OpReturn);
}

// BP + offset wrapping round to a valid word is valid: BP = 2^32 - 1 and
// offsets 5 and 6 read words 4 and 5.
void WrappingLocals(RukBuilder& b) {
  Push(b, 11).Op(OpStackToMem, {4});
  Push(b, 31).Op(OpStackToMem, {5});
  Push(b, 0xFFFFFFFFu).Op(OpPopBp);
  Show(L(L(b, 5), 6).Op(OpAdd));
  Push(b, 7);
  S(b, 6);
  Show(b.Op(OpMemToStack, {5})).Op(OpReturn);
}

// Pushes run into the top of memory inside one block (and a block that a
// branch falls into there): the push that has no room fails.
void PushesIntoTheTop(RukBuilder& b) {
  b.Op(OpPushBp).Op(OpAddStackToSp, {65525});
  L(b, 0);
  Push(b, 0).Op(OpEqual).OpTo(OpBranchFalse, "never");
  for (int i = 0; i < 12; ++i) Push(b, uint32_t(i));
  b.Label("never").Op(OpReturn);
}

// Near the top of memory a loop still runs, in whichever tier can: its
// blocks' tests (which ask for some headroom) fail, the interpreter runs
// them, and the result is the same.
void LoopNearTheTop(RukBuilder& b) {
  b.Op(OpAddStackToSp, {65530}).Op(OpPushBp).Op(OpAddStackToSp, {1});
  Push(b, 0);
  S(b, 0);
  b.Label("loop");
  L(b, 0);
  Push(b, 1).Op(OpAdd);
  S(b, 0);
  L(b, 0);
  Push(b, 40).Op(OpLess).OpTo(OpBranchTrue, "loop");
  Show(L(b, 0)).Op(OpReturn);
}

// Module calls in a loop, where the call site keeps the function it found
// (and calls it directly from native code): arguments in order, words past
// them cleared; then the module unloaded and loaded again (a new handle,
// a new epoch) and the same sites called with the old handle and the new.
void RepeatedModuleCalls(RukBuilder& b) {
  LoadCalls(b);
  Push(b, 0).Op(OpStackToMem, {1001});
  b.Label("loop");
  Call(b, "Add", {40, 2});
  Call(b, "Unused", {5, 6});
  b.Op(OpMemToStack, {1000}).Op(OpMemToStack, {1001}).Op(OpModuleCall, {b.Data("Add"), 1});
  b.Op(OpSubStackToSp, {1}).Op(OpPushTemp).Op(OpDebugNumber);
  b.Op(OpMemToStack, {1001});
  Push(b, 1).Op(OpAdd).Op(OpStackToMem, {1001}).Op(OpMemToStack, {1001});
  Push(b, 12).Op(OpLess).OpTo(OpBranchTrue, "loop");
  b.Op(OpMemToStack, {1000}).Op(OpStackToMem, {1002});
  b.Op(OpMemToStack, {1000}).Op(OpUnloadModule);
  Call(b, "Add", {1, 2});  // the handle is dead
  LoadCalls(b);
  Call(b, "Add", {3, 4});
  b.Op(OpMemToStack, {1002}).Op(OpStackToMem, {1000});
  Call(b, "Add", {5, 6}).Op(OpReturn);
}

// "s = s text" on a local: where instructions are fused the string grows
// in place and keeps its handle (1 logged), whichever tier runs it; a local
// that holds no string gets a new one.
void AppendKeepsTheHandle(RukBuilder& b) {
  const uint32_t text = b.Data("abc");
  auto append = [&] {
    b.Op(OpCreateString).Op(OpMemToStackBp, {0}).Op(OpCopyString).Op(OpLinkConstString, {text});
    b.Op(OpMemToStackBp, {0}).Op(OpDeleteString).Op(OpStackBpToMem, {0});
  };
  b.Op(OpPushBp).Op(OpAddStackToSp, {1});
  b.Op(OpCreateString);
  S(b, 0);
  L(b, 0).Op(OpStackToMem, {1005});
  for (int i = 0; i < 3; ++i) append();
  Show(L(b, 0).Op(OpMemToStack, {1005}).Op(OpEqual));
  L(b, 0).Op(OpDebugString).Op(OpDeleteString);
  Push(b, 0);
  S(b, 0);
  append();  // no string in the local
  L(b, 0).Op(OpDebugString).Op(OpDeleteString);
  b.Op(OpSubStackToSp, {1}).Op(OpPopBp).Op(OpReturn);
}

// A local's string passed on as a copy (CreateString; MemToStackBp x;
// CopyString), also from a local that holds no string; each copy's bytes
// and its handle's distance from the local's are logged.
void CopiesOfALocal(RukBuilder& b) {
  b.Op(OpPushBp).Op(OpAddStackToSp, {2});
  Str(b, "passed on");
  S(b, 0);
  Push(b, 0);
  S(b, 1);
  for (uint32_t x : {0u, 1u, 0u}) {
    b.Op(OpCreateString).Op(OpMemToStackBp, {x}).Op(OpCopyString);
    b.Op(OpStackToMem, {1003});
    Show(b.Op(OpMemToStack, {1003}).Op(OpMemToStackBp, {0}).Op(OpSub));
    b.Op(OpMemToStack, {1003}).Op(OpDebugString).Op(OpDeleteString);
  }
  L(b, 0).Op(OpDeleteString);
  b.Op(OpSubStackToSp, {2}).Op(OpPopBp).Op(OpReturn);
}

// The copied word is the stack word the CreateString just wrote (the new
// string copied into itself), then the word the local's push overwrites,
// read before that push as the single instructions read it.
void CopiesOfStackWords(RukBuilder& b) {
  Str(b, "zz");
  Str(b, "yy");
  Str(b, "xx");
  b.Op(OpStackToMem, {1002}).Op(OpStackToMem, {1001});  // words 1 and 2 keep their handles
  for (uint32_t x : {1u, 2u}) {
    b.Op(OpCreateString).Op(OpMemToStackBp, {x}).Op(OpCopyString);
    b.Op(OpStackToMem, {1003});
    Show(b.Op(OpMemToStack, {1003}).Op(OpMemToStack, {1002}).Op(OpSub));
    b.Op(OpMemToStack, {1003}).Op(OpDebugString).Op(OpDeleteString);
  }
  b.Op(OpDeleteString).Op(OpMemToStack, {1001}).Op(OpDeleteString).Op(OpMemToStack, {1002}).Op(OpDeleteString);
  b.Op(OpReturn);
}

// Strings made from constants and copied, at the lengths where native code
// stops making them itself and where a string stops fitting in its slot;
// each kept in a local, copied, logged and deleted, so later ones reuse
// the slots.
void ConstantsAtTheSlotEdge(RukBuilder& b) {
  b.Op(OpPushBp).Op(OpAddStackToSp, {1});
  for (size_t n : {0, 1, 7, 8, 15, 16, 17, 300, 15, 7}) {
    Str(b, std::string(n, char('a' + n % 26))).Op(OpStackBpToMem, {0});
    b.Op(OpCreateString).Op(OpMemToStackBp, {0}).Op(OpCopyString).Op(OpDebugString).Op(OpDeleteString);
    L(b, 0).Op(OpDebugString).Op(OpDeleteString);
  }
  b.Op(OpSubStackToSp, {1}).Op(OpPopBp).Op(OpReturn);
}

// A local's string copied only to be a call's last argument, to the
// string reader Text and to Add, which is none (it adds the copy's handle):
// from a short string, a long one, a deleted one, a number and an aligned
// address outside every slab, with a first argument that names the slot
// the copy is made in, and with no freed slot for the copy. Three rounds,
// so the first binds the call sites and the later ones find them bound.
void CopiesPassedToReaders(RukBuilder& b) {
  LoadCalls(b);
  b.Op(OpPushBp).Op(OpAddStackToSp, {5});
  Str(b, "short");
  S(b, 0);
  Str(b, std::string(20, 'L'));
  S(b, 1);
  Str(b, "gone");
  S(b, 2);
  L(b, 2).Op(OpDeleteString);
  Push(b, 1234);
  S(b, 3);
  Push(b, 0x00100000);
  S(b, 4);
  Push(b, 0).Op(OpStackToMem, {1001});
  b.Label("round");
  auto pass = [&b](const char* fn, uint32_t x) {
    b.Op(OpCreateString).Op(OpMemToStackBp, {x}).Op(OpCopyString);
    b.Op(OpMemToStack, {1000}).Op(OpModuleCall, {b.Data(fn), 2}).Op(OpDeleteString).Op(OpSubStackToSp, {1});
    b.Op(OpPushTemp).Op(OpDebugNumber);
  };
  for (uint32_t x : {0u, 1u, 2u, 3u, 4u}) {
    Push(b, 7);
    pass("Text", x);
  }
  Push(b, 5);
  pass("Add", 0);
  // Strings take every freed slot there is: the copy needs a fresh one.
  b.Op(OpCreateString).Op(OpStackToMem, {1003}).Op(OpCreateString).Op(OpStackToMem, {1004});
  Push(b, 7);
  pass("Text", 0);
  b.Op(OpMemToStack, {1003}).Op(OpDeleteString).Op(OpMemToStack, {1004}).Op(OpDeleteString);
  // The slot just freed is where the copy goes: the first argument names it.
  b.Op(OpCreateString).Op(OpStackToMem, {1002}).Op(OpMemToStack, {1002}).Op(OpDeleteString);
  b.Op(OpMemToStack, {1002});
  pass("Text", 0);
  b.Op(OpMemToStack, {1001});
  Push(b, 1).Op(OpAdd).Op(OpStackToMem, {1001}).Op(OpMemToStack, {1001});
  Push(b, 3).Op(OpLess).OpTo(OpBranchTrue, "round");
  for (uint32_t x : {0u, 1u}) L(b, x).Op(OpDeleteString);
  b.Op(OpSubStackToSp, {5}).Op(OpPopBp).Op(OpReturn);
}

// Deletes of every kind of word: a string never written, a short one, a
// long one (its buffer goes back too), the same string again (stale by
// then), a number, 0 and an aligned address outside every slab. The
// handles of the strings made afterwards show the free list's order.
void DeletesOfEveryKind(RukBuilder& b) {
  b.Op(OpCreateString).Op(OpStackToMem, {1000});
  Str(b, "short").Op(OpStackToMem, {1001});
  Str(b, std::string(300, 'L')).Op(OpStackToMem, {1002});
  for (uint32_t word : {1001u, 1000u, 1002u, 1001u}) b.Op(OpMemToStack, {word}).Op(OpDeleteString);
  for (uint32_t word : {1234u, 0u, 0x00100000u}) Push(b, word).Op(OpDeleteString);
  for (int i = 0; i < 4; ++i) b.Op(OpCreateString).Op(OpDebugNumber);
  b.Op(OpReturn);
}

// The copy's local lies outside memory: the string is made, then the
// MemToStackBp fails.
void CopyOfALocalOutside(RukBuilder& b) {
  b.Op(OpPushBp).Op(OpCreateString).Op(OpMemToStackBp, {0xFFFFFFF0u}).Op(OpCopyString).Op(OpReturn);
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
    {"HandlersInLoop", HandlersInLoop},
    {"RegistExceptUnderflow", [](RukBuilder& b) { b.OpTo(OpRegistExcept, "x").Label("x").Op(OpReturn); }},
    {"UnregistExceptUnderflow", [](RukBuilder& b) { b.Op(OpUnregistExcept).Op(OpReturn); }},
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
    {"Strings", Strings},
    {"AppendLoop", AppendLoop},
    {"CreateStringOverflow", [](RukBuilder& b) { b.Op(OpAddStackToSp, {65536}).Op(OpCreateString); }},
    {"DeleteStringUnderflow", [](RukBuilder& b) { b.Op(OpDeleteString); }},
    {"LinkStringUnderflow", [](RukBuilder& b) { Str(b, "a").Op(OpLinkString); }},
    {"CopyStringUnderflow", [](RukBuilder& b) { Str(b, "a").Op(OpCopyString); }},
    {"LinkConstStringUnderflow", [](RukBuilder& b) { b.Op(OpLinkConstString, {b.Data("a")}); }},
    {"CopyConstStringUnderflow", [](RukBuilder& b) { b.Op(OpCopyConstString, {b.Data("a")}); }},
    {"ConstStringOutsideTheData", [](RukBuilder& b) { Str(b, "a").Op(OpCopyConstString, {4000}); }},
    {"ModuleCalls", ModuleCalls},
    {"ModuleCallUnderflow", [](RukBuilder& b) { LoadCalls(b).Op(OpMemToStack, {1000}).Op(OpModuleCall, {b.Data("Add"), 2}); }},
    {"ModuleCallTooManyArguments",
     [](RukBuilder& b) { LoadCalls(b).Op(OpMemToStack, {1000}).Op(OpModuleCall, {b.Data("Add"), 65}); }},
    {"Operands", Operands},
    {"CompareBranches", CompareBranches},
    {"ConstantDivisors", ConstantDivisors},
    {"AliasedLoop", AliasedLoop},
    {"PairWithoutRoom", [](RukBuilder& b) { b.Op(OpAddStackToSp, {65535}).Op(OpPushBp); L(L(b, 0), 0).Op(OpAdd); }},
    {"PairSecondLocalOutside",
     [](RukBuilder& b) { b.Op(OpPushBp); L(b.Op(OpMemToStackBp, {0}), 0xFFFFFFF0u).Op(OpAdd).Op(OpReturn); }},
    {"PairStoreOutside", [](RukBuilder& b) { S(L(L(b.Op(OpPushBp), 0), 0).Op(OpAdd), 70000); }},
    {"OperatorStoreUnderflow", [](RukBuilder& b) { S(Push(b, 1).Op(OpAdd), 0); }},
    {"OperatorStoreOutside", [](RukBuilder& b) { S(Push(Push(b, 1), 2).Op(OpAdd), 0xFFFFFFFFu); }},
    {"ConstantDivisorUnderflow", [](RukBuilder& b) { Push(b, 7).Op(OpIMod); }},
    {"LaterLocalOutside", LaterLocalOutside},
    {"ArgumentBelowMemory", ArgumentBelowMemory},
    {"WrappingLocals", WrappingLocals},
    {"PushesIntoTheTop", PushesIntoTheTop},
    {"LoopNearTheTop", LoopNearTheTop},
    {"RepeatedModuleCalls", RepeatedModuleCalls},
    {"ModuleCallsCompared", ModuleCallsCompared},
    {"CallArgumentsReadAfterThePushes", CallArgumentsReadAfterThePushes},
    {"CallWithoutRoomForTheHandle", [](RukBuilder& b) { CallNearTheEdge(b, 65535, 1, 0, 0, true); }},
    {"CallWithTooFewWords", [](RukBuilder& b) { CallNearTheEdge(b, 0, 1, 2, 2, true); }},
    {"CallDroppingBelowZero", [](RukBuilder& b) { CallNearTheEdge(b, 0, 2, 2, 3, false); }},
    {"CallWithoutRoomForTheResult", [](RukBuilder& b) { CallNearTheEdge(b, 65535, 0, 0, 0xFFFFFFFFu, true); }},
    {"CallWithoutRoomForTheConstant", [](RukBuilder& b) { CallNearTheEdge(b, 65534, 1, 1, 0, true); }},
    {"CallComparedAtTheTop", [](RukBuilder& b) { CallNearTheEdge(b, 65532, 2, 2, 2, true); }},
    {"AppendKeepsTheHandle", AppendKeepsTheHandle},
    {"TempAndBp",
     [](RukBuilder& b) {
       Push(b, 9).Op(OpPopTemp).Op(OpPushBp).Op(OpPushTemp).Op(OpPushBp).Op(OpPopBp).Op(OpPopTemp).Op(OpReturn);
     }},
    {"CopiesOfALocal", CopiesOfALocal},
    {"ConstantsAtTheSlotEdge", ConstantsAtTheSlotEdge},
    {"CopiesPassedToReaders", CopiesPassedToReaders},
    {"DeletesOfEveryKind", DeletesOfEveryKind},
    {"CopiesOfStackWords", CopiesOfStackWords},
    {"CopyOfALocalOutside", CopyOfALocalOutside},
    {"CopyWithoutRoom", [](RukBuilder& b) { b.Op(OpAddStackToSp, {65534}).Op(OpCreateString).Op(OpMemToStackBp, {0}).Op(OpCopyString); }},
};


class NativeTier : public ::testing::TestWithParam<Program> {
 protected:
  void SetUp() override {
    dir_ = std::make_unique<test::TempDir>();
    SetCurDir((dir_->path() + "/").c_str());
    ConnectMachine();
    testing::SetEndProcessReturns(true);
    testing::SetModuleLoader(&kCallsLoader);
  }
  void TearDown() override {
    testing::SetModuleLoader(nullptr);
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
    s.strings = LiveStringCount();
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
    EXPECT_EQ(interpreted.strings, native.strings);
    EXPECT_TRUE(SameMemory(interpreted.memory, native.memory));
  }
  // String handles are addresses and may differ between the two runs: two
  // words that both lie in the string region count as the same.
  static bool SameMemory(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (a[i] != b[i] && !(InLowRegion(a[i]) && InLowRegion(b[i]))) return false;
    return true;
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

// A check that fails in a string instruction or a module call reached in
// native code reports that instruction.
TEST_F(NativeTier, FailedStringAndCallChecksNameTheInstruction) {
  struct Case {
    std::function<void(RukBuilder&)> build;
    const char* log;
  };
  const Case cases[] = {
      {[](RukBuilder& b) { Push(b, 1).Op(OpDeleteString).Op(OpDeleteString); },
       "ERROR: stack pointer below 0 at PC 3 (DeleteString).\n"},
      {[](RukBuilder& b) { Push(b, 1).Op(OpLinkString); }, "ERROR: stack pointer below 0 at PC 2 (LinkString).\n"},
      {[](RukBuilder& b) { Push(b, 0).Op(OpModuleCall, {b.Data("Add"), 1}); },
       "ERROR: stack pointer below 0 at PC 2 (ModuleCall).\n"},
  };
  for (const Case& c : cases) {
    RukBuilder b;
    c.build(b);
    EndState s = Run(b, testing::Tier::Native);
    EXPECT_TRUE(s.native);
    EXPECT_EQ(s.end, testing::RunEnd::CheckFailed);
    EXPECT_EQ(s.log, c.log);
  }
}

// Where a block's test at its start fails, the interpreter runs the block
// and the failing instruction reports itself; what the block's
// instructions log is the same in native code.
TEST_F(NativeTier, GuardedBlocksEndAtTheFailingInstruction) {
  struct Case {
    void (*build)(RukBuilder&);
    const char* log;
  };
  const Case cases[] = {
      {LaterLocalOutside, "ERROR: BP + offset outside 0..65535 at PC 7 (MemToStackBp).\n"},
      {ArgumentBelowMemory, "ERROR: BP + offset outside 0..65535 at PC 5 (MemToStackBp).\n"},
      {PushesIntoTheTop, "ERROR: stack pointer above 65535 at PC 30 (PushImmediate).\n"},
      {WrappingLocals, "0x0000002A (42)\n0x00000007 (7)\n"},
      {AppendKeepsTheHandle, "0x00000001 (1)\nabcabcabcabc"},
      {CopiesOfALocal, "0x00000020 (32)\npassed on0x00000020 (32)\n0x00000020 (32)\npassed on"},
      {CopiesOfStackWords, "0x00000020 (32)\n0x00000020 (32)\nxx"},
      {CopyOfALocalOutside, "ERROR: BP + offset outside 0..65535 at PC 2 (MemToStackBp).\n"},
  };
  for (const Case& c : cases) {
    RukBuilder b;
    c.build(b);
    EndState s = Run(b, testing::Tier::Native);
    EXPECT_TRUE(s.native);
    EXPECT_EQ(s.log, c.log);
  }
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
