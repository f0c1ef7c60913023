// A second process for the plug-in tests: loads a plug-in with the fake
// host and does one thing, reporting through its exit code.
//
//   plugin_io_probe mutex NAME          exit 0: Mutex gave 0; 1: a handle
//   plugin_io_probe write-and-exit PATH TEXT
//       Create(PATH), Puts(TEXT) and exit without Close or unloading:
//       the plug-in must write the text out when the process ends.
// Exit 2: usage or loading failed.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "io_host.h"

using ruk::test::IoHost;
using ruk::test::LoadedPlugin;

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  IoHost& host = IoHost::Get();
  const std::string command = argv[1];
  if (command == "mutex") {
    LoadedPlugin system("System");
    if (!system.Loaded()) return 2;
    return system.Call("Mutex", {host.NewString(argv[2])}) == 0 ? 0 : 1;
  }
  if (command == "write-and-exit" && argc >= 4) {
    // Deliberately never unloaded: the end of the process must flush.
    auto* file = new LoadedPlugin("File");
    if (!file->Loaded()) return 2;
    const RukWord stream = file->Call("Create", {host.NewString(argv[2])});
    if (stream == 0) return 2;
    file->Call("Puts", {stream, host.NewString(argv[3])});
    std::exit(0);
  }
  return 2;
}
