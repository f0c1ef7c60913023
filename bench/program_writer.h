// Writes compiled programs laid out the way the compiler lays them out: the
// start-up sequence at word 0, one function after another, "@Starter" and
// "@Terminator" last, and the event checks (ExceptProcess) exactly where the
// compiler's listing puts them. The compiler writes every token it consumes
// to a listing and, at each listing write, places an event check when code
// was emitted since the last check and the listing has moved to another
// line since then. Programs here spell out the same writes in the same order
// as the compiler makes them, so the result is word for word what the
// compiler produces for the script in their comment.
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
    Write(kSeparator);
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
  // A listing write: count its newlines, then place the event check if due.
  CompilerStyleWriter& Write(const std::string& text) {
    for (char c : text) lines_ += c == '\n';
    if (pending_ && lines_ != lastMarked_) {
      b_.Op(OpExceptProcess);
      lastMarked_ = lines_;
      pending_ = false;
    }
    return *this;
  }
  uint32_t Data(const std::string& bytes) { return b_.Data(bytes); }

  // "@Starter" and "@Terminator" of a program without global variables.
  std::string Finish() {
    Write(kSeparator);  // after the last source file
    Label("@Starter").Op(OpReturn);
    Label("@Terminator").Op(OpReturn);
    return b_.Bytes();
  }

 private:
  static constexpr const char* kSeparator = "/* --------------------------------------------------------- */\n";
  ruk::test::RukBuilder b_;
  uint32_t globals_;
  bool pending_ = false;      // code emitted since the last event check
  int64_t lines_ = 0;         // newlines written to the listing
  int64_t lastMarked_ = -1;   // listing line of the last event check
};

// Signed operands (BP offsets) as the words they are stored as.
inline constexpr uint32_t Word(int32_t v) { return static_cast<uint32_t>(v); }

}  // namespace ruk::bench
