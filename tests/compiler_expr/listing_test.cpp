// The listing text expressions write: token texts and separators exactly,
// and string literals quoted and escaped.
#include <ostream>
#include <string>

#include "host/host.h"
#include "tests/compiler_expr/expression_fixture.h"
#include "tests/support/run_rukrun.h"

namespace ruk::test {
namespace {

enum class Kind { Numeric, Constant, String, Handle, Module, ModuleInitializer };

struct ListingCase {
  Kind kind;
  const char* source;
  const char* listing;
};

// Cases are shown by their source text, so test names stay the same from run to run.
void PrintTo(const ListingCase& c, std::ostream* os) { *os << c.source; }

class ListingTest : public ExpressionFixture, public ::testing::WithParamInterface<ListingCase> {
 protected:
  // Compiles `source` with the listing written to a file and gives its text.
  std::string Listed(Kind kind, const std::string& source) {
    TempDir dir;
    SetCurDir("/");
    const std::string path = dir.path() + "/listing.log";
    const uintptr_t log = LogCreate(path.c_str() + 1, 1);  // relative to "/"
    EXPECT_EQ(log & 1, 0u);
    if (log & 1) return "";
    SetListing({reinterpret_cast<void*>(log), [](void* target, const char* bytes, size_t length) {
                  LogWriteBytes(static_cast<LogObject*>(target), bytes, length);
                }});
    switch (kind) {
      case Kind::Numeric: Numeric(source); break;
      case Kind::Constant: Constant(source); break;
      case Kind::String: String(source); break;
      case Kind::Handle: Handle(source); break;
      case Kind::Module: Module(source, kModuleOrdinary); break;
      case Kind::ModuleInitializer: Module(source, kModuleInitializer); break;
    }
    SetListing({});
    LogClose(reinterpret_cast<LogObject*>(log));
    return ReadFile(path);
  }
};

TEST_P(ListingTest, WritesTheNormalisedText) {
  const ListingCase& c = GetParam();
  EXPECT_EQ(Listed(c.kind, c.source), c.listing) << c.source;
}

constexpr Kind N = Kind::Numeric;
constexpr Kind C = Kind::Constant;
constexpr Kind S = Kind::String;
constexpr Kind H = Kind::Handle;
constexpr Kind M = Kind::Module;
constexpr Kind I = Kind::ModuleInitializer;

const ListingCase kListingCases[] = {
    {N, "1+2*3", "1 + 2 * 3 "},
    {N, "-g", "- g "},
    {N, "!(a<=c)", "! ( a <= c ) "},
    {N, "[1]", "( 1 ) "},
    {N, "0X1f", "0x1f "},
    {N, "true||__LINE__", "true || __LINE__ "},
    {N, "add(1,2)", "add( 1 , 2 ) "},
    {N, "three(1)", "three( 1 ) "},
    {N, "m.Get(5)", "m.Get( 5 ) "},
    {N, "f(g,\"x\")", "f( g , \"x\" ) "},
    {N, "%", "ERROR: ２項演算子の前に数値が無い\n% "},
    {C, "N*2", "N * 2 "},
    {C, "(1<<4)", "( 1 << 4 ) "},
    {C, "5/0", "5 / 0 ERROR: 0 除算\n"},
    // A variable in a string expression is written without a blank.
    {S, "\"a\" s \"b\"", "\"a\" s\"b\" "},
    {S, "'it''s'", "\"it\" \"s\" "},
    {S, "str()ls", "str( ) ls"},
    {S, "m.Name()", "m.Name( ) "},
    {S, "\"\\t\\\\\\x01\"", "\"\\t\\\\\\x1\" "},
    {S, "\"\\a\\b\\n\\r\\x1F\\x7f\"", "\"\\a\\b\\n\\r\\x1F\x7f\" "},
    {S, "''", "\"\" "},
    {S, "\"\\\"\"", "\"\"\" "},  // a quote is not escaped
    {S, "\"あ\\n\"", "\"あ\\n\" "},  // UTF-8 source
    {H, "hNull", "hNull"},
    {H, "h", "h"},
    {H, "hf()", "hf( ) "},
    {H, "m.Open(\"x\")", "m.Open( \"x\" ) "},
    {M, "LoadModule(\"Win\")", "LoadModule( \"Win\" ) "},
    {M, "m", "m "},
    {I, "LoadModule('Win')", "LoadModule( \"Win\" ) "},
};

INSTANTIATE_TEST_SUITE_P(Expressions, ListingTest, ::testing::ValuesIn(kListingCases));

// A file that is not UTF-8 is read with the Shift-JIS rule: the byte after
// a lead byte is written unchanged even when it is a backslash, and a lead
// byte that ends the literal is written in hexadecimal.
TEST_F(ListingTest, ShiftJisLiteralsKeepTrailBytes) {
  EXPECT_EQ(Listed(Kind::String, "\"\x83\x5C\" #\x83"), "\"\x83\x5C\" ");
  EXPECT_EQ(Listed(Kind::String, "\"a\\x83\" #\x83\x5C"), "\"a\\x83\" ");
  EXPECT_EQ(Listed(Kind::String, "\"\x82\xA0\\t\" #\x83"), "\"\x82\xA0\\t\" ");
}

}  // namespace
}  // namespace ruk::test
