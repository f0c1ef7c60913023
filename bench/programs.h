// Compiled benchmark and example programs, each written instruction by
// instruction as the compiler produces it from the script in its comment.
#pragma once

#include <string>

namespace ruk::bench {

std::string FibProgram(int n);   // recursive fib(n), logged with Debug
std::string LoopProgram(int n);  // sum of (i * j) % 7 for i, j below n, logged
std::string EmptyProgram();      // int StartUp() { }
std::string HelloProgram();      // a greeting with DebugStr and a number with Debug

}  // namespace ruk::bench
