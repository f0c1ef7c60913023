// Plays the outside dialog library "gsgetfile.so" for rukrun's open dialog:
// chooses the file named by RUK_TEST_CHOSEN (cancels when it is unset) and
// writes what it was handed to RUK_TEST_RECORD.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/choose_file.h"

extern "C" __attribute__((visibility("default"))) int gsGetOpenFileName(ruk::RukOpenFileName* record) {
  if (const char* out = std::getenv("RUK_TEST_RECORD")) {
    if (FILE* f = std::fopen(out, "w")) {
      std::fprintf(f, "size %u flags 0x%X max %u index %u empty %d owner %d\n", record->structSize, record->flags,
                   record->maxFile, record->filterIndex, record->file[0] == '\0', record->owner == nullptr);
      for (const char* p = record->filter; *p != '\0'; p += std::strlen(p) + 1) std::fprintf(f, "[%s]", p);
      std::fclose(f);
    }
  }
  const char* chosen = std::getenv("RUK_TEST_CHOSEN");
  if (chosen == nullptr) return 0;
  std::snprintf(record->file, record->maxFile, "%s", chosen);
  return 1;
}
