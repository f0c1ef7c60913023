#include "bench/programs.h"

#include "bench/program_writer.h"

namespace ruk::bench {

// int fib( int n ) {
//     if( n < 2 ) {
//         return n;
//     }
//     return fib( n - 1 ) + fib( n - 2 );
// }
// int StartUp() {
//     Debug( fib( 32 ) );
// }
std::string FibProgram(int n) {
  CompilerStyleWriter w;
  // One int parameter and no locals: a frame, the parameter at BP - 3.
  w.Label("fib").Op(OpPushBp);
  w.Op(OpMemToStackBp, {Word(-3)}).Op(OpPushImmediate, {2}).Op(OpLess);
  w.OpTo(OpBranchFalse, "fib.endif").LineEnd();                             // if( n < 2 ) {
  w.Op(OpMemToStackBp, {Word(-3)}).Op(OpPopTemp).Op(OpPopBp).Op(OpReturn);  // return n;
  w.LineEnd();
  w.LineEnd();  // }
  w.Label("fib.endif");
  w.Op(OpMemToStackBp, {Word(-3)}).Op(OpPushImmediate, {1}).Op(OpSub);
  w.Call("fib").Op(OpSubStackToSp, {1}).Op(OpPushTemp);
  w.Op(OpMemToStackBp, {Word(-3)}).Op(OpPushImmediate, {2}).Op(OpSub);
  w.Call("fib").Op(OpSubStackToSp, {1}).Op(OpPushTemp);
  w.Op(OpAdd).Op(OpPopTemp).Op(OpPopBp).Op(OpReturn);  // return fib( n - 1 ) + fib( n - 2 );
  w.LineEnd();
  w.LineEnd();  // }

  w.Label("StartUp");
  w.Op(OpPushImmediate, {Word(n)}).Call("fib").Op(OpSubStackToSp, {1}).Op(OpPushTemp);
  w.LineEnd().Op(OpDebugNumber);  // Debug( fib( 32 ) );
  w.Op(OpReturn).LineEnd();       // }
  return w.Finish();
}

// int StartUp() {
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
  constexpr uint32_t i = 0, j = 1, s = 2;  // local words at BP + 0, 1, 2
  CompilerStyleWriter w;
  w.Label("StartUp").Op(OpPushBp).Op(OpAddStackToSp, {3});
  w.Op(OpPushImmediate, {0}).Op(OpStackBpToMem, {s}).LineEnd();  // s = 0;

  // for: first; cond: condition, BranchTrue body; brk: Jump exit;
  // step: third, Jump cond; body: ..., Jump step; exit.
  w.Op(OpPushImmediate, {0}).Op(OpStackBpToMem, {i});
  w.Label("outer.cond").Op(OpMemToStackBp, {i}).Op(OpPushImmediate, {Word(n)}).Op(OpLess);
  w.OpTo(OpBranchTrue, "outer.body");
  w.OpTo(OpJump, "outer.exit");
  w.Label("outer.step").Op(OpMemToStackBp, {i}).Op(OpPushImmediate, {1}).Op(OpAdd).Op(OpStackBpToMem, {i});
  w.OpTo(OpJump, "outer.cond");
  w.Label("outer.body").LineEnd();  // for( i = 0; i < 3000; i = i + 1 ) {

  w.Op(OpPushImmediate, {0}).Op(OpStackBpToMem, {j});
  w.Label("inner.cond").Op(OpMemToStackBp, {j}).Op(OpPushImmediate, {Word(n)}).Op(OpLess);
  w.OpTo(OpBranchTrue, "inner.body");
  w.OpTo(OpJump, "inner.exit");
  w.Label("inner.step").Op(OpMemToStackBp, {j}).Op(OpPushImmediate, {1}).Op(OpAdd).Op(OpStackBpToMem, {j});
  w.OpTo(OpJump, "inner.cond");
  w.Label("inner.body").LineEnd();  // for( j = 0; j < 3000; j = j + 1 ) {

  w.Op(OpMemToStackBp, {s}).Op(OpMemToStackBp, {i}).Op(OpMemToStackBp, {j}).Op(OpIMul);
  w.Op(OpPushImmediate, {7}).Op(OpIMod).Op(OpAdd).Op(OpStackBpToMem, {s});
  w.LineEnd();  // s = s + ( i * j ) % 7;
  w.LineEnd();  // } of the inner body: no code since the last mark
  w.OpTo(OpJump, "inner.step").Label("inner.exit");
  w.LineEnd();  // } of the outer body
  w.OpTo(OpJump, "outer.step").Label("outer.exit");

  w.Op(OpMemToStackBp, {s}).LineEnd().Op(OpDebugNumber);  // Debug( s );
  w.Op(OpSubStackToSp, {3}).Op(OpPopBp).Op(OpReturn).LineEnd();  // }
  return w.Finish();
}

// int StartUp() {
// }
std::string EmptyProgram() {
  CompilerStyleWriter w;
  w.Label("StartUp").Op(OpReturn).LineEnd();
  return w.Finish();
}

// int StartUp() {
//     DebugStr( "Hello from RUK!\n" );
//     Debug( 42 );
// }
std::string HelloProgram() {
  CompilerStyleWriter w;
  uint32_t greeting = w.Data("Hello from RUK!\n");
  w.Label("StartUp");
  w.Op(OpCreateString).Op(OpCopyConstString, {greeting}).LineEnd();
  w.Op(OpDebugString).Op(OpDeleteString);
  w.Op(OpPushImmediate, {42}).LineEnd().Op(OpDebugNumber);
  w.Op(OpReturn).LineEnd();
  return w.Finish();
}

}  // namespace ruk::bench
