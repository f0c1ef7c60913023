// Helpers for machine tests: write a program with RukBuilder, run it with
// the real rukrun in a fresh directory, and read what it left behind.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <ostream>
#include <initializer_list>
#include <string>

#include "tests/support/ruk_builder.h"
#include "tests/support/run_rukrun.h"
#include "vm/opcodes.h"

namespace ruk::test {

struct Outcome {
  std::string log;  // Log.txt, "" when none was written
  int exitCode = -1;
  int signal = 0;
  std::string stderrText;
  bool logExists = false;
};

inline Outcome RunProgramFile(const RukBuilder& b) {
  TempDir dir;
  b.WriteFile(dir.File("prog.RUK"));
  RunResult r = RunTool(kTestRukrun, {"prog.RUK"}, dir.path());
  return Outcome{dir.Read("Log.txt"), r.exitCode, r.signal, r.stderrText, dir.Exists("Log.txt")};
}

// A table row of the machine tests: a program, the Log.txt it must leave
// and the exit code of the run.
struct Case {
  const char* name;
  std::function<void(RukBuilder&)> build;
  std::string log;
  int exitCode;
};

inline void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
inline std::string CaseName(const ::testing::TestParamInfo<Case>& info) { return info.param.name; }

// Builds the row's program, runs it with rukrun and compares.
inline void ExpectLogAndExitCode(const Case& c) {
  RukBuilder b;
  c.build(b);
  Outcome o = RunProgramFile(b);
  EXPECT_EQ(o.signal, 0);
  EXPECT_EQ(o.log, c.log);
  EXPECT_EQ(o.exitCode, c.exitCode);
}

// The line DebugNumber writes for `v`.
inline std::string N(uint32_t v) {
  char line[40];
  std::snprintf(line, sizeof line, "0x%08X (%d)\n", v, static_cast<int32_t>(v));
  return line;
}
inline std::string Exception(int code, int argument) {
  return "EXCEPTION(" + std::to_string(code) + "," + std::to_string(argument) + ")\n";
}

// Small code idioms.
inline RukBuilder& Push(RukBuilder& b, uint32_t v) { return b.Op(OpPushImmediate, {v}); }
inline RukBuilder& Show(RukBuilder& b) { return b.Op(OpDebugNumber); }
inline RukBuilder& PushShow(RukBuilder& b, uint32_t v) { return Show(Push(b, v)); }
// A new string holding `text`, its handle on the stack.
inline RukBuilder& Str(RukBuilder& b, const std::string& text) {
  uint32_t item = b.Data(text);
  return b.Op(OpCreateString).Op(OpCopyConstString, {item});
}
// Loads the plug-in `name` into memory word `slot`.
inline RukBuilder& LoadPlugIn(RukBuilder& b, const std::string& name, uint32_t slot) {
  Str(b, name).Op(OpLoadModule).Op(OpStackToMem, {slot});
  return b;
}
// Calls slot.fn with immediate arguments, drops them; result in Temp.
inline RukBuilder& CallPlugIn(RukBuilder& b, uint32_t slot, const std::string& fn,
                              std::initializer_list<uint32_t> args) {
  for (uint32_t a : args) Push(b, a);
  b.Op(OpMemToStack, {slot}).Op(OpModuleCall, {b.Data(fn), static_cast<uint32_t>(args.size())});
  if (args.size()) b.Op(OpSubStackToSp, {static_cast<uint32_t>(args.size())});
  return b;
}
inline RukBuilder& ShowTemp(RukBuilder& b) { return b.Op(OpPushTemp).Op(OpDebugNumber); }
// Registers the handler at `label` for `code`.
inline RukBuilder& Handle(RukBuilder& b, int32_t code, const std::string& label) {
  Push(b, static_cast<uint32_t>(code));
  return b.OpTo(OpRegistExcept, label);
}
// A handler that logs its code and argument.
inline RukBuilder& LoggingHandler(RukBuilder& b, const std::string& label) {
  return b.Label(label)
      .Op(OpPushBp)
      .Op(OpMemToStackBp, {static_cast<uint32_t>(-4)})
      .Op(OpDebugNumber)
      .Op(OpMemToStackBp, {static_cast<uint32_t>(-3)})
      .Op(OpDebugNumber)
      .Op(OpPopBp)
      .Op(OpReturn);
}

}  // namespace ruk::test
