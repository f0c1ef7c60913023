// The toolkit's modal file chooser, shared by the Filepick plug-in and
// rukrun's own open dialog.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ruk::filepick {

struct FileFilter {
  std::string description;  // program bytes (UTF-8 or Shift-JIS)
  std::string patterns;     // "*.txt;*.log": matched without regard to case
};

// A filter list in the desktop form: description, zero, pattern, zero, ...
// ending at an empty description or the end of the text.
std::vector<FileFilter> ParseFilterList(std::string_view list);

// The glob the toolkit matches one pattern with, letters made
// case-insensitive ("*.txt" → "*.[tT][xX][tT]"); "*.*" matches every file.
std::string CaseInsensitiveGlob(std::string_view pattern);

enum class ChooserKind { Open, Save };

enum class ChooserResult { Chosen, Cancelled, NoDisplay };

// Shows the chooser with an empty initial name. The chosen path (file
// system bytes) is at most `maxBytes` long; a longer one counts as
// cancelled.
ChooserResult ChooseFile(ChooserKind kind, const std::vector<FileFilter>& filters, size_t maxBytes,
                         std::string* path);

}  // namespace ruk::filepick
