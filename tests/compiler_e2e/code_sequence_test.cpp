// The code the compiler produces for declarations and statements, word for
// word: each program is compiled with rukc and compared with the same
// program assembled by hand. ExceptProcess words stand where the listing
// puts its line marks: after the code of a listing line, and also in the
// middle of a line when code was emitted and the last mark lies on an
// earlier line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/compiler_e2e/e2e_support.h"
#include "tests/support/ruk_builder.h"

namespace ruk::test {
namespace {

using Words = std::vector<uint32_t>;

Words CompileToWords(const ProjectFiles& files) {
  TempDir dir;
  RunResult r = CompileProject(dir, files);
  EXPECT_EQ(r.exitCode, 0) << r.stderrText;
  return CodeWords(dir.File("main.RUK"));
}

// The start-up sequence and the event check the first listing line puts
// after it; StartUp, @Starter and @Terminator are labels the test places.
void StartUpSequence(RukBuilder& b, uint32_t globals) {
  b.Op(OpAddStackToSp, {globals})
      .OpTo(OpCall, "@Starter")
      .OpTo(OpCall, "StartUp")
      .OpTo(OpCall, "@Terminator")
      .Op(OpSubStackToSp, {globals})
      .Op(OpReturn)
      .Op(OpExceptProcess);
}

constexpr uint32_t EP = OpExceptProcess;

TEST(CodeSequence, StartUpSequenceReservesTheGlobals) {
  Words words = CompileToWords({{"main.src", R"RUK(int a, b, c;
string s;
module m;
function int StartUp() {
}
)RUK"}});
  RukBuilder b;
  StartUpSequence(b, 5);
  b.Label("StartUp").Op(OpReturn).Op(EP);
  b.Label("@Starter").Op(OpCreateString).Op(OpStackToMem, {3}).Op(OpReturn);
  b.Label("@Terminator")
      .Op(OpMemToStack, {3})
      .Op(OpDeleteString)
      .Op(OpMemToStack, {4})
      .Op(OpUnloadModule)
      .Op(OpReturn);
  EXPECT_EQ(words, b.Code());
}

TEST(CodeSequence, ParameterOpensAFrame) {
  Words words = CompileToWords({{"main.src", R"RUK(function int F(int a) {
    return a;
}
function int StartUp() {
}
)RUK"}});
  RukBuilder b;
  StartUpSequence(b, 0);
  b.Op(OpPushBp).Op(EP).Op(OpMemToStackBp, {static_cast<uint32_t>(-3)}).Op(OpPopTemp);
  b.Op(OpPopBp).Op(OpReturn).Op(EP);
  b.Label("StartUp").Op(OpReturn).Op(EP);
  b.Label("@Starter").Op(OpReturn);
  b.Label("@Terminator").Op(OpReturn);
  EXPECT_EQ(words, b.Code());
}

TEST(CodeSequence, LocalsAndTheirStrings) {
  Words words = CompileToWords({{"main.src", R"RUK(function int StartUp() {
    int a;
    string s;
    return 0;
}
)RUK"}});
  RukBuilder b;
  StartUpSequence(b, 0);
  b.Label("StartUp")
      .Op(OpPushBp)
      .Op(OpAddStackToSp, {2})
      .Op(OpCreateString)
      .Op(OpStackBpToMem, {1})
      .Op(EP)
      .Op(OpPushImmediate, {0})
      .Op(OpPopTemp)
      .Op(OpMemToStackBp, {1})
      .Op(OpDeleteString)
      .Op(OpSubStackToSp, {2})
      .Op(OpPopBp)
      .Op(OpReturn)
      .Op(EP);
  b.Label("@Starter").Op(OpReturn);
  b.Label("@Terminator").Op(OpReturn);
  EXPECT_EQ(words, b.Code());
}

// A string parameter belongs to the caller: no string is made or deleted
// for it. A string function that ends without return makes its empty
// result once, at the end of the body, not in the loop.
TEST(CodeSequence, StringParameterAndFallingOffAStringFunction) {
  Words words = CompileToWords({{"main.src", R"RUK(function string F(string s) {
    while (0) {
    }
}
function int StartUp() {
}
)RUK"}});
  RukBuilder b;
  StartUpSequence(b, 0);
  b.Op(OpPushBp).Op(EP);
  b.Label("top").Op(OpPushImmediate, {0}).OpTo(OpBranchTrue, "body").OpTo(OpJump, "exit");
  b.Label("body").Op(EP).OpTo(OpJump, "top");
  b.Label("exit").Op(OpCreateString).Op(OpPopTemp).Op(OpPopBp).Op(OpReturn).Op(EP);
  b.Label("StartUp").Op(OpReturn).Op(EP);
  b.Label("@Starter").Op(OpReturn);
  b.Label("@Terminator").Op(OpReturn);
  EXPECT_EQ(words, b.Code());
}

// StartUp is the last function: its code runs from the address of the
// second Call of the start-up sequence to @Starter's.
Words StartUpBody(const Words& words) {
  if (words.size() < 8) return {};
  uint32_t from = words[5], to = words[3];
  if (from > to || to > words.size()) return {};
  return Words(words.begin() + from, words.begin() + to);
}

// The expected StartUp body, assembled at the address StartUp gets.
Words Body(uint32_t at, RukBuilder& b) {
  Words code = b.Code();
  return Words(code.begin() + at, code.end());
}

RukBuilder At(uint32_t address) {
  RukBuilder b;
  for (uint32_t i = 0; i < address; ++i) b.Word(0);
  return b;
}

TEST(CodeSequence, WhileLoop) {
  Words words = CompileToWords({{"main.src", R"RUK(int i;
function int StartUp() {
    while (i < 3) {
        i = i + 1;
    }
}
)RUK"}});
  RukBuilder b = At(12);
  b.Label("top").Op(OpMemToStack, {0}).Op(EP).Op(OpPushImmediate, {3}).Op(OpLess);
  b.OpTo(OpBranchTrue, "body").OpTo(OpJump, "exit");
  b.Label("body").Op(EP).Op(OpMemToStack, {0}).Op(OpPushImmediate, {1}).Op(OpAdd);
  b.Op(OpStackToMem, {0}).Op(EP).OpTo(OpJump, "top");
  b.Label("exit").Op(OpReturn).Op(EP);
  EXPECT_EQ(StartUpBody(words), Body(12, b));
}

TEST(CodeSequence, DoLoop) {
  Words words = CompileToWords({{"main.src", R"RUK(int i;
function int StartUp() {
    do {
        i = i + 1;
    } while (i < 3);
}
)RUK"}});
  RukBuilder b = At(12);
  b.OpTo(OpJump, "body").OpTo(OpJump, "exit");
  b.Label("body").Op(EP).Op(OpMemToStack, {0}).Op(OpPushImmediate, {1}).Op(OpAdd);
  b.Op(OpStackToMem, {0}).Op(EP);
  b.Op(OpMemToStack, {0}).Op(OpPushImmediate, {3}).Op(OpLess).OpTo(OpBranchTrue, "body").Op(EP);
  b.Label("exit").Op(OpReturn).Op(EP);
  EXPECT_EQ(StartUpBody(words), Body(12, b));
}

TEST(CodeSequence, ForLoop) {
  Words words = CompileToWords({{"main.src", R"RUK(int i;
function int StartUp() {
    for (i = 0; i < 3; i = i + 1) {
        Debug(i);
    }
}
)RUK"}});
  RukBuilder b = At(12);
  b.Op(OpPushImmediate, {0}).Op(OpStackToMem, {0}).Op(EP);
  b.Label("cond").Op(OpMemToStack, {0}).Op(OpPushImmediate, {3}).Op(OpLess);
  b.OpTo(OpBranchTrue, "body").OpTo(OpJump, "exit");
  b.Label("step").Op(OpMemToStack, {0}).Op(OpPushImmediate, {1}).Op(OpAdd);
  b.Op(OpStackToMem, {0}).OpTo(OpJump, "cond");
  b.Label("body").Op(EP).Op(OpMemToStack, {0}).Op(EP).Op(OpDebugNumber).Op(EP);
  b.OpTo(OpJump, "step");
  b.Label("exit").Op(OpReturn).Op(EP);
  EXPECT_EQ(StartUpBody(words), Body(12, b));
}

TEST(CodeSequence, IfElseIfElse) {
  Words words = CompileToWords({{"main.src", R"RUK(int x;
function int StartUp() {
    if (x) {
        Debug(1);
    } else if (x == 2) {
        Debug(2);
    } else {
        Debug(3);
    }
}
)RUK"}});
  RukBuilder b = At(12);
  b.Op(OpMemToStack, {0}).Op(EP).OpTo(OpBranchFalse, "second").Op(EP);
  b.Op(OpPushImmediate, {1}).Op(EP).Op(OpDebugNumber).Op(EP).OpTo(OpJump, "end");
  b.Label("second").Op(OpMemToStack, {0}).Op(OpPushImmediate, {2}).Op(OpEqual);
  b.OpTo(OpBranchFalse, "third").Op(EP);
  b.Op(OpPushImmediate, {2}).Op(EP).Op(OpDebugNumber).Op(EP).OpTo(OpJump, "end");
  b.Label("third").Op(EP).Op(OpPushImmediate, {3}).Op(EP).Op(OpDebugNumber).Op(EP);
  b.Label("end").Op(OpReturn).Op(EP);
  EXPECT_EQ(StartUpBody(words), Body(12, b));
}

TEST(CodeSequence, UnloadModuleClearsTheVariable) {
  Words words = CompileToWords({{"main.src", R"RUK(module m;
function int StartUp() {
    UnloadModule(m);
    WaitExcept();
}
)RUK"}});
  RukBuilder b = At(12);
  b.Op(OpMemToStack, {0}).Op(OpUnloadModule).Op(OpPushImmediate, {0}).Op(OpStackToMem, {0});
  b.Op(OpHalt).Op(EP).Op(OpReturn).Op(EP);
  EXPECT_EQ(StartUpBody(words), Body(12, b));
}

TEST(CodeSequence, DebugModeTracesEachMark) {
  Words words = CompileToWords({{"main.IN", "-D\nmain.src\n"},
                                {"main.src", "function int StartUp() {\n    Debug(7);\n}\n"}});
  RukBuilder b;
  b.Op(OpAddStackToSp, {0})
      .OpTo(OpCall, "@Starter")
      .OpTo(OpCall, "StartUp")
      .OpTo(OpCall, "@Terminator")
      .Op(OpSubStackToSp, {0})
      .Op(OpReturn)
      .Op(EP)
      .Op(OpTraceLine, {1});
  b.Label("StartUp").Op(OpPushImmediate, {7}).Op(EP).Op(OpTraceLine, {3}).Op(OpDebugNumber);
  b.Op(OpReturn).Op(EP).Op(OpTraceLine, {4});
  b.Label("@Starter").Op(OpReturn);
  b.Label("@Terminator").Op(OpReturn);
  EXPECT_EQ(words, b.Code());
}

// Public globals are initialised first, then each file's private globals in
// file order: numbers, then modules, then strings; @Terminator releases
// strings, then modules, in the same order. A zero initial value emits
// nothing.
TEST(CodeSequence, StarterAndTerminatorOrder) {
  Words words = CompileToWords({{"main.IN", "a.src\nb.src\n"},
                                {"a.src", "int p = 3;\npublic int a = 1;\nstring s;\nint z = 0;\n"},
                                {"b.src", "int b = 2;\nmodule w = LoadModule(\"Window\");\n"
                                          "function int StartUp() {\n}\n"}});
  ASSERT_GT(words.size(), 8u);
  const uint32_t starter = words[3];
  Words tail(words.begin() + starter, words.end());
  RukBuilder b = At(starter);
  b.Op(OpPushImmediate, {1}).Op(OpStackToMem, {1});  // public a
  b.Op(OpPushImmediate, {3}).Op(OpStackToMem, {0});  // file 1: p
  b.Op(OpCreateString).Op(OpStackToMem, {2});        // file 1: s
  b.Op(OpPushImmediate, {2}).Op(OpStackToMem, {4});  // file 2: b
  b.Op(OpCreateString).Op(OpPopTemp).Op(OpPushTemp).Op(OpCopyConstString, {0});
  b.Op(OpLoadModule).Op(OpPushTemp).Op(OpDeleteString).Op(OpStackToMem, {5});  // file 2: w
  b.Op(OpReturn);
  b.Op(OpMemToStack, {2}).Op(OpDeleteString);  // @Terminator: s
  b.Op(OpMemToStack, {5}).Op(OpUnloadModule);  // w
  b.Op(OpReturn);
  EXPECT_EQ(tail, Body(starter, b));
  EXPECT_EQ(words[0], static_cast<uint32_t>(OpAddStackToSp));
  EXPECT_EQ(words[1], 6u);
}

// A private global declared in an included file belongs to the including
// file and is initialised in that file's turn.
TEST(CodeSequence, IncludedGlobalsBelongToTheIncluder) {
  Words words = CompileToWords({{"main.IN", "a.src\nb.src\n"},
                                {"a.src", "int first = 1;\n"},
                                {"b.src", "include(\"inc.src\");\nint second = 2;\n"
                                          "function int StartUp() {\n}\n"},
                                {"inc.src", "int included = 3;\n"}});
  ASSERT_GT(words.size(), 8u);
  const uint32_t starter = words[3];
  Words tail(words.begin() + starter, words.begin() + starter + 13);
  // file 1: first; file 2: second, then included (the walk goes from the
  // most recent declaration to the oldest).
  Words expected{OpPushImmediate, 1, OpStackToMem, 0, OpPushImmediate, 2, OpStackToMem, 2,
                 OpPushImmediate, 3, OpStackToMem, 1, OpReturn};
  EXPECT_EQ(tail, expected);
}

}  // namespace
}  // namespace ruk::test
