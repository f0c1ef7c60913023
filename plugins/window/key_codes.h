// Keys as the desktop virtual-key codes programs expect in wParam.
#pragma once

#include <cstdint>

namespace ruk::window {

// The virtual-key code of an unshifted key symbol (letters as upper-case
// ASCII, digits as ASCII, named keys from the table); 0 for unknown keys.
uint32_t VirtualKeyOf(uint32_t keyval);

}  // namespace ruk::window
