// The host services table handed to every plug-in's SetUp.
#include <cstring>

#include "host/host.h"
#include "vm/low_memory.h"
#include "vm/vm.h"

namespace ruk {
namespace {

// Native text is bytes here, so the conversions copy: the text and a zero
// must fit into `size` units, otherwise the buffer holds the empty text and
// the result is 0. A length of -1 means "up to the terminating zero".
int32_t CopyText(char* buffer, int32_t size, const char* text, int32_t length) {
  if (!buffer || size <= 0) return 0;
  buffer[0] = '\0';
  if (!text) return 0;
  size_t n = length < 0 ? std::strlen(text) : static_cast<size_t>(length);
  if (n + 1 > static_cast<size_t>(size)) return 0;
  std::memmove(buffer, text, n);
  buffer[n] = '\0';
  return static_cast<int32_t>(n);
}

int32_t WideToMultiByte(char* buffer, int32_t size, const RukNativeChar* text, int32_t length) {
  return CopyText(buffer, size, text, length);
}

int32_t MultiByteToWide(RukNativeChar* buffer, int32_t size, const char* bytes, int32_t count) {
  return CopyText(buffer, size, bytes, count);
}

// A new zero-terminated copy from MemAlloc; null for an empty text.
char* NewCopy(const char* text, int32_t length) {
  if (!text) return nullptr;
  size_t n = length < 0 ? std::strlen(text) : static_cast<size_t>(length);
  if (n == 0) return nullptr;
  char* block = static_cast<char*>(LowAlloc(n + 1));
  if (!block) return nullptr;
  std::memcpy(block, text, n);
  block[n] = '\0';
  return block;
}

char* WideToNewMultiByte(const RukNativeChar* text, int32_t length) { return NewCopy(text, length); }
RukNativeChar* MultiByteToNewWide(const char* text, int32_t length) { return NewCopy(text, length); }

void* GetInstance() { return ProgramInstance(); }

const RukHostServices kServices = {
    StrCreate,          // 0
    StrDelete,          // 1
    StrAppend,          // 2
    StrAppendStr,       // 3
    StrSet,             // 4
    StrCopy,            // 5
    StrLength,          // 6
    StrBuffer,          // 7
    RaiseEvent,         // 8
    WideToMultiByte,    // 9
    MultiByteToWide,    // 10
    MemAlloc,           // 11
    MemFree,            // 12
    SetCurDir,          // 13
    GetCurDir,          // 14
    GetPlugInDir,       // 15
    WideToNewMultiByte, // 16
    MultiByteToNewWide, // 17
    GetInstance,        // 18
    StrView,            // 19
    StrCreateFrom,      // 20
    StrCreateCopy,      // 21
};

}  // namespace

void* MemAlloc(uint32_t size) { return LowAlloc(size); }
void MemFree(void* block) { LowFree(block); }

const RukHostServices* HostServicesTable() { return &kServices; }

}  // namespace ruk
