// rukrun: runs a compiled RUK file or compiles and runs a project.
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host/host.h"

namespace {

const char kUsage[] =
    "usage: rukrun [--show-log] FILE\n"
    "  FILE.RUK  load and run a compiled program\n"
    "  FILE.IN   compile the project's sources and run the result\n"
    "The arguments are joined by single spaces into one file name. The file's\n"
    "directory becomes the current directory; the program's output and\n"
    "run-time messages go to Log.txt there, explanations to stderr.\n"
    "\n"
    "  --show-log  also copy everything written to Log.txt to stdout as it is\n"
    "              written (the same as setting RUK_SHOW_LOG=1)\n"
    "\n"
    "Messages on stderr are in English, or in Japanese when LC_ALL,\n"
    "LC_MESSAGES or LANG begins with \"ja\".\n"
    "\n"
    "Exit codes:\n"
    "    0  the program ran to its end\n"
    "    1  the program ended on an event without handler, or no file was given\n"
    "    2  the project file cannot be opened\n"
    "    3  the project has compile errors; nothing ran\n"
    "    4  the machine stopped the program (stack overflow, bad memory\n"
    "       index, invalid instruction or another failed check)\n"
    "  253  (-3) the compiled file cannot be opened\n"
    "  252  (-4) the file is not a compiled RUK file\n"
    "  254  (-2) not enough memory to load the compiled file\n"
    "   25  (-999) any other failure to load the compiled file\n";

// Stands for the program's instance; plug-ins only hand it back to the host.
int gInstance;

bool ShowLogRequestedByEnvironment() {
  const char* value = std::getenv("RUK_SHOW_LOG");
  return value && *value && std::strcmp(value, "0") != 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A fixed threshold for blocks the C library maps on their own: by
  // default it rises to the size of the largest such block freed, and
  // after the compiler frees its work areas the program image (a quarter
  // MiB, little of it used) would come from the heap, cleared page by page
  // at a page fault each, instead of as fresh zero pages.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("rukrun %s\n", RUK_VERSION);
    return 0;
  }
  int first = 1;
  bool showLog = ShowLogRequestedByEnvironment();
  if (argc > 2 && std::strcmp(argv[1], "--show-log") == 0) {
    showLog = true;
    first = 2;
  }
  if (showLog) ruk::SetRunLogCopy(stdout);
  std::string commandLine;
  for (int i = first; i < argc; ++i) {
    if (i > first) commandLine += ' ';
    commandLine += argv[i];
  }
  return ruk::RunFlow(&gInstance, commandLine.c_str());
}
