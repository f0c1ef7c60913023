/*
 * Formats a calendar time as clock text and returns its usable length; a weekday out of range
 * becomes Sunday.
 */
#include "clock_text.h"

#include <cstdio>

namespace ruk::timer {

std::size_t FormatClockText(const std::tm& time, char* out, std::size_t size) {
  const int day = time.tm_wday >= 0 && time.tm_wday < 7 ? time.tm_wday : 0;
  const int written =
      std::snprintf(out, size, "%04d/%02d/%02d(%s) %02d:%02d:%02d", time.tm_year + 1900,
                    time.tm_mon + 1, time.tm_mday, kDayNames[day], time.tm_hour, time.tm_min,
                    time.tm_sec);
  if (written <= 0) return 0;
  std::size_t length = static_cast<std::size_t>(written);
  // snprintf reports the length before truncation.
  if (length >= size) length = size - 1;
  // Year 10000 gives 25 bytes, cut to 24.
  return length < kClockTextLength ? length : kClockTextLength;
}

}  // namespace ruk::timer
