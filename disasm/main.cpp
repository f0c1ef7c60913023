/*
 * Runs the disassembler on the command line and returns its exit code.
 */
#include <cstdio>

#include "disasm/disasm.h"

int main(int argc, char** argv) {
  return ruk::disasm::RunDisassembler(argc, argv, stdout, stderr);
}
