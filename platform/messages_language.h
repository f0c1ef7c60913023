// The language of the messages a person reads on the terminal.
#pragma once

#include "platform.h"

namespace ruk::platform {

// True when the locale's messages are Japanese: the first of LC_ALL,
// LC_MESSAGES and LANG that is set and not empty begins with "ja".
// Otherwise terminal messages are English.
RKP_API bool MessagesInJapanese();

}  // namespace ruk::platform
