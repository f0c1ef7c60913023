#include "file_chooser.h"

#include <gtk/gtk.h>

#include <cctype>
#include <cstdio>

#include "display_text.h"

namespace ruk::filepick {

std::vector<FileFilter> ParseFilterList(std::string_view list) {
  std::vector<FileFilter> filters;
  auto next = [&list]() {
    const size_t end = list.find('\0');
    std::string_view part = list.substr(0, end);
    list = end == std::string_view::npos ? std::string_view() : list.substr(end + 1);
    return std::string(part);
  };
  while (!list.empty()) {
    FileFilter f;
    f.description = next();
    if (f.description.empty()) break;
    f.patterns = next();
    filters.push_back(std::move(f));
  }
  return filters;
}

std::string CaseInsensitiveGlob(std::string_view pattern) {
  if (pattern == "*.*" || pattern == "*") return "*";
  std::string glob;
  for (char c : pattern) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalpha(u) && u < 0x80) {
      glob += '[';
      glob += static_cast<char>(std::tolower(u));
      glob += static_cast<char>(std::toupper(u));
      glob += ']';
    } else {
      glob += c;
    }
  }
  return glob;
}

namespace {

bool ToolkitReady() {
  static int state = -1;  // -1 not tried, 0 no display, 1 ready
  if (state < 0) {
    g_setenv("NO_AT_BRIDGE", "1", FALSE);
    // Without a session bus the chooser's settings cannot be stored: keep
    // them in memory rather than warn at every change.
    if (g_getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) g_setenv("GSETTINGS_BACKEND", "memory", FALSE);
    gdk_set_allowed_backends("x11");
    state = gtk_init_check(nullptr, nullptr) ? 1 : 0;
  }
  return state == 1;
}

void AddFilters(GtkFileChooser* chooser, const std::vector<FileFilter>& filters) {
  for (const FileFilter& f : filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, ruk::gtk::ToDisplayText(f.description).c_str());
    std::string_view rest = f.patterns;
    while (true) {
      const size_t end = rest.find(';');
      const std::string_view one = rest.substr(0, end);
      if (!one.empty()) gtk_file_filter_add_pattern(filter, CaseInsensitiveGlob(one).c_str());
      if (end == std::string_view::npos) break;
      rest = rest.substr(end + 1);
    }
    gtk_file_chooser_add_filter(chooser, filter);
  }
}

}  // namespace

ChooserResult ChooseFile(ChooserKind kind, const std::vector<FileFilter>& filters, size_t maxBytes,
                         std::string* path) {
  if (!ToolkitReady()) return ChooserResult::NoDisplay;
  const bool open = kind == ChooserKind::Open;
  GtkWidget* dialog = gtk_file_chooser_dialog_new(
      open ? "Open" : "Save As", nullptr, open ? GTK_FILE_CHOOSER_ACTION_OPEN : GTK_FILE_CHOOSER_ACTION_SAVE,
      "_Cancel", GTK_RESPONSE_CANCEL, open ? "_Open" : "_Save", GTK_RESPONSE_ACCEPT, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  // Start where the program runs, with an empty name.
  if (gchar* here = g_get_current_dir()) {
    gtk_file_chooser_set_current_folder(chooser, here);
    g_free(here);
  }
  // Saving asks before it replaces a file; the name may be new.
  if (!open) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  AddFilters(chooser, filters);
  ChooserResult result = ChooserResult::Cancelled;
  while (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
    gchar* name = gtk_file_chooser_get_filename(chooser);
    // The file to open must exist; a typed name that does not keeps the
    // dialog open.
    const bool usable = name != nullptr && std::char_traits<char>::length(name) <= maxBytes &&
                        (!open || g_file_test(name, G_FILE_TEST_IS_REGULAR));
    if (usable) {
      *path = name;
      result = ChooserResult::Chosen;
    }
    g_free(name);
    if (usable || name == nullptr) break;
  }
  gtk_widget_destroy(dialog);
  // Let the dialog leave the screen before the caller goes on.
  while (gtk_events_pending()) gtk_main_iteration();
  return result;
}

}  // namespace ruk::filepick
