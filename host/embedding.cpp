// Where the host joins the two layers below it: the machine gets the host's
// log, plug-in directory and services table, and a program compiled in this
// process goes into the machine.
#include <string>
#include <utility>

#include "host/host.h"
#include "vm/vm.h"

namespace ruk {
namespace {

void LogToRun(const char* bytes, size_t length) { LogMessageBytes(bytes, length); }
const char* PlugInDirectory() { return GetPlugInDir(); }

// The program the machine runs when it was compiled in this process; its
// line table names the source of a code address in runtime diagnostics.
CompiledProgram& RunningProgram() {
  static CompiledProgram program;
  return program;
}

std::string LocateInRunningProgram(uint32_t pc) { return LocateSourceIn(RunningProgram(), pc); }

}  // namespace

void ConnectMachine() {
  MachineConfig config;
  config.log = &LogToRun;
  config.plugInDir = &PlugInDirectory;
  config.services = HostServicesTable();
  config.locator = MachineConfiguration().locator;
  ConfigureMachine(config);
}

bool CompileProject(const char* projectPath, const char* displayPath, ProjectOutcome* outcome) {
  ProjectOptions options;
  options.displayPath = displayPath;
  options.environment = HostCompilerEnvironment(true);
  ProjectOutcome result;
  int opened = CompileProjectWith(projectPath, options, &result);
  if (result.delivered) {
    CompiledProgram& program = RunningProgram();
    program = std::move(result.program);
    int loaded = LoadProgramFromMemory(program.code.data(), static_cast<uint32_t>(program.code.size()),
                                       program.data.data(), static_cast<uint32_t>(program.data.size()));
    if (loaded == 0) {
      SetSourceLocator(&LocateInRunningProgram);
    } else {
      result.delivered = false;
      LogMessage("ERROR: not enough memory.\n");
    }
  }
  if (outcome) *outcome = std::move(result);
  return opened == 0;
}

}  // namespace ruk
