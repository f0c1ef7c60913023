// Handle tokens: the words plug-ins hand to programs for their objects.
//
// A token is drawn from one counter shared by the whole process (the host
// and every plug-in link this library), so no two objects of a run ever get
// the same word: a handle whose object is gone never names a newer object,
// and a handle of one plug-in is never a live handle of another.
//
// Tokens are even, non-zero and below 1 GiB. The host's strings and the
// blocks of its low memory lie at or above 1 GiB, so a string handle can
// never be mistaken for a plug-in object either.
#pragma once

#include <cstdint>

#include "platform.h"

namespace ruk::platform {

inline constexpr uint32_t kFirstHandleToken = 2;
inline constexpr uint32_t kHandleTokenLimit = 1u << 30;  // tokens stay below this

// The next unused token, or 0 once all of them were handed out (after half
// a billion objects in one run); the caller then fails as out of memory.
RKP_API uint32_t NewHandleToken();

}  // namespace ruk::platform
