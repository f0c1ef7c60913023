// The text of the Timer plug-in's clock: "YYYY/MM/DD(DAY) hh:mm:ss".
#pragma once

#include <cstddef>
#include <ctime>

namespace ruk::timer {

// The day names by day of the week, Sunday first (Friday is spelt "FRY").
inline constexpr const char* kDayNames[7] = {"SUN", "MON", "TUE", "WED", "THU", "FRY", "SAT"};

// The number of bytes GetClock hands out: the whole text while the year has
// four digits.
inline constexpr std::size_t kClockTextLength = 24;

// Formats `time` into `out` (at least 64 bytes) and returns the number of
// bytes the clock text keeps (at most kClockTextLength).
std::size_t FormatClockText(const std::tm& time, char* out, std::size_t size);

}  // namespace ruk::timer
