// Program strings are bytes: valid UTF-8 is shown as it is, anything else
// is taken as Shift-JIS (code page 932, what programs written on the
// handheld hold). The toolkit never sees invalid UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace ruk::gtk {

// The bytes as UTF-8 for the toolkit.
std::string ToDisplayText(std::string_view bytes);

}  // namespace ruk::gtk
