// Writes compiled programs laid out the way the compiler lays them out: the
// start-up sequence at word 0, one function after another, "@Starter" and
// "@Terminator" last, and an event check (ExceptProcess) after the code of
// every listing line that produced code. Benchmark programs made with it
// cost what a compiled script costs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/ruk_builder.h"

namespace ruk::bench {

class CompilerStyleWriter {
 public:
  // The start-up sequence; then the separator line the driver writes
  // before the first source file, which already marks a line.
  explicit CompilerStyleWriter(uint32_t globalWords = 0) : globals_(globalWords) {
    Op(OpAddStackToSp, {globals_});
    Call("@Starter");
    Call("StartUp");
    Call("@Terminator");
    Op(OpSubStackToSp, {globals_});
    Op(OpReturn);
    LineEnd();
  }

  CompilerStyleWriter& Op(uint32_t opcode, std::vector<uint32_t> operands = {}) {
    b_.Op(opcode, std::move(operands));
    pending_ = true;
    return *this;
  }
  CompilerStyleWriter& OpTo(uint32_t opcode, const std::string& label) {
    b_.OpTo(opcode, label);
    pending_ = true;
    return *this;
  }
  CompilerStyleWriter& Call(const std::string& function) { return OpTo(OpCall, function); }
  // A function starts (or a label is placed) at the next code word.
  CompilerStyleWriter& Label(const std::string& name) {
    b_.Label(name);
    return *this;
  }
  // End of a listing line: the line mark, when code was emitted since the last.
  CompilerStyleWriter& LineEnd() {
    if (pending_) {
      b_.Op(OpExceptProcess);
      pending_ = false;
    }
    return *this;
  }
  uint32_t Data(const std::string& bytes) { return b_.Data(bytes); }

  // "@Starter" and "@Terminator" of a program without global variables.
  std::string Finish() {
    LineEnd();  // the separator line after the last source file
    Label("@Starter").Op(OpReturn);
    Label("@Terminator").Op(OpReturn);
    return b_.Bytes();
  }

 private:
  ruk::test::RukBuilder b_;
  uint32_t globals_;
  bool pending_ = false;
};

// Signed operands (BP offsets) as the words they are stored as.
inline constexpr uint32_t Word(int32_t v) { return static_cast<uint32_t>(v); }

}  // namespace ruk::bench
