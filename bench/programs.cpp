#include "bench/programs.h"

#include "bench/program_writer.h"

// Each program below interleaves the listing writes and the emitted words in
// the order the compiler makes them: a variable or number is written before
// its load is emitted, a binary operator's text before its right operand, a
// statement's ";\n" after its code. The sources are in bench/ruk/ and
// examples/hello/; a test checks the output against the real compiler.

namespace ruk::bench {

namespace {

// A number or variable term: written, then loaded.
void Number(CompilerStyleWriter& w, int32_t value) {
  w.Write(std::to_string(value)).Write(" ").Op(OpPushImmediate, {Word(value)});
}
void Local(CompilerStyleWriter& w, const char* name, int32_t offset) {
  w.Write(name).Write(" ").Op(OpMemToStackBp, {Word(offset)});
}
// A call of a script function with one int argument given by `argument`,
// used as a value.
template <typename Argument>
void CallValue(CompilerStyleWriter& w, const char* function, Argument argument) {
  w.Write(function).Write("( ");
  argument();
  w.Call(function).Op(OpSubStackToSp, {1});
  w.Write(") ").Op(OpPushTemp);
}

}  // namespace

// function int fib( int n ) {
//     if( n < 2 ) {
//         return n;
//     }
//     return fib( n - 1 ) + fib( n - 2 );
// }
// function int StartUp() {
//     Debug( fib( 32 ) );
// }
std::string FibProgram(int n) {
  CompilerStyleWriter w;
  constexpr int32_t kN = -3;  // one int parameter: BP - 3
  w.Write("private function int fib( int n ) {\n");
  w.Label("fib").Op(OpPushBp);
  w.Write("    ").Write("if( ");
  Local(w, "n", kN);
  w.Write("< ");
  Number(w, 2);
  w.Op(OpLess).Write(") ").OpTo(OpBranchFalse, "fib.endif").Write("{\n");
  w.Write("        ").Write("return ");
  Local(w, "n", kN);
  w.Op(OpPopTemp).Op(OpPopBp).Op(OpReturn).Write(";\n");
  w.Write("    ").Write("}\n");
  w.Label("fib.endif");
  w.Write("    ").Write("return ");
  CallValue(w, "fib", [&] {
    Local(w, "n", kN);
    w.Write("- ");
    Number(w, 1);
    w.Op(OpSub);
  });
  w.Write("+ ");
  CallValue(w, "fib", [&] {
    Local(w, "n", kN);
    w.Write("- ");
    Number(w, 2);
    w.Op(OpSub);
  });
  w.Op(OpAdd).Op(OpPopTemp).Op(OpPopBp).Op(OpReturn).Write(";\n");
  w.Write("}\n");

  w.Write("private function int StartUp( ) {\n").Label("StartUp");
  w.Write("    ").Write("Debug( ");
  CallValue(w, "fib", [&] { Number(w, n); });
  w.Write(");\n").Op(OpDebugNumber);
  w.Op(OpReturn).Write("}\n");
  return w.Finish();
}

// function int StartUp() {
//     int i, j, s;
//     s = 0;
//     for( i = 0; i < 3000; i = i + 1 ) {
//         for( j = 0; j < 3000; j = j + 1 ) {
//             s = s + ( i * j ) % 7;
//         }
//     }
//     Debug( s );
// }
std::string LoopProgram(int n) {
  constexpr int32_t i = 0, j = 1, s = 2;  // local words at BP + 0, 1, 2
  CompilerStyleWriter w;
  w.Write("private function int StartUp( ) {\n").Label("StartUp");
  w.Write("    ").Write("int ").Write("i ").Write(", ").Write("j ").Write(", ").Write("s ").Write(";\n");
  w.Op(OpPushBp).Op(OpAddStackToSp, {3});
  w.Write("    ").Write("s").Write(" = ");
  Number(w, 0);
  w.Op(OpStackBpToMem, {Word(s)}).Write(";\n");

  // for( first; condition; third ) { body }: first; cond: condition,
  // BranchTrue body; brk: Jump exit; step: third, Jump cond; body: ...,
  // Jump step; exit.
  auto loop = [&](const std::string& indent, const char* var, int32_t at, const std::string& tag, auto body) {
    w.Write(indent).Write("for").Write("( ");
    w.Write(var).Write(" = ");
    Number(w, 0);
    w.Op(OpStackBpToMem, {Word(at)}).Write("; ");
    w.Label(tag + ".cond");
    Local(w, var, at);
    w.Write("< ");
    Number(w, n);
    w.Op(OpLess).Write("; ");
    w.OpTo(OpBranchTrue, tag + ".body").OpTo(OpJump, tag + ".exit");
    w.Label(tag + ".step").Write(var).Write(" = ");
    Local(w, var, at);
    w.Write("+ ");
    Number(w, 1);
    w.Op(OpAdd).Op(OpStackBpToMem, {Word(at)}).Write(") ");
    w.OpTo(OpJump, tag + ".cond").Label(tag + ".body").Write("{\n");
    body();
    w.Write(indent).Write("}\n");
    w.OpTo(OpJump, tag + ".step").Label(tag + ".exit");
  };
  loop("    ", "i", i, "outer", [&] {
    loop("        ", "j", j, "inner", [&] {
      w.Write("            ").Write("s").Write(" = ");
      Local(w, "s", s);
      w.Write("+ ").Write("( ");
      Local(w, "i", i);
      w.Write("* ");
      Local(w, "j", j);
      w.Op(OpIMul).Write(") ").Write("% ");
      Number(w, 7);
      w.Op(OpIMod).Op(OpAdd).Op(OpStackBpToMem, {Word(s)}).Write(";\n");
    });
  });
  w.Write("    ").Write("Debug( ");
  Local(w, "s", s);
  w.Write(");\n").Op(OpDebugNumber);
  w.Op(OpSubStackToSp, {3}).Op(OpPopBp).Op(OpReturn).Write("}\n");
  return w.Finish();
}

// function int StartUp() {
// }
std::string EmptyProgram() {
  CompilerStyleWriter w;
  w.Write("private function int StartUp( ) {\n").Label("StartUp");
  w.Op(OpReturn).Write("}\n");
  return w.Finish();
}

// function int StartUp() {
//     DebugStr( "Hello from RUK!\n" );
//     Debug( 42 );
// }
std::string HelloProgram() {
  CompilerStyleWriter w;
  uint32_t greeting = w.Data("Hello from RUK!\n");
  w.Write("private function int StartUp( ) {\n").Label("StartUp");
  w.Write("    ").Write("DebugStr( ").Op(OpCreateString);
  w.Op(OpCopyConstString, {greeting}).Write("\"Hello from RUK!\\n\"").Write(" ");
  w.Write(");\n").Op(OpDebugString).Op(OpDeleteString);
  w.Write("    ").Write("Debug( ");
  Number(w, 42);
  w.Write(");\n").Op(OpDebugNumber);
  w.Op(OpReturn).Write("}\n");
  return w.Finish();
}

}  // namespace ruk::bench
