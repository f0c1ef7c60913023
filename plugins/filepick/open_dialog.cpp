// rukrun's open dialog, in a library of its own that rukrun loads only when
// it is started without a file, so rukrun itself never links the toolkit.
#include <cstdint>
#include <cstring>
#include <string>

#include "file_chooser.h"

// Shows the open dialog with the filter list `filters` (description, zero,
// pattern, zero, ..., zero). Returns 1 with the path in `buffer` (at most
// size - 1 bytes and a zero), 0 when cancelled, -1 without a display.
extern "C" __attribute__((visibility("default"))) int RukChooseOpenFile(const char* filters, size_t filtersLength,
                                                                        char* buffer, uint32_t size) {
  if (buffer == nullptr || size == 0) return 0;
  buffer[0] = '\0';
  std::string path;
  switch (ruk::filepick::ChooseFile(ruk::filepick::ChooserKind::Open,
                                    ruk::filepick::ParseFilterList(std::string_view(filters, filtersLength)),
                                    size - 1, &path)) {
    case ruk::filepick::ChooserResult::Chosen:
      std::memcpy(buffer, path.c_str(), path.size() + 1);
      return 1;
    case ruk::filepick::ChooserResult::Cancelled:
      return 0;
    case ruk::filepick::ChooserResult::NoDisplay:
      break;
  }
  return -1;
}
