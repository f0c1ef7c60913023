// Recording stand-ins for the two outside calls of the code generator: the
// listing's log object and the machine's in-memory loader. They are weak, so
// they only take the place of the real ones inside this test binary.
#include <cstdarg>
#include <cstdio>
#include <string>

#include "front_fixture.h"
#include "host/host.h"
#include "vm/vm.h"

namespace ruk {

struct LogObject {
  std::string text;
  uint32_t lines = 0;
};

__attribute__((weak)) uintptr_t LogCreate(const char*, int) {
  return reinterpret_cast<uintptr_t>(new LogObject);
}

__attribute__((weak)) void LogPrintV(LogObject* log, const char* format, va_list args) {
  char buffer[4096];
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(buffer, sizeof buffer, format, copy);
  va_end(copy);
  if (n < 0) return;
  std::string piece(buffer, std::min<size_t>(static_cast<size_t>(n), sizeof buffer - 1));
  for (const char* f = format; *f; ++f) log->lines += *f == '\n';  // newlines of the format
  log->text += piece;
}

__attribute__((weak)) void LogPrint(LogObject* log, const char* format, ...) {
  va_list args;
  va_start(args, format);
  LogPrintV(log, format, args);
  va_end(args);
}

__attribute__((weak)) void LogWriteBytes(LogObject* log, const char* bytes, size_t count) {
  log->text.append(bytes, count);
}

__attribute__((weak)) bool LogClose(LogObject* log) {
  delete log;
  return true;
}

__attribute__((weak)) uint32_t LogLineCount(const LogObject* log) { return log->lines; }

__attribute__((weak)) int LoadProgramFromMemory(const uint32_t* code, uint32_t codeWords,
                                                const uint8_t* data, uint32_t dataBytes) {
  auto& h = test::LastHandOff();
  ++h.calls;
  h.code.assign(code, code + codeWords);
  h.data.assign(data, data + dataBytes);
  return 0;
}

namespace test {
MachineHandOff& LastHandOff() {
  static MachineHandOff h;
  return h;
}
std::string ListingText(LogObject* log) { return log->text; }
}  // namespace test

}  // namespace ruk
