// rukrun: runs a compiled RUK file or compiles and runs a project.
#include <cstdio>
#include <cstring>
#include <string>

#include "host/host.h"

namespace {

const char kUsage[] =
    "usage: rukrun FILE\n"
    "  FILE.RUK  load and run a compiled program\n"
    "  FILE.IN   compile the project's sources and run the result\n"
    "The arguments are joined by single spaces into one file name. The file's\n"
    "directory becomes the current directory; diagnostics go to Log.txt there.\n"
    "Exit codes: 0 ran, 1 unhandled event or no file, 2 project not found,\n"
    "254 out of memory, 253 file not found, 252 not a RUK file, 25 system error.\n";

// Stands for the program's instance; plug-ins only hand it back to the host.
int gInstance;

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("rukrun %s\n", RUK_VERSION);
    return 0;
  }
  std::string commandLine;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) commandLine += ' ';
    commandLine += argv[i];
  }
  return ruk::RunFlow(&gInstance, commandLine.c_str());
}
