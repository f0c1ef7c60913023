// The machine end to end: compiled programs run by the real rukrun, checked
// by their Log.txt and exit code.
#include <gtest/gtest.h>

#include <climits>
#include <functional>

#include "tests/vm/program.h"

namespace ruk::test {
namespace {

// Exit code of a run the machine stopped on a failed check or an invalid
// instruction.
constexpr int kStopped = 4;

// All tables in this file run through this one fixture. Each INSTANTIATE_TEST_SUITE_P below feeds
// it another table under its own prefix, so a new program needs only a new row, with its expected
// log and exit code.
class MachineCase : public ::testing::TestWithParam<Case> {};

TEST_P(MachineCase, LogAndExitCode) {
  ExpectLogAndExitCode(GetParam());
}

// ---- arithmetic, shifts, comparisons ---------------------------------------

struct Binary {
  const char* name;
  // Applied after both operands are pushed; it replaces them with one word, which is then logged.
  Opcode op;
  // a is pushed first and is the left operand: SubWraps computes 7 - 9, which wraps to 0xFFFFFFFE.
  // Signed values are written as their 32-bit patterns, since the stack holds plain words.
  uint32_t a, b, result;
};

// The rows sit on the edges where C++ itself gives no defined result, such as shift counts of 32
// and more or the lowest value divided by -1, so the machine has to settle them. Only the low byte
// of a shift count matters: 256 shifts by 0 and leaves 1, while 32 shifts everything out.
const Binary kBinaries[] = {
    {"SubWraps", OpSub, 7, 9, 0xFFFFFFFEu},
    {"AddWraps", OpAdd, 0xFFFFFFFFu, 2, 1},
    {"MulLow32", OpMul, 0x10000, 0x10001, 0x10000},
    {"IMulNegative", OpIMul, uint32_t(-3), 5, uint32_t(-15)},
    {"DivUnsigned", OpDiv, 0xFFFFFFF9u, 2, 0x7FFFFFFCu},
    {"IDivTruncates", OpIDiv, uint32_t(-7), 2, uint32_t(-3)},
    {"IModSignOfLeft", OpIMod, uint32_t(-7), 2, uint32_t(-1)},
    {"ModUnsigned", OpMod, 0xFFFFFFF9u, 10, 0xFFFFFFF9u % 10},
    {"IDivMinByMinusOneWraps", OpIDiv, 0x80000000u, uint32_t(-1), 0x80000000u},
    {"IModMinByMinusOne", OpIMod, 0x80000000u, uint32_t(-1), 0},
    {"ShiftLeft31", OpShiftLeft, 1, 31, 0x80000000u},
    {"ShiftLeft32", OpShiftLeft, 1, 32, 0},
    {"ShiftLeftCountLowByte", OpIShiftLeft, 1, 256, 1},
    {"ShiftRightLogical", OpShiftRight, uint32_t(-8), 1, 0x7FFFFFFCu},
    {"ShiftRight32", OpShiftRight, 0xFFFFFFFFu, 32, 0},
    {"IShiftRightArith", OpIShiftRight, uint32_t(-8), 1, uint32_t(-4)},
    {"IShiftRight40Negative", OpIShiftRight, uint32_t(-8), 40, uint32_t(-1)},
    {"IShiftRight40Positive", OpIShiftRight, 8, 40, 0},
    {"Or", OpOr, 0xF0, 0x0F, 0xFF},
    {"And", OpAnd, 0xF0, 0x3C, 0x30},
    {"Xor", OpXor, 0xFF, 0x0F, 0xF0},
    {"LogicalOr", OpLogicalOr, 0, 5, 1},
    {"LogicalOrNone", OpLogicalOr, 0, 0, 0},
    {"LogicalAnd", OpLogicalAnd, 3, 0, 0},
    {"LogicalAndBoth", OpLogicalAnd, 3, 9, 1},
    {"Equal", OpEqual, 4, 4, 1},
    {"NotEqual", OpNotEqual, 4, 4, 0},
    {"LessSigned", OpLess, uint32_t(-1), 0, 1},
    {"GreaterSigned", OpGreater, uint32_t(-1), 0, 0},
    {"LessOrEqual", OpLessOrEqual, 5, 5, 1},
    {"GreaterOrEqual", OpGreaterOrEqual, 4, 5, 0},
};

// Turns each row into a program that pushes a and b, applies the operator, logs the result and
// returns. The closure holds its own copy of the row because it is run later, when the test builds
// its program.
std::vector<Case> BinaryCases() {
  std::vector<Case> cases;
  for (const Binary& t : kBinaries)
    cases.push_back({t.name, [t](RukBuilder& b) { Show(Push(Push(b, t.a), t.b).Op(t.op)).Op(OpReturn); },
                     N(t.result), 0});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Binary, MachineCase, ::testing::ValuesIn(BinaryCases()), CaseName);

// ---- unary, stack, frames, moves ---------------------------------------------

const Case kCore[] = {
    {"Neg", [](RukBuilder& b) { Show(Push(b, 5).Op(OpNeg)).Op(OpReturn); }, N(uint32_t(-5)), 0},
    {"Not", [](RukBuilder& b) { Show(Push(b, 0x0F).Op(OpNot)).Op(OpReturn); }, N(0xFFFFFFF0u), 0},
    {"LogicalNot", [](RukBuilder& b) { Show(Show(Push(b, 7).Op(OpLogicalNot)).Op(OpPushImmediate, {0}).Op(OpLogicalNot)).Op(OpReturn); },
     N(0) + N(1), 0},
    {"BoolStoreNormalises",
     [](RukBuilder& b) {
       // The store turns 5 into 1, so the load gives 1.
       Push(b, 5).Op(OpStackToBoolMem, {10}).Op(OpBoolMemToStack, {10});
       Show(b);
       // An ordinary store keeps 9, and the bool load hands it back unchanged: the conversion to 0
       // or 1 belongs to the bool store, not to the load.
       Push(b, 9).Op(OpStackToMem, {11}).Op(OpBoolMemToStack, {11});
       Show(b).Op(OpReturn);
     },
     N(1) + N(9), 0},
    {"BranchTrueAndFalse",
     [](RukBuilder& b) {
       // The condition is 1, so the jump to t is taken and 99 is never logged.
       Push(b, 1).OpTo(OpBranchTrue, "t");
       PushShow(b, 99);
       b.Label("t");
       // BranchFalse on 1 falls through, so 2 is the one number that reaches the log. The next
       // branch, on 0, jumps over 98.
       Push(b, 1).OpTo(OpBranchFalse, "f");
       PushShow(b, 2);
       b.Label("f");
       Push(b, 0).OpTo(OpBranchFalse, "g");
       PushShow(b, 98);
       b.Label("g").Op(OpReturn);
     },
     N(2), 0},
    {"AddStackToSpZeroFills",
     [](RukBuilder& b) {
       // Leaves 7 in word 0 with the stack empty again, so the reserve that follows covers a word
       // that is known not to be zero.
       Push(b, 7).Op(OpStackToMem, {0});
       // Reserving 2 words clears words 0 and 1; the first DebugNumber pops word 1. Adding 0 or a
       // count that is negative as a signed number changes nothing, so the last Show pops word 0
       // and finds 0 instead of the old 7.
       b.Op(OpAddStackToSp, {2}).Op(OpDebugNumber).Op(OpAddStackToSp, {0}).Op(OpAddStackToSp, {0x80000000u});
       Show(b).Op(OpReturn);
     },
     N(0) + N(0), 0},
    {"SubStackToSpNegativeMovesUp",
     [](RukBuilder& b) {
       Push(b, 41);
       // SP goes from 1 to 0 and, by subtracting -1, back to 1. Moving up this way does not clear
       // the word, unlike AddStackToSp, so 41 is still there.
       b.Op(OpSubStackToSp, {1}).Op(OpSubStackToSp, {uint32_t(-1)});
       Show(b).Op(OpReturn);
     },
     N(41), 0},
    {"CallFrameAndTemp",
     // f(a, b) = a - b with a frame and one local, result in Temp.
     [](RukBuilder& b) {
       // The arguments take words 0 and 1, the return address word 2 and the saved BP word 3. BP
       // is then 4, which makes BP-4 the 10 and BP-3 the 3.
       Push(Push(b, 10), 3).OpTo(OpCall, "f");
       // The caller drops the two arguments itself. The result survives that because it travels in
       // Temp, not on the stack.
       b.Op(OpSubStackToSp, {2}).Op(OpPushTemp);
       Show(b).Op(OpReturn);
       b.Label("f").Op(OpPushBp).Op(OpAddStackToSp, {1});
       b.Op(OpMemToStackBp, {uint32_t(-4)}).Op(OpMemToStackBp, {uint32_t(-3)}).Op(OpSub);
       // The difference, 7, passes through the local at BP+0 before it goes to Temp, so both the
       // store and the load of a local are exercised.
       b.Op(OpStackBpToMem, {0}).Op(OpMemToStackBp, {0}).Op(OpPopTemp);
       // The order matters: the local must go before PopBp finds the saved BP on top, and PopBp
       // must run before Return finds the return address.
       b.Op(OpSubStackToSp, {1}).Op(OpPopBp).Op(OpReturn);
     },
     N(7), 0},
    {"LocalBoolStore",
     [](RukBuilder& b) {
       // PushBp saves the old BP in word 0 and sets BP to 1, so the reserved local is word 1.
       // Storing 3 there as a bool leaves 1.
       b.Op(OpPushBp).Op(OpAddStackToSp, {1});
       Push(b, 3).Op(OpStackBpToBoolMem, {0}).Op(OpBoolMemToStackBp, {0});
       Show(b).Op(OpSubStackToSp, {1}).Op(OpPopBp).Op(OpReturn);
     },
     N(1), 0},
    {"ReturnWithEmptyStackEnds", [](RukBuilder& b) { b.Op(OpReturn); PushShow(b, 1); }, "", 0},
    {"InvalidOpcode", [](RukBuilder& b) { PushShow(b, 1).Word(65); PushShow(b, 2); }, N(1) + "INVALID_CODE_ERROR\n", kStopped},
    {"InvalidOpcodeHigh", [](RukBuilder& b) { b.Word(0xFFFFFFFFu); }, "INVALID_CODE_ERROR\n", kStopped},
    {"UnsignedFormsAndJump",
     [](RukBuilder& b) {
       b.OpTo(OpJump, "x");
       PushShow(b, 1);
       b.Label("x");
       PushShow(b, 2).Op(OpReturn);
     },
     N(2), 0},
};

// A Return on an empty stack is the normal end of a program, with exit code 0. This is why the
// programs here balance their stack first: a leftover word would be taken as a return address.
INSTANTIATE_TEST_SUITE_P(Core, MachineCase, ::testing::ValuesIn(kCore), CaseName);

// ---- debug instructions and strings -----------------------------------------

const Case kDebugAndStrings[] = {
    {"DebugNumberForms", [](RukBuilder& b) { PushShow(PushShow(b, uint32_t(-1)), 255).Op(OpReturn); },
     "0xFFFFFFFF (-1)\n0x000000FF (255)\n", 0},
    {"TraceLine", [](RukBuilder& b) { b.Op(OpTraceLine, {12}).Op(OpReturn); }, "-- line(12) --\n", 0},
    {"DebugStringKeepsStackAndBytes",
     [](RukBuilder& b) {
       // The explicit length keeps the zero byte and the C after it; a string built from the bare
       // literal would end at the zero. DebugString leaves the handle on the stack, so
       // DeleteString is needed to empty it.
       Str(b, std::string("AB\n\0C", 5)).Op(OpDebugString).Op(OpDeleteString);
       PushShow(b, 1).Op(OpReturn);
     },
     std::string("AB\n\0C", 5) + N(1), 0},
    {"LinkAndCopy",
     [](RukBuilder& b) {
       // The three logs run together without line breaks: "abcdef", then "abcdefXY" after the
       // link, then "new" after the copy has replaced the whole text.
       Str(b, "abc").Op(OpLinkConstString, {b.Data("def")}).Op(OpDebugString);
       Str(b, "XY").Op(OpLinkString).Op(OpDebugString);  // appends "XY"; pops its handle
       Str(b, "new").Op(OpCopyString).Op(OpDebugString);
       b.Op(OpDeleteString).Op(OpReturn);
     },
     "abcdefabcdefXYnew", 0},
    {"LinkStringToItself",
     [](RukBuilder& b) {
       // The handle is saved and loaded twice, so source and target of the link are the same
       // string. The text to append must be the "ab" from before the append, giving "abab". One
       // handle is left for the delete.
       Str(b, "ab").Op(OpStackToMem, {0}).Op(OpMemToStack, {0}).Op(OpMemToStack, {0});
       b.Op(OpLinkString).Op(OpDebugString).Op(OpDeleteString).Op(OpReturn);
     },
     "abab", 0},
    {"EmptyConstantGivesEmptyString",
     [](RukBuilder& b) {
       // Linking an empty constant must work and add nothing, so the log holds just the 3.
       b.Op(OpCreateString).Op(OpLinkConstString, {b.Data("")}).Op(OpDebugString).Op(OpDeleteString);
       PushShow(b, 3).Op(OpReturn);
     },
     N(3), 0},
};

INSTANTIATE_TEST_SUITE_P(DebugAndStrings, MachineCase, ::testing::ValuesIn(kDebugAndStrings), CaseName);

// ---- events ------------------------------------------------------------------

const Case kEvents[] = {
    {"DivByZeroWithoutHandlerEndsProcess",
     [](RukBuilder& b) { Show(Push(Push(b, 7), 0).Op(OpDiv)).Op(OpExceptProcess); PushShow(b, 5).Op(OpReturn); },
     N(0xFFFFFFFFu) + Exception(0, 0), 1},
    {"DivisionSubstitutesWithHandler",
     [](RukBuilder& b) {
       // With a handler registered, each division by zero still pushes a substitute result:
       // 0xFFFFFFFF for Div, 0x7FFFFFFF for IDiv, 0 for Mod and IMod. The four events wait in the
       // queue until the event checks after them.
       Handle(b, 0, "h");
       Show(Push(Push(b, 7), 0).Op(OpDiv));
       Show(Push(Push(b, uint32_t(-7)), 0).Op(OpIDiv));
       Show(Push(Push(b, 7), 0).Op(OpMod));
       Show(Push(Push(b, 7), 0).Op(OpIMod));
       // Four queued events give four handler runs of two logged zeros each. With the zeros from
       // Mod and IMod, that makes the ten zeros expected before the 9.
       b.Op(OpExceptProcess).Op(OpExceptProcess).Op(OpExceptProcess).Op(OpExceptProcess);
       PushShow(b, 9).Op(OpReturn);
       LoggingHandler(b, "h");
     },
     N(0xFFFFFFFFu) + N(0x7FFFFFFF) + N(0) + N(0) + N(0) + N(0) + N(0) + N(0) + N(0) + N(0) + N(0) + N(0) + N(9), 0},
    {"HandlerRestoresTempAndBp",
     [](RukBuilder& b) {
       Handle(b, 0, "h");
       b.Op(OpPushBp);  // BP = 1
       Push(b, 77).Op(OpPopTemp);
       Push(Push(b, 1), 0).Op(OpDiv).Op(OpSubStackToSp, {1}).Op(OpExceptProcess);
       // The handler left 5 in Temp and moved BP, yet the main program must see its own registers
       // again: Temp is 77, and BP-1 is word 0, where PushBp saved the initial BP of 0.
       b.Op(OpPushTemp).Op(OpDebugNumber).Op(OpMemToStackBp, {uint32_t(-1)}).Op(OpDebugNumber);
       b.Op(OpPopBp).Op(OpReturn);
       b.Label("h").Op(OpPushBp);
       Push(b, 5).Op(OpPopTemp).Op(OpPopBp).Op(OpReturn);
     },
     N(77) + N(0), 0},
    {"DisabledEventsWaitForEnable",
     [](RukBuilder& b) {
       Handle(b, 0, "h");
       // An event raised while events are disabled stays queued. The check on the next line
       // delivers nothing, so 100 is logged before the handler's two zeros.
       b.Op(OpDisableExcept);
       Push(Push(b, 1), 0).Op(OpIDiv).Op(OpSubStackToSp, {1}).Op(OpExceptProcess);
       PushShow(b, 100).Op(OpEnableExcept).Op(OpExceptProcess);
       PushShow(b, 101).Op(OpReturn);
       LoggingHandler(b, "h");
     },
     N(100) + N(0) + N(0) + N(101), 0},
    {"RegisterTwiceSecondWins",
     [](RukBuilder& b) {
       Handle(b, 0, "h1");
       // Registering the same event again replaces the first handler instead of adding to it, so
       // only h2 runs and logs 2.
       Handle(b, 0, "h2");
       Push(Push(b, 1), 0).Op(OpIDiv).Op(OpSubStackToSp, {1}).Op(OpExceptProcess).Op(OpReturn);
       b.Label("h1");
       PushShow(b, 1).Op(OpReturn);
       b.Label("h2");
       PushShow(b, 2).Op(OpReturn);
     },
     N(2), 0},
    {"UnregisterLeavesEventUnhandled",
     [](RukBuilder& b) {
       Handle(b, 0, "h");
       Push(b, 3).Op(OpUnregistExcept);  // never registered: nothing changes
       // The event code is taken from the stack. With the handler gone, the division's event ends
       // the process with exit code 1, although the code at h is still there.
       Push(b, 0).Op(OpUnregistExcept);
       Push(Push(b, 1), 0).Op(OpIDiv).Op(OpSubStackToSp, {1}).Op(OpExceptProcess).Op(OpReturn);
       LoggingHandler(b, "h");
     },
     Exception(0, 0), 1},
    {"DivisionInsideHandlerDeliveredBeforeResuming",
     // The handler divides by zero the first time it runs (flag in m[0]).
     [](RukBuilder& b) {
       // Reserves word 0, which starts as 0, for the handler's flag. The main program's other
       // stack use stays above it, and the word is dropped before Return so that the stack is
       // empty.
       b.Op(OpAddStackToSp, {1});
       Handle(b, 0, "h");
       Push(Push(b, 1), 0).Op(OpIDiv).Op(OpSubStackToSp, {1}).Op(OpExceptProcess);
       PushShow(b, 50).Op(OpSubStackToSp, {1}).Op(OpReturn);
       b.Label("h").Op(OpPushBp).Op(OpMemToStack, {0}).OpTo(OpBranchTrue, "skip");
       // The flag is set before the division, so the second run of the handler skips to the log
       // line. Otherwise each run would raise another event and the program would not end.
       Push(b, 1).Op(OpStackToMem, {0});
       // This event is raised while the handler is running, which has no event check of its own.
       // The expected 40, 40, 50 shows that it is handled before the main program goes on.
       Push(Push(b, 1), 0).Op(OpIDiv).Op(OpSubStackToSp, {1});
       b.Label("skip");
       PushShow(b, 40).Op(OpPopBp).Op(OpReturn);
     },
     N(40) + N(40) + N(50), 0},
    {"HaltWhileDisabledDoesNotWait",
     [](RukBuilder& b) { b.Op(OpDisableExcept).Op(OpHalt); PushShow(b, 1).Op(OpReturn); }, N(1), 0},
    {"HaltWithNothingThatCanRaise",
     [](RukBuilder& b) { b.Op(OpHalt); PushShow(b, 1).Op(OpReturn); },
     "ERROR: waiting for an event that nothing can raise at PC 0 (Halt).\n", kStopped},
    {"HaltDeliversQueuedEvent",
     [](RukBuilder& b) {
       Handle(b, 0, "h");
       // Disabling events keeps this one in the queue up to the Halt. No ExceptProcess follows;
       // the waiting event is what lets Halt go on instead of stopping the run because nothing can
       // raise one.
       b.Op(OpDisableExcept);
       Push(Push(b, 1), 0).Op(OpIDiv).Op(OpSubStackToSp, {1});
       b.Op(OpEnableExcept).Op(OpHalt);
       PushShow(b, 60).Op(OpReturn);
       LoggingHandler(b, "h");
     },
     N(0) + N(0) + N(60), 0},
    {"ClearExceptInFileDoesNothing", [](RukBuilder& b) { b.Op(OpClearExcept); PushShow(b, 4).Op(OpReturn); }, N(4), 0},
    {"HandlerReentersInterruptedFunction",
     // main calls f(1); f's event check dispatches the handler, which calls
     // f(0) and so runs the interrupted position itself before returning.
     [](RukBuilder& b) {
       Handle(b, 0, "h");
       // Queues the event without checking for it, so that the check inside f is the one that
       // delivers it.
       Push(Push(b, 1), 0).Op(OpIDiv).Op(OpSubStackToSp, {1});
       Push(b, 1).OpTo(OpCall, "f");
       b.Op(OpSubStackToSp, {1});
       PushShow(b, 99).Op(OpReturn);
       b.Label("f").Op(OpPushBp).Op(OpExceptProcess);
       // BP-3 is f's argument, below the return address and the saved BP. The inner call logs 0
       // and the interrupted outer call still logs its own 1, so the order is 0x48, 0, 0x4845, 1,
       // 99.
       b.Op(OpMemToStackBp, {uint32_t(-3)}).Op(OpDebugNumber).Op(OpPopBp).Op(OpReturn);
       b.Label("h").Op(OpPushBp);
       PushShow(b, 0x48);
       Push(b, 0).OpTo(OpCall, "f");
       b.Op(OpSubStackToSp, {1});
       PushShow(b, 0x4845);
       b.Op(OpPopBp).Op(OpReturn);
     },
     N(0x48) + N(0) + N(0x4845) + N(1) + N(99), 0},
};

// An event without a handler ends the process at the event check, not at the division, so the
// substitute result is still logged ahead of the exception text.
INSTANTIATE_TEST_SUITE_P(Events, MachineCase, ::testing::ValuesIn(kEvents), CaseName);

// ---- checks that end the run (memory, stack, code, arguments) ----------------

const Case kChecks[] = {
    {"MemoryIndexOutOfRange", [](RukBuilder& b) { Push(b, 1).Op(OpStackToMem, {65536}).Op(OpReturn); },
     "ERROR: memory index outside 0..65535 at PC 2 (StackToMem).\n", kStopped},
    {"BpOffsetOutOfRange", [](RukBuilder& b) { b.Op(OpMemToStackBp, {uint32_t(-1)}).Op(OpReturn); },
     "ERROR: BP + offset outside 0..65535 at PC 0 (MemToStackBp).\n", kStopped},
    {"StackUnderflow", [](RukBuilder& b) { b.Op(OpAdd).Op(OpReturn); },
     "ERROR: stack pointer below 0 at PC 0 (Add).\n", kStopped},
    {"PopUnderflow", [](RukBuilder& b) { b.Op(OpPopTemp).Op(OpReturn); },
     "ERROR: stack pointer below 0 at PC 0 (PopTemp).\n", kStopped},
    {"StackOverflowByReserve", [](RukBuilder& b) { b.Op(OpAddStackToSp, {65536}).Op(OpAddStackToSp, {1}).Op(OpReturn); },
     "ERROR: stack pointer above 65535 at PC 2 (AddStackToSp).\n", kStopped},
    {"StackOverflowByPush",
     [](RukBuilder& b) { b.Label("l"); Push(b, 1).OpTo(OpJump, "l"); },
     "ERROR: stack pointer above 65535 at PC 0 (PushImmediate).\n", kStopped},
    {"SubStackBelowZero", [](RukBuilder& b) { b.Op(OpSubStackToSp, {1}).Op(OpReturn); },
     "ERROR: stack pointer outside 0..65535 at PC 0 (SubStackToSp).\n", kStopped},
    {"JumpOutsideCode", [](RukBuilder& b) { b.Op(OpJump, {100}); },
     "ERROR: target outside the code area at PC 0 (Jump).\n", kStopped},
    {"OperandPastEnd", [](RukBuilder& b) { b.Word(OpPushImmediate); },
     "ERROR: operand outside the code area at PC 0 (PushImmediate).\n", kStopped},
    {"RunsPastEnd", [](RukBuilder& b) { PushShow(b, 1); }, N(1) + "ERROR: PC outside the code area at PC 3 (end of code).\n", kStopped},
    {"ReturnAddressOutsideCode", [](RukBuilder& b) { Push(b, 1000).Op(OpReturn); },
     "ERROR: return address outside the code area at PC 2 (Return).\n", kStopped},
    {"DataReferenceOutside", [](RukBuilder& b) { b.Op(OpCreateString).Op(OpCopyConstString, {64}).Op(OpReturn); },
     "ERROR: data reference outside the data area at PC 1 (CopyConstString).\n", kStopped},
    {"DataItemLongerThanData",
     [](RukBuilder& b) {
       uint32_t item = b.Data("abcd");
       // Two past the start of the item, the reference lands inside it. What is read there as an
       // item does not fit in the data area, which the machine must notice even though the
       // reference itself does not lie past the end.
       b.Op(OpCreateString).Op(OpCopyConstString, {item + 2}).Op(OpReturn);
     },
     "ERROR: data reference outside the data area at PC 1 (CopyConstString).\n", kStopped},
    {"TooManyArguments", [](RukBuilder& b) { Push(b, 0).Op(OpModuleCall, {b.Data("f"), 65}).Op(OpReturn); },
     "ERROR: argument count above 64 at PC 2 (ModuleCall).\n", kStopped},
    {"ArgumentsBelowStack", [](RukBuilder& b) { Push(b, 0).Op(OpModuleCall, {b.Data("f"), 3}).Op(OpReturn); },
     "ERROR: stack pointer below 0 at PC 2 (ModuleCall).\n", kStopped},
    {"JumpIntoOperandStillChecked",
     // The word 70000 is an operand where the code is read in order, and a
     // jump lands on it as an opcode.
     [](RukBuilder& b) { b.Op(OpJump, {3}).Op(OpPushImmediate, {70000}); },
     "INVALID_CODE_ERROR\n", kStopped},
};

// A PC counts words, and an operand takes one: after a PushImmediate at 0 and 1, the next
// instruction is reported at PC 2. SP may reach 65536, with every memory word in use, so reserving
// 65536 words passes and the one more at PC 2 fails.
INSTANTIATE_TEST_SUITE_P(Checks, MachineCase, ::testing::ValuesIn(kChecks), CaseName);

// ---- forged handles ----------------------------------------------------------

const Case kForged[] = {
    {"ForgedStringHandles",
     [](RukBuilder& b) {
       // None of these values is the handle of a string. Each string instruction must let the
       // program go on and write nothing, which leaves the final 1 alone in the log.
       for (uint32_t h : {0x12345678u, 0x40000000u, 1u, 0u, 0xFFFFFFF0u}) {
         Push(b, h).Op(OpDebugString).Op(OpLinkConstString, {b.Data("x")}).Op(OpCopyConstString, {b.Data("y")});
         Push(b, h).Op(OpLinkString);
         // LinkString and CopyString each pop the upper handle and leave the lower one, and this
         // delete pops the last, so every round ends with an empty stack.
         Push(b, h).Op(OpCopyString).Op(OpDeleteString);
       }
       PushShow(b, 1).Op(OpReturn);
     },
     N(1), 0},
    {"StaleStringHandle",
     [](RukBuilder& b) {
       Str(b, "gone").Op(OpStackToMem, {0}).Op(OpMemToStack, {0}).Op(OpDeleteString);
       // Word 0 still holds the handle of the deleted string. Logging it writes nothing, and a
       // second delete must not disturb the run.
       b.Op(OpMemToStack, {0}).Op(OpDebugString).Op(OpLinkConstString, {b.Data("z")}).Op(OpDeleteString);
       PushShow(b, 2).Op(OpReturn);
     },
     N(2), 0},
    {"ForgedModuleHandles",
     [](RukBuilder& b) {
       for (uint32_t h : {0x2468u, 0x12345679u, 2u, 0x80000002u}) {
         Push(b, 5);
         // ModuleCall pops the handle but leaves the argument for the caller to drop. Temp is 0
         // after a call on a handle that names no module, which gives one logged 0 per value.
         Push(b, h).Op(OpModuleCall, {b.Data("Add"), 1}).Op(OpSubStackToSp, {1});
         ShowTemp(b);
         Push(b, h).Op(OpUnloadModule);
       }
       // No handler is registered, so an event queued by the calls above would end the run here.
       // Reaching the 3 with exit code 0 shows that they raised none.
       b.Op(OpExceptProcess);
       PushShow(b, 3).Op(OpReturn);
     },
     N(0) + N(0) + N(0) + N(0) + N(3), 0},
};

INSTANTIATE_TEST_SUITE_P(Forged, MachineCase, ::testing::ValuesIn(kForged), CaseName);

// ---- loading --------------------------------------------------------------------

TEST(Loading, TwelveByteFileLoadsAndStopsAtTheEndOfCode) {
  TempDir dir;
  // The length must be given because the bytes after the magic are zeros. The file is accepted but
  // holds no code, so PC 0 is already the end.
  dir.Write("p.RUK", std::string("RUKa\0\0\0\0\0\0\0\0", 12));
  RunResult r = RunTool("rukrun", {"p.RUK"}, dir.path());
  EXPECT_EQ(r.exitCode, kStopped);
  EXPECT_EQ(dir.Read("Log.txt"), "ERROR: PC outside the code area at PC 0 (end of code).\n");
}

TEST(Loading, ShortFileKeepsWhatItHolds) {
  RukBuilder b;
  PushShow(b, 6).Op(OpReturn);
  std::string bytes = b.Bytes();
  bytes.resize(bytes.size() - 4);  // the Return is missing
  TempDir dir;
  dir.Write("p.RUK", bytes);
  RunResult r = RunTool("rukrun", {"p.RUK"}, dir.path());
  EXPECT_EQ(r.exitCode, kStopped);
  // The Push fills words 0 and 1 and DebugNumber word 2, so 6 is logged before the run stops at 3,
  // where the Return was.
  EXPECT_EQ(dir.Read("Log.txt"), N(6) + "ERROR: PC outside the code area at PC 3 (end of code).\n");
}

struct LoadFailure {
  const char* name;
  const char* file;
  std::string bytes;  // not written when empty and name starts with "Missing"
  int exitCode;
  const char* message;  // %s = the absolute path
};

TEST(Loading, FailuresGiveMessageAndExitCode) {
  const LoadFailure cases[] = {
      {"Missing", "missing.RUK", "", 253, "ERROR: file '%s' not found.\n"},
      {"Empty", "empty.RUK", "", 252, "ERROR: file '%s' is not RUK file.\n"},
      {"WrongMagicFirst", "m1.RUK", std::string("XUKa\0\0\0\0\0\0\0\0", 12), 252, "ERROR: file '%s' is not RUK file.\n"},
      {"WrongMagicLast", "m2.RUK", std::string("RUKb\0\0\0\0\0\0\0\0", 12), 252, "ERROR: file '%s' is not RUK file.\n"},
      {"ThreeBytes", "m3.RUK", "RUK", 252, "ERROR: file '%s' is not RUK file.\n"},
  };
  for (const LoadFailure& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // "Empty" is still written, as a file of no bytes: a file that exists without the magic gives
    // 252, and only an absent one gives 253.
    if (std::string(c.name) != "Missing") dir.Write(c.file, c.bytes);
    RunResult r = RunTool("rukrun", {c.file}, dir.path());
    char expected[600];
    // The tool is given a relative name, yet its message must show the absolute path.
    std::snprintf(expected, sizeof expected, c.message, dir.File(c.file).c_str());
    EXPECT_EQ(r.exitCode, c.exitCode);
    EXPECT_EQ(dir.Read("Log.txt"), expected);
    // One line on stderr names the path as well.
    EXPECT_NE(r.stderrText.find("'" + dir.File(c.file) + "'"), std::string::npos) << r.stderrText;
    EXPECT_EQ(std::count(r.stderrText.begin(), r.stderrText.end(), '\n'), 1) << r.stderrText;
  }
}

TEST(Loading, DirectoryIsNotFound) {
  TempDir dir;
  // Writing a file below d.RUK makes that name a directory. It exists but cannot be a program, and
  // is reported just like a missing file.
  dir.Write("d.RUK/inside", "");
  RunResult r = RunTool("rukrun", {"d.RUK"}, dir.path());
  EXPECT_EQ(r.exitCode, 253);
  EXPECT_EQ(dir.Read("Log.txt"), "ERROR: file '" + dir.File("d.RUK") + "' not found.\n");
}

TEST(Loading, RelativeNameRunsInItsOwnDirectory) {
  TempDir dir;
  RukBuilder b;
  PushShow(b, 8).Op(OpReturn);
  dir.Write("sub/deeper/keep", "");  // makes the directories
  b.WriteFile(dir.File("sub/deeper/p.RUK"));
  RunResult r = RunTool("rukrun", {"sub/deeper/p.RUK"}, dir.path());
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(dir.Read("sub/deeper/Log.txt"), N(8));
  // The log belongs beside the program, so nothing may appear in the directory the tool was
  // started from.
  EXPECT_FALSE(dir.Exists("Log.txt"));
}

TEST(Loading, ArgumentsAreJoinedIntoOneName) {
  TempDir dir;
  RukBuilder b;
  PushShow(b, 9).Op(OpReturn);
  b.WriteFile(dir.File("my prog.RUK"));
  // The two arguments are joined with one space, so a file name with a space works without quotes.
  RunResult r = RunTool("rukrun", {"my", "prog.RUK"}, dir.path());
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(dir.Read("Log.txt"), N(9));
}

TEST(Loading, ProjectThatCannotBeOpenedGivesTwo) {
  TempDir dir;
  // The length rule applies to the absolute path: x.IN is a project too.
  for (const char* name : {"ab.IN", "ab.in", "x.IN"}) {
    RunResult r = RunTool("rukrun", {name}, dir.path());
    EXPECT_EQ(r.exitCode, 2) << name;
    EXPECT_EQ(r.stderrText, "rukrun: cannot open the project file '" + dir.File(name) + "'\n");
  }
  // Unlike the failures of .RUK files above, this one is reported on stderr alone.
  EXPECT_FALSE(dir.Exists("Log.txt"));
}

TEST(Loading, FailedCheckNamesTheCodeAddressOnStderr) {
  RukBuilder b;
  // Add on an empty stack fails at the very first word, hence address 0.
  b.Op(OpAdd);
  Outcome o = RunProgramFile(b);
  EXPECT_NE(o.stderrText.find("code address 0"), std::string::npos) << o.stderrText;
}

}  // namespace
}  // namespace ruk::test
