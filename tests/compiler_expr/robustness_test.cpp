// Every expression compiler fed with random runs of expression tokens: each
// must finish, leave a token behind, report faulty input as errors and never
// touch memory it does not own (run under the sanitizers in their build).
#include <random>
#include <string>
#include <vector>

#include "tests/compiler_expr/expression_fixture.h"

namespace ruk::test {
namespace {

using RobustnessTest = ExpressionFixture;

const std::vector<std::string> kPieces = {
    "1", "0", "0x7FFFFFFF", "4294967295", "2147483648", "-", "+", "*", "/", "%", "<<", ">>", "&", "|",
    "^", "~", "!", "&&", "||", "==", "!=", "<", ">", "<=", ">=", "(", ")", "[", "]", ",", ".", ";",
    "{", "}", "=", "g", "u", "b", "s", "m", "h", "N", "T", "a", "c", "pm", "ph", "loc", "flag", "ls",
    "lh", "zz", "int", "add", "f", "three", "mixed", "str", "slen", "voidf", "hf", "hfun", "mf",
    "m.Get", "m.Name", "m.Open", "m.Nope", "pm.Get", "\"lit\"", "''", "\"a\\tb\"", "hNull",
    "LoadModule", "true", "false", "__LINE__", "Debug", "$", "#c\n", "/*x*/", "\n",
};

std::string RandomSnippet(std::mt19937& random) {
  std::uniform_int_distribution<size_t> length(0, 24);
  std::uniform_int_distribution<size_t> pick(0, kPieces.size() - 1);
  std::string snippet;
  for (size_t n = length(random); n > 0; --n) {
    snippet += kPieces[pick(random)];
    snippet += random() % 3 ? " " : "";
  }
  return snippet;
}

TEST_F(RobustnessTest, RandomTokenRunsFinishInEveryCompiler) {
  std::mt19937 random(20261216);
  for (int i = 0; i < 10000; ++i) {
    const std::string snippet = RandomSnippet(random);
    SCOPED_TRACE(snippet);
    Numeric(snippet);
    Constant(snippet);
    String(snippet);
    Handle(snippet);
    Module(snippet, kModuleOrdinary);
    Module(snippet, kModuleInitializer);
    ASSERT_LT(CodeWordCount(gen_), kCodeCapacityWords / 2);
  }
}

// Long runs of openers and operators, where recursion would grow.
TEST_F(RobustnessTest, LongRunsOfOpenersFinish) {
  for (const char* piece : {"(", "-", "!", "add(", "m.Get(", "f(1,", "1+(", "three(1,2,"}) {
    std::string snippet;
    for (int i = 0; i < 5000; ++i) snippet += piece;
    SCOPED_TRACE(piece);
    EXPECT_GE(Numeric(snippet).errors, 1);
    EXPECT_GE(Constant(snippet).errors, 1);
    String(snippet);
    Handle(snippet);
    Module(snippet, kModuleOrdinary);
  }
}

}  // namespace
}  // namespace ruk::test
