/*
 * Tries three readings of the bytes in turn and returns the first that validates, so bytes valid
 * both ways count as UTF-8.
 */
#include "display_text.h"

#include <glib.h>

namespace ruk::gtk {

std::string ToDisplayText(std::string_view bytes) {
  const auto length = static_cast<gssize>(bytes.size());
  if (g_utf8_validate(bytes.data(), length, nullptr)) return std::string(bytes);
  gsize written = 0;
  gchar* converted = g_convert(bytes.data(), length, "UTF-8", "CP932", nullptr, &written, nullptr);
  if (converted != nullptr && g_utf8_validate(converted, static_cast<gssize>(written), nullptr)) {
    std::string text(converted, written);
    g_free(converted);
    return text;
  }
  g_free(converted);
  // Neither UTF-8 nor Shift-JIS: keep what is readable, mark the rest.
  gchar* repaired = g_utf8_make_valid(bytes.data(), length);
  // GLib's validation rejects zero bytes too; the repair replaces them, so this copy up to the
  // terminator loses nothing.
  std::string text(repaired);
  g_free(repaired);
  return text;
}

}  // namespace ruk::gtk
