// Bringing a window of the Window plug-in to the foreground through the
// display server.
#pragma once

#include <string_view>

namespace ruk::system {

// The window class the Window plug-in gives its top-level windows.
inline constexpr const char* kApplicationWindowClass = "ApplicationWindowClass";

// Looks for a top-level window of class "ApplicationWindowClass" whose
// title is `title` and asks the window manager to activate it. False when
// there is no display, no such window, or the display library is missing.
bool BringWindowToForeground(std::string_view title);

}  // namespace ruk::system
