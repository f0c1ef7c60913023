// The compiler's environment in the host: directories, messages to Log.txt
// and the listing as a log object. Kept apart from the machine, so rukc,
// which only compiles, links no part of it.
#include "host/host.h"

namespace ruk {
namespace {

void MessageToLog(const char* text) { LogMessage("%s", text); }

void* OpenListing(const char* name) {
  uintptr_t log = LogCreate(name, 1);
  return (log & 1) ? nullptr : reinterpret_cast<void*>(log);
}

void WriteListing(void* listing, const char* bytes, size_t length) {
  LogWriteBytes(static_cast<LogObject*>(listing), bytes, length);
}

bool CloseListing(void* listing) { return LogClose(static_cast<LogObject*>(listing)); }

}  // namespace

CompilerEnvironment HostCompilerEnvironment(bool messagesToLog) {
  CompilerEnvironment environment;
  environment.currentDir = GetCurDir();
  environment.plugInDir = GetPlugInDir();
  environment.message = messagesToLog ? &MessageToLog : nullptr;
  environment.openListing = &OpenListing;
  environment.writeListing = &WriteListing;
  environment.closeListing = &CloseListing;
  return environment;
}

}  // namespace ruk
