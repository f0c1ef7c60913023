/*
 * Builds a small compiler state by hand, then runs one expression compiler at a time over a source
 * snippet. SetUp declares every name the snippets may use, and the thin wrappers such as Numeric
 * and String pass one compiler entry point each to Run. Run notes how far the shared generator,
 * error count and diagnostic stream have got, compiles, and returns only what the snippet added.
 * Render turns the new words into text with the help of functionNames_, which Function fills while
 * declaring. One test may run several snippets, since the state lives until TearDown.
 */
#include "tests/compiler_expr/expression_fixture.h"

#include <cstdlib>
#include <cstring>

#include "vm/opcodes.h"

#include "tests/support/run_rukrun.h"

namespace ruk::test {

void ExpressionFixture::SetUp() {
  ShowEveryReportedMessageInProcess();
  ResetCompilerState();
  // The stream writes into a heap buffer that belongs to the fixture. Buffer pointer and size are
  // only up to date after fflush or fclose, which is why Run flushes before it reads them.
  diagnostics_ = open_memstream(&diagnosticsBuffer_, &diagnosticsSize_);
  SetDiagnosticStream(diagnostics_);
  gen_ = CreateCodeGenerator();
  ASSERT_NE(gen_, nullptr);
  SetCurrentGenerator(gen_);
  InitSymbols();
  ASSERT_EQ(PushScope(), 0);  // public
  ASSERT_EQ(PushScope(), 0);  // private
  const struct {
    const char* name;
    uint32_t size, category;
  } types[] = {{"int", 4, 1},     {"uint", 4, 0},    {"bool", 1, 2},    {"void", 0, 0},
               {"module", 4, 16}, {"string", 4, 32}, {"handle", 4, 48}};
  for (const auto& t : types) {
    Symbol* s = AddSymbol(t.name, kPublicLevel, 0);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(MakeType(s, t.size, t.category), 0);
  }

  // Globals 0..5, constants, script functions and module members.
  Global("g", kTypeInt, 0);
  Global("u", kTypeUint, 1);
  Global("b", kTypeBool, 2);
  Global("s", kTypeString, 3);
  Global("m", kTypeModule, 4);
  Global("h", kTypeHandle, 5);
  Constant("N", kTypeInt, 7);
  // A bool whose value is neither 0 nor 1, so a case can tell that the constant is emitted as it
  // stands: T gives PushImmediate 5.
  Constant("T", kTypeBool, 5);
  Function("add", kTypeInt, {kTypeInt, kTypeInt});
  Function("f", kTypeInt, {kTypeInt, kTypeString});
  Function("three", kTypeInt, {kTypeInt, kTypeInt, kTypeString});
  Function("mixed", kTypeInt, {kTypeString, kTypeInt, kTypeInt, kTypeString, kTypeHandle});
  Function("str", kTypeString, {});
  Function("slen", kTypeInt, {kTypeString});
  Function("voidf", kTypeVoid, {});
  Function("hf", kTypeHandle, {});
  Function("hfun", kTypeInt, {kTypeHandle});
  Function("mf", kTypeInt, {kTypeModule});
  // A member is an ordinary function symbol whose name joins variable and member with a dot. The
  // parameter pm therefore needs a pm.Get of its own, although the emitted ModuleCall carries just
  // "Get" for both.
  Function("m.Get", kTypeInt, {kTypeInt});
  Function("m.Name", kTypeString, {});
  Function("m.Open", kTypeHandle, {kTypeString});
  Function("pm.Get", kTypeInt, {kTypeInt});

  // A function being compiled: parameters a, c, pm, ph and locals.
  ASSERT_EQ(PushScope(), 0);
  // Parameters have negative addresses and are loaded from slot paramBase - 3 - address. With the
  // default paramBase of -2, a at -1 loads from -4 and c at -2 from -3; a paramBase of -4 moves a
  // to -6. Locals, from 0 up, use their address as the slot.
  Local("a", kTypeInt, -1);
  Local("c", kTypeInt, -2);
  Local("pm", kTypeModule, -3);
  Local("ph", kTypeHandle, -4);
  Local("loc", kTypeInt, 0);
  Local("flag", kTypeBool, 1);
  Local("ls", kTypeString, 2);
  Local("lh", kTypeHandle, 3);

  // Code before the snippet, and three listing lines whose mark comes
  // before it, so that the snippet's words start at a known place and no
  // event check lands among them.
  Emit(OpHalt);
  ListingWrite("\n\n\n");
}

void ExpressionFixture::TearDown() {
  FreeSymbols();
  SetCurrentGenerator(nullptr);
  DestroyCodeGenerator(gen_);
  // Detach the stream before closing it, so that the compiler does not keep a pointer to a closed
  // file.
  SetDiagnosticStream(nullptr);
  // Close before freeing: fclose still flushes into the buffer and may move it, and the final
  // pointer is then the one to free. The stream is null if SetUp could not open it.
  if (diagnostics_) std::fclose(diagnostics_);
  std::free(diagnosticsBuffer_);
}

Symbol* ExpressionFixture::Global(const char* name, int32_t type, int32_t address) {
  Symbol* s = AddSymbol(name, kPrivateLevel, 1);
  // EXPECT rather than ASSERT here and in the other helpers, because ASSERT can only be used in a
  // function returning void.
  EXPECT_NE(s, nullptr) << name;
  EXPECT_EQ(MakeVariable(s, type), 0);
  SetAddress(s, address);
  return s;
}

Symbol* ExpressionFixture::Local(const char* name, int32_t type, int32_t address) {
  Symbol* s = AddSymbol(name, kFunctionLevel, 1);
  EXPECT_NE(s, nullptr) << name;
  EXPECT_EQ(MakeVariable(s, type), 0);
  SetAddress(s, address);
  return s;
}

Symbol* ExpressionFixture::Constant(const char* name, int32_t type, int32_t value) {
  Symbol* s = AddSymbol(name, kPrivateLevel, 1);
  EXPECT_NE(s, nullptr) << name;
  EXPECT_EQ(MakeConstant(s, type), 0);
  // The value of a constant is kept where a variable has its address, so N yields 7 as an
  // immediate and not as a memory slot.
  SetAddress(s, value);
  return s;
}

Symbol* ExpressionFixture::Function(const char* name, int32_t returnType,
                                    std::vector<int32_t> parameters) {
  Symbol* s = AddSymbol(name, kPrivateLevel, 1);
  EXPECT_NE(s, nullptr) << name;
  EXPECT_EQ(MakeFunction(s), 0);
  SetReturnType(s, returnType);
  for (int32_t p : parameters) EXPECT_EQ(AddParameter(s, p), 0);
  // Call operands hold this id; without the entry Render would print the bare number instead of
  // #name.
  functionNames_[static_cast<uint32_t>(FunctionId(s))] = name;
  return s;
}

Compiled ExpressionFixture::Run(const std::string& source,
                                const std::function<int64_t(SourceStream*, Token&)>& compile) {
  Compiled out;
  // The generator already holds the halt word and the code of earlier snippets, so the new words
  // are found by position.
  const uint32_t start = CodeWordCount(gen_);
  const int errorsBefore = ErrorCount();
  std::fflush(diagnostics_);
  const size_t diagnosticsBefore = diagnosticsSize_;

  SourceStream* stream = OpenSourceText(source, "snippet.src");
  EXPECT_NE(stream, nullptr);
  SourceRead(stream);
  Token token;
  ReadToken(stream, token);
  out.result = compile(stream, token);
  // After compile returns, token holds the first token it did not consume, which shows where the
  // expression ended.
  out.rest = token;
  CloseSource(stream);

  out.words.assign(gen_->code.get() + start, gen_->code.get() + CodeWordCount(gen_));
  out.code = Render(out.words);
  out.errors = ErrorCount() - errorsBefore;
  std::fflush(diagnostics_);
  // An offset was saved, not a pointer, because the buffer may have been reallocated while
  // messages were written.
  out.diagnostics.assign(diagnosticsBuffer_ + diagnosticsBefore, diagnosticsSize_ - diagnosticsBefore);
  return out;
}

Compiled ExpressionFixture::Numeric(const std::string& source, int32_t paramBase) {
  return Run(source, [paramBase](SourceStream* s, Token& t) {
    return CompileNumericExpression(s, t, paramBase);
  });
}

Compiled ExpressionFixture::Constant(const std::string& source) {
  return Run(source, [](SourceStream* s, Token& t) { return EvaluateConstantExpression(s, t); });
}

Compiled ExpressionFixture::String(const std::string& source, int32_t paramBase) {
  return Run(source, [paramBase](SourceStream* s, Token& t) {
    // Nothing is passed on from this call, so Compiled::result is always 0 for string snippets, as
    // it is for handle snippets.
    CompileStringExpression(s, t, paramBase);
    return 0;
  });
}

Compiled ExpressionFixture::Handle(const std::string& source, int32_t paramBase) {
  return Run(source, [paramBase](SourceStream* s, Token& t) {
    CompileHandleExpression(s, t, paramBase);
    return 0;
  });
}

Compiled ExpressionFixture::Module(const std::string& source, int initializerMode, int32_t paramBase) {
  return Run(source, [paramBase, initializerMode](SourceStream* s, Token& t) {
    return CompileModuleExpression(s, t, paramBase, initializerMode);
  });
}

uint32_t ExpressionFixture::Ref(const std::string& text) const {
  return FindDataItem(gen_, text.data(), static_cast<uint32_t>(text.size()));
}

// Operands are shown by kind: data references as @"content", call and jump
// targets as #name, everything else as a signed number.
std::string ExpressionFixture::Render(const std::vector<uint32_t>& words) const {
  std::string out;
  auto dataText = [this](uint32_t ref) {
    const uint32_t length = DataItemLength(gen_, ref);
    const uint8_t* bytes = DataItemBytes(gen_, ref);
    // An item without bytes is shown as an empty text, whatever length was reported.
    return "@\"" + std::string(reinterpret_cast<const char*>(bytes), bytes ? length : 0) + "\"";
  };
  // Each pass handles one instruction and steps over its operands: PushImmediate 12 takes two
  // words, so i goes from 0 to 2.
  for (size_t i = 0; i < words.size();) {
    const OpcodeInfo& info = OpcodeInfoFor(words[i]);
    if (!out.empty()) out += ", ";
    out += info.name;
    for (uint32_t k = 1; k <= info.operandWords; ++k) {
      out += ' ';
      // Code that stops in the middle of an instruction shows up in the comparison instead of
      // being read past its end.
      if (i + k >= words.size()) {
        out += "<missing>";
        continue;
      }
      const uint32_t w = words[i + k];
      // Only the first operand of a ModCall is a data reference; the second is a plain count, as
      // in ModuleCall @"Get" 1.
      if (info.kind == OperandKind::DataRef || (info.kind == OperandKind::ModCall && k == 1)) {
        out += dataText(w);
      } else if (info.kind == OperandKind::Target) {
        auto it = functionNames_.find(w);
        out += it == functionNames_.end() ? std::to_string(static_cast<int32_t>(w)) : "#" + it->second;
      } else {
        // The cast brings back negative slots: the word 0xFFFFFFFC is printed as -4.
        out += std::to_string(static_cast<int32_t>(w));
      }
    }
    i += 1 + info.operandWords;
  }
  return out;
}

}  // namespace ruk::test
