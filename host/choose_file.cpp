// The open dialog of rukrun started without a file. rukrun never links the
// toolkit: the dialog lives in "ruk-open-dialog.so" beside the executable
// and is loaded here, only when it is needed, so a machine without a
// display or without GTK still runs programs given on the command line.
#include "host/choose_file.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace ruk {
namespace {

constexpr uint32_t kNameBuffer = 260;
constexpr uint32_t kDialogFlags = 0x81804;
// One filter entry; the patterns match without regard to case.
constexpr char kFilter[] = "RUK Executable\0*.RUK;*.IN\0";  // the literal adds the final zero

using OutsideDialog = int (*)(RukOpenFileName*);
using ToolkitDialog = int (*)(const char* filters, size_t length, char* buffer, uint32_t size);

enum class Outcome { Chosen, Cancelled, Unavailable };

// The optional outside library, looked up by name at each dialog.
Outcome AskOutsideLibrary(void* instance, std::string* chosen) {
  void* library = dlopen("gsgetfile.so", RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return Outcome::Unavailable;
  auto dialog = reinterpret_cast<OutsideDialog>(dlsym(library, "gsGetOpenFileName"));
  if (dialog == nullptr) {
    dlclose(library);
    return Outcome::Unavailable;
  }
  char name[kNameBuffer] = "";
  RukOpenFileName record{};
  record.structSize = sizeof record;
  record.instance = instance;
  record.filter = kFilter;
  record.file = name;
  record.maxFile = kNameBuffer;
  record.flags = kDialogFlags;
  const int result = dialog(&record);
  dlclose(library);
  name[kNameBuffer - 1] = '\0';
  if (result == 0 || name[0] == '\0') return Outcome::Cancelled;
  *chosen = name;
  return Outcome::Chosen;
}

std::string ExecutableDirectory() {
  char path[4096];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return "";
  std::string text(path, static_cast<size_t>(n));
  return text.substr(0, text.rfind('/') + 1);
}

Outcome AskToolkit(std::string* chosen) {
  const std::string file = ExecutableDirectory() + "ruk-open-dialog.so";
  void* library = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (library == nullptr) return Outcome::Unavailable;
  auto dialog = reinterpret_cast<ToolkitDialog>(dlsym(library, "RukChooseOpenFile"));
  if (dialog == nullptr) return Outcome::Unavailable;
  char name[kNameBuffer] = "";
  const int result = dialog(kFilter, sizeof kFilter, name, kNameBuffer);
  if (result < 0) return Outcome::Unavailable;
  if (result == 0 || name[0] == '\0') return Outcome::Cancelled;
  *chosen = name;
  return Outcome::Chosen;
}

// Without any dialog: a question on the terminal, if there is one.
bool AskTerminal(std::string* chosen) {
  if (!isatty(STDIN_FILENO)) {
    std::fprintf(stderr,
                 "rukrun: no file given and no dialog can be shown; usage: rukrun FILE.RUK | PROJECT.IN "
                 "(rukrun --help)\n");
    return false;
  }
  std::fprintf(stderr, "rukrun: file to run (.RUK or .IN; empty to cancel): ");
  std::fflush(stderr);
  char line[kNameBuffer + 2];
  if (std::fgets(line, sizeof line, stdin) == nullptr) return false;
  std::string name(line);
  while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
  if (name.empty() || name.size() >= kNameBuffer) return false;
  *chosen = name;
  return true;
}

}  // namespace

bool ChooseFile(void* instance, std::string* chosen) {
  for (auto ask : {AskOutsideLibrary, +[](void*, std::string* c) { return AskToolkit(c); }}) {
    switch (ask(instance, chosen)) {
      case Outcome::Chosen:
        return true;
      case Outcome::Cancelled:
        return false;
      case Outcome::Unavailable:
        break;
    }
  }
  return AskTerminal(chosen);
}

}  // namespace ruk
