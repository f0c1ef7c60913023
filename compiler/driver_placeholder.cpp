// Stand-in until the compiler lands: a project cannot be compiled yet.
#include <cstdio>

#include "compiler/compiler.h"
#include "host/host.h"

namespace ruk {

int CompileProject(const char* projectPath) {
  std::FILE* f = std::fopen(projectPath, "rb");
  if (!f) return 1;
  std::fclose(f);
  std::fprintf(stderr, "rukrun: cannot compile '%s': this build has no compiler yet\n", projectPath);
  return 0;
}

}  // namespace ruk
