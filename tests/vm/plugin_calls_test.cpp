// Plug-in modules end to end: the test plug-in TestPlug (and two broken
// ones) loaded by programs that rukrun runs.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>

#include <functional>

#include "tests/vm/program.h"

namespace ruk::test {
namespace {

// Globals: m[0] the module, m[1..3] scratch.
constexpr uint32_t kGlobals = 4;

// Reserves the kGlobals words on the stack and leaves TestPlug's handle in m[0], where
// CallWithPushed looks for it. It has to be the first code of a program, since the later steps
// address m[0..3].
RukBuilder& Begin(RukBuilder& b) {
  b.Op(OpAddStackToSp, {kGlobals});
  return LoadPlugIn(b, "TestPlug", 0);
}
// Drops exactly the words Begin reserved, so the stack is level again at OpReturn. Handlers are
// emitted after this, so that the main flow returns before it could run into their code.
RukBuilder& End(RukBuilder& b) { return b.Op(OpSubStackToSp, {kGlobals}).Op(OpReturn); }
// Calls a function of TestPlug with the words already pushed as arguments.
RukBuilder& CallWithPushed(RukBuilder& b, const std::string& fn, uint32_t count) {
  // OpModuleCall takes the module handle off the stack but leaves the argument words. Unlike
  // CallPlugIn, this helper does not drop them: the caller must, with OpSubStackToSp or with an
  // instruction that pops its operand, such as OpDebugNumber or OpDeleteString.
  return b.Op(OpMemToStack, {0}).Op(OpModuleCall, {b.Data(fn), count});
}
// A handler that logs only its argument.
RukBuilder& ArgumentHandler(RukBuilder& b, const std::string& label) {
  // The event's argument lies three words below BP, and its code, which LoggingHandler also logs,
  // four below.
  return b.Label(label).Op(OpPushBp).Op(OpMemToStackBp, {uint32_t(-3)}).Op(OpDebugNumber).Op(OpPopBp).Op(OpReturn);
}

class PlugInCase : public ::testing::TestWithParam<Case> {};

TEST_P(PlugInCase, LogAndExitCode) {
  ExpectLogAndExitCode(GetParam());
}

// The log of the QueueOverflow row: of 300 raised events the first 255 arrive with arguments 0 to
// 254, the other 45 are replaced by a single event 5 with argument 0, and the final 1 shows that
// the program went on.
std::string OverflowLog() {
  std::string log;
  for (uint32_t i = 0; i < 255; ++i) log += N(i);
  return log + N(5) + N(0) + N(1);
}

// A failed load or function lookup gives 0 and queues event 4 with argument 0. The handler runs at
// OpExceptProcess, so in the expected logs the zeros shown by the program come before the pairs 4,
// 0 from the handler.
const Case kCases[] = {
    {"ResultInTemp", [](RukBuilder& b) { ShowTemp(CallPlugIn(Begin(b), 0, "Add", {2, 3})); End(b); }, N(5), 0},
    {"ArgumentsInPushOrder", [](RukBuilder& b) { ShowTemp(CallPlugIn(Begin(b), 0, "Third", {1, 2, 3})); End(b); }, N(3), 0},
    {"ArgumentBlockIsACopy",
     [](RukBuilder& b) {
       // OpDebugNumber pops the word it logs, so it both proves that 11 survived the call and
       // clears the argument. The 7 after it is the function's result.
       Push(Begin(b), 11);
       CallWithPushed(b, "Scribble", 1).Op(OpDebugNumber);  // the argument word is still 11
       ShowTemp(b);
       End(b);
     },
     N(11) + N(7), 0},
    {"LoadTwiceCallsSetUpAgain",
     [](RukBuilder& b) {
       // Both handles reach the same plug-in state: the count asked for through the second handle
       // is 2, one call for each load.
       LoadPlugIn(Begin(b), "TestPlug", 1);
       ShowTemp(CallPlugIn(b, 1, "SetUpCalls", {}));
       b.Op(OpMemToStack, {1}).Op(OpUnloadModule);
       End(b);
     },
     N(2), 0},
    {"MissingFunctionRaisesEveryCall",
     [](RukBuilder& b) {
       Handle(Begin(b), 4, "h");
       ShowTemp(CallPlugIn(b, 0, "Nope", {}));
       ShowTemp(CallPlugIn(b, 0, "Nope", {}));
       End(b.Op(OpExceptProcess));
       LoggingHandler(b, "h");
     },
     N(0) + N(0) + N(4) + N(0) + N(4) + N(0), 0},
    {"MissingModuleWithoutHandler",
     [](RukBuilder& b) { LoadPlugIn(Begin(b), "NoSuchPlug", 1); End(b.Op(OpExceptProcess)); }, Exception(4, 0), 1},
    {"MissingModuleThenCallOnZero",
     [](RukBuilder& b) {
       Handle(Begin(b), 4, "h");
       LoadPlugIn(b, "NoSuchPlug", 1);
       b.Op(OpMemToStack, {1}).Op(OpDebugNumber);
       // m[1] holds 0 after the failed load. The log has just one pair 4, 0, which belongs to that
       // load, so neither the call nor the unload on handle 0 may raise an event.
       ShowTemp(CallPlugIn(b, 1, "Add", {1, 2}));
       b.Op(OpMemToStack, {1}).Op(OpUnloadModule);
       End(b.Op(OpExceptProcess));
       LoggingHandler(b, "h");
     },
     N(0) + N(0) + N(4) + N(0), 0},
    {"NoSetUp",
     [](RukBuilder& b) {
       Handle(Begin(b), 4, "h");
       LoadPlugIn(b, "NoSetUp", 1);
       b.Op(OpMemToStack, {1}).Op(OpDebugNumber);
       End(b.Op(OpExceptProcess));
       LoggingHandler(b, "h");
     },
     N(0) + N(4) + N(0), 0},
    {"SetUpReturningAnotherValue",
     [](RukBuilder& b) {
       Handle(Begin(b), 4, "h");
       LoadPlugIn(b, "BadSetUp", 1);
       b.Op(OpMemToStack, {1}).Op(OpDebugNumber);
       End(b.Op(OpExceptProcess));
       LoggingHandler(b, "h");
     },
     N(0) + N(4) + N(0), 0},
    {"UnloadedHandleIsNoModule",
     [](RukBuilder& b) {
       Begin(b).Op(OpMemToStack, {0}).Op(OpUnloadModule);
       // m[0] still holds the old handle. No handler is registered, so an event raised here would
       // end the process with exit code 1; the expected 0 shows that a stale handle is ignored
       // silently, as is the 0 unloaded next.
       ShowTemp(CallPlugIn(b, 0, "Add", {1, 2}));
       Push(b, 0).Op(OpUnloadModule);
       End(b.Op(OpExceptProcess));
     },
     N(0), 0},
    {"SetUpIsNotAProgramFunction",
     [](RukBuilder& b) {
       Handle(Begin(b), 4, "h");
       ShowTemp(CallPlugIn(b, 0, "SetUp", {1234}));
       ShowTemp(CallPlugIn(b, 0, "Add", {2, 3}));  // the plug-in still has its table
       End(b.Op(OpExceptProcess));
       LoggingHandler(b, "h");
     },
     N(0) + N(5) + N(4) + N(0), 0},
    {"StringReaderListIsNotAProgramFunction",
     [](RukBuilder& b) {
       Handle(Begin(b), 4, "h");
       ShowTemp(CallPlugIn(b, 0, "RukStringReaders", {}));
       End(b.Op(OpExceptProcess));
       LoggingHandler(b, "h");
     },
     N(0) + N(4) + N(0), 0},
    {"OnlyThePlugInsOwnFunctions",
     // Data, and functions of the libraries the plug-in uses, are not found.
     [](RukBuilder& b) {
       Handle(Begin(b), 4, "h");
       // Five failed lookups show five zeros, then the handler logs five arguments of 0, which
       // makes the ten in the expected log. If exit or abort were really called, the run would end
       // before that.
       for (const char* name : {"ExportedData", "exit", "abort", "malloc", "_ZN3ruk8platform13CurrentThreadEv"})
         ShowTemp(CallPlugIn(b, 0, name, {0}));
       End(b.Op(OpExceptProcess));
       ArgumentHandler(b, "h");
     },
     N(0) + N(0) + N(0) + N(0) + N(0) + N(0) + N(0) + N(0) + N(0) + N(0), 0},
    {"TimerOfUnloadedPlugInStillRuns",
     // The module is unloaded while its timer runs; the timer still
     // reaches the plug-in's code and raises its event.
     [](RukBuilder& b) {
       Handle(Begin(b), 71, "h");
       // The last two arguments come back as the event's argument 2 and code 71. OpHalt keeps the
       // program waiting until the event has been handled, and only then is 1 shown.
       CallPlugIn(b, 0, "StartTimer", {1, 2, 71}).Op(OpMemToStack, {0}).Op(OpUnloadModule).Op(OpHalt);
       PushShow(b, 1);
       End(b);
       LoggingHandler(b, "h");
     },
     N(71) + N(2) + N(1), 0},
    {"StringServices",
     [](RukBuilder& b) {
       Begin(b);
       CallPlugIn(b, 0, "NewString", {}).Op(OpPushTemp).Op(OpStackToMem, {1});
       // OpDebugString leaves the handle on the stack, unlike OpDebugNumber, so it has to be
       // dropped separately.
       b.Op(OpMemToStack, {1}).Op(OpDebugString).Op(OpSubStackToSp, {1});
       b.Op(OpMemToStack, {1});
       Str(b, "tail");
       // OpDeleteString frees the temporary "tail" and pops it; the word dropped after it is the
       // copy of m[1], whose string must live on. Temp still holds Join's result for ShowTemp.
       CallWithPushed(b, "Join", 2).Op(OpDeleteString).Op(OpSubStackToSp, {1});
       ShowTemp(b);
       b.Op(OpMemToStack, {1}).Op(OpDebugString).Op(OpSubStackToSp, {1});
       b.Op(OpMemToStack, {1});
       ShowTemp(CallWithPushed(b, "Length", 1).Op(OpSubStackToSp, {1}));
       // A string just created has no buffer yet, which BufferState reports as 1. After SetEmpty
       // it reports 2, so an empty string with a buffer is told apart from one never written.
       b.Op(OpCreateString).Op(OpStackToMem, {2}).Op(OpMemToStack, {2});
       ShowTemp(CallWithPushed(b, "BufferState", 1).Op(OpSubStackToSp, {1}));
       b.Op(OpMemToStack, {2});
       CallWithPushed(b, "SetEmpty", 1).Op(OpSubStackToSp, {1}).Op(OpMemToStack, {2});
       ShowTemp(CallWithPushed(b, "BufferState", 1).Op(OpSubStackToSp, {1}));
       b.Op(OpMemToStack, {2}).Op(OpMemToStack, {1});
       CallWithPushed(b, "Copy", 2).Op(OpSubStackToSp, {2});
       b.Op(OpMemToStack, {2}).Op(OpDebugString).Op(OpSubStackToSp, {1});
       b.Op(OpMemToStack, {1});
       CallWithPushed(b, "DeleteString", 1).Op(OpSubStackToSp, {1});
       // m[1] is now a stale handle: it prints nothing, and stays on the stack to serve as the
       // argument of Length, which gives 0.
       b.Op(OpMemToStack, {1}).Op(OpDebugString);
       ShowTemp(CallWithPushed(b, "Length", 1).Op(OpSubStackToSp, {1}));
       End(b);
     },
     "made by plug-in" + N(0) + "made by plug-in+tail" + N(20) + N(1) + N(2) + "made by plug-in+tail" + N(0), 0},
    {"EventsInOrderBeforeResuming",
     [](RukBuilder& b) {
       Handle(Handle(Begin(b), 30, "h"), 31, "h");
       CallPlugIn(b, 0, "Raise", {30, 1});
       CallPlugIn(b, 0, "Raise", {31, 2});
       // Showing 8 first proves that raised events wait in the queue; OpExceptProcess then runs
       // both handlers, 30 before 31, before 9 is shown.
       PushShow(b, 8).Op(OpExceptProcess);
       PushShow(b, 9);
       End(b);
       LoggingHandler(b, "h");
     },
     N(8) + N(30) + N(1) + N(31) + N(2) + N(9), 0},
    {"UnhandledEventEndsProcess",
     [](RukBuilder& b) { CallPlugIn(Begin(b), 0, "Raise", {7, 0}); End(b.Op(OpExceptProcess)); }, Exception(7, 0), 1},
    {"NegativeEventWithoutHandlerDropped",
     [](RukBuilder& b) {
       // A positive code without a handler would end the process with exit code 1, as in the row
       // above.
       CallPlugIn(Begin(b), 0, "Raise", {uint32_t(-5), 0}).Op(OpExceptProcess);
       PushShow(b, 1);
       End(b);
     },
     N(1), 0},
    {"NegativeEventEndsWait",
     [](RukBuilder& b) {
       CallPlugIn(Begin(b), 0, "RaiseFromThread", {uint32_t(-1), 0}).Op(OpHalt);
       PushShow(b, 2);
       End(b);
     },
     N(2), 0},
    {"EventFromOtherThreadWakesWait",
     [](RukBuilder& b) {
       Handle(Begin(b), 40, "h");
       CallPlugIn(b, 0, "RaiseFromThread", {40, 3}).Op(OpHalt);
       PushShow(b, 5);
       End(b);
       LoggingHandler(b, "h");
     },
     N(40) + N(3) + N(5), 0},
    {"QuitMessageDoesNotEndTheWait",
     [](RukBuilder& b) {
       Handle(Begin(b), 41, "h");
       // If the quit message ended the wait, 5 would be logged before 41 and 6.
       CallPlugIn(b, 0, "QuitThenRaise", {41, 6}).Op(OpHalt);
       PushShow(b, 5);
       End(b);
       LoggingHandler(b, "h");
     },
     N(41) + N(6) + N(5), 0},
    {"QueueOverflow",
     [](RukBuilder& b) {
       Handle(Handle(Begin(b), 50, "h50"), 5, "h5");
       b.Op(OpDisableExcept);
       CallPlugIn(b, 0, "RaiseMany", {300, 50}).Op(OpExceptProcess);
       b.Op(OpEnableExcept).Op(OpExceptProcess);
       PushShow(b, 1);
       End(b);
       ArgumentHandler(b, "h50");
       LoggingHandler(b, "h5");
     },
     OverflowLog(), 0},
    {"WindowMessageDispatchedBeforeNextInstruction",
     [](RukBuilder& b) {
       Handle(Begin(b), 60, "h");
       CallPlugIn(b, 0, "PostToMachine", {60, 7}).Op(OpExceptProcess);
       PushShow(b, 1);
       End(b);
       LoggingHandler(b, "h");
     },
     N(60) + N(7) + N(1), 0},
    {"TimerRepeatsUntilKilled",
     [](RukBuilder& b) {
       Handle(Begin(b), 70, "h");
       ShowTemp(CallPlugIn(b, 0, "StartTimer", {2, 3, 70})).Op(OpHalt);
       PushShow(b, 1);
       End(b);
       LoggingHandler(b, "h");
     },
     N(1) + N(70) + N(3) + N(1), 0},
    {"Conversions",
     [](RukBuilder& b) {
       Str(Begin(b), "hello").Op(OpStackToMem, {1});
       // "hello" needs 5 characters and a terminator: size 6 fits and gives 5, size 5 fails and
       // gives 0. Nothing follows that 0 in the expected log, so the string must be empty after
       // the failure.
       for (uint32_t size : {6u, 5u}) {
         b.Op(OpMemToStack, {1});
         Push(b, size);
         ShowTemp(CallWithPushed(b, "ConvertInto", 2).Op(OpSubStackToSp, {2}));
         b.Op(OpMemToStack, {1}).Op(OpDebugString).Op(OpSubStackToSp, {1});
       }
       End(b);
     },
     N(5) + "hello" + N(0), 0},
    {"NewTextsMemoryInstanceCurDir",
     [](RukBuilder& b) {
       Begin(b);
       ShowTemp(CallPlugIn(b, 0, "NewTexts", {}));
       ShowTemp(CallPlugIn(b, 0, "MemoryBlock", {1000}));
       ShowTemp(CallPlugIn(b, 0, "MemoryBlock", {0}));
       ShowTemp(CallPlugIn(b, 0, "MemoryBlock", {1 << 20}));
       ShowTemp(CallPlugIn(b, 0, "HasInstance", {}));
       ShowTemp(CallPlugIn(b, 0, "CurDirIsOneBuffer", {}));
       End(b);
     },
     N(1) + N(1) + N(1) + N(1) + N(1) + N(1), 0},
};

// CaseName turns the row names into test names, so they must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(TestPlug, PlugInCase, ::testing::ValuesIn(kCases), CaseName);

// Symbolic links are resolved because the tests compare this text, and its length, with the path
// the machine uses.
std::string RealPlugInDir() {
  char real[PATH_MAX];
  if (!realpath(TestHostDir().c_str(), real)) return TestHostDir() + "/PlugIn/";
  return std::string(real) + "/PlugIn/";
}

TEST(PlugInDirectories, CurrentAndPlugInDirectoryAndSetCurDir) {
  TempDir dir;
  char real[PATH_MAX];
  ASSERT_TRUE(realpath(dir.path().c_str(), real));
  std::string top = real;
  RukBuilder b;
  Begin(b).Op(OpCreateString).Op(OpStackToMem, {1});
  // Has the plug-in function fill the string in m[1] and logs it. OpDebugString writes no line
  // end, so the 0 shown afterwards separates the paths.
  auto showDir = [&b](const char* fn) {
    b.Op(OpMemToStack, {1});
    CallWithPushed(b, fn, 1).Op(OpDebugString).Op(OpSubStackToSp, {1});
    PushShow(b, 0);
  };
  showDir("CurDir");
  showDir("PlugInDir");
  Str(b, "..");
  CallWithPushed(b, "SetDir", 1).Op(OpDeleteString);
  showDir("CurDir");
  // The process follows: a relative file name now lands in the parent.
  Str(b, "fromplug.txt");
  CallWithPushed(b, "WriteUnflushed", 1).Op(OpDeleteString);
  End(b);
  // Written first so that the directory sub exists when the program is saved there.
  dir.Write("sub/keep", "");
  b.WriteFile(dir.File("sub/p.RUK"));
  RunResult r = RunTool(kTestRukrun, {"sub/p.RUK"}, dir.path());
  EXPECT_EQ(r.exitCode, 0);
  // The program was started from the parent, yet its first current directory is its own, sub.
  // Log.txt stays there even after SetDir.
  EXPECT_EQ(dir.Read("sub/Log.txt"), top + "/sub/" + N(0) + RealPlugInDir() + N(0) + top + "/" + N(0));
  EXPECT_EQ(dir.Read("fromplug.txt"), "kept\n");
}

TEST(PlugInPaths, LengthLimit) {
  // directory + name + ".rkp" must stay below 260 characters.
  size_t longest = 259 - RealPlugInDir().size() - 4;
  // With a directory of 100 characters longest is 155: 100 + 155 + 4 = 259 passes the check and
  // fails as a missing module, event 4. One more makes 260 and raises event 3. The subtraction is
  // unsigned, so the directory must be shorter than 255 characters.
  for (size_t length : {longest, longest + 1, size_t(300)}) {
    SCOPED_TRACE(length);
    RukBuilder b;
    Handle(Begin(b), 3, "h");
    Handle(b, 4, "h");
    LoadPlugIn(b, std::string(length, 'a'), 1);
    End(b.Op(OpExceptProcess));
    LoggingHandler(b, "h");
    Outcome o = RunProgramFile(b);
    EXPECT_EQ(o.log, length == longest ? N(4) + N(0) : N(3) + N(0));
  }
}

TEST(EndOfProcess, UnhandledEventFlushesOpenStreams) {
  RukBuilder b;
  Begin(b);
  Str(b, "out.txt");
  CallWithPushed(b, "WriteUnflushed", 1).Op(OpDeleteString);
  CallPlugIn(b, 0, "Raise", {7, 1});
  End(b.Op(OpExceptProcess));
  // Run by hand instead of through RunProgramFile, whose Outcome carries Log.txt but not out.txt.
  TempDir dir;
  b.WriteFile(dir.File("p.RUK"));
  RunResult r = RunTool(kTestRukrun, {"p.RUK"}, dir.path());
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(dir.Read("Log.txt"), Exception(7, 1));
  EXPECT_EQ(dir.Read("out.txt"), "kept\n");
  EXPECT_NE(r.stderrText.find("code address"), std::string::npos);
}

}  // namespace
}  // namespace ruk::test
