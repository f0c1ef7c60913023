// The terminal's message language, from the environment as the C library's
// locale rules order it (LC_ALL over LC_MESSAGES over LANG).
#include "messages_language.h"

#include <cstdlib>
#include <cstring>

namespace ruk::platform {

bool MessagesInJapanese() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (value && *value) return std::strncmp(value, "ja", 2) == 0;
  }
  return false;
}

}  // namespace ruk::platform
