// The Filepick plug-in: the toolkit's open and save dialogs, with one
// filter built from the program's description and pattern.
#include <cstdio>
#include <string>

#include "file_chooser.h"
#include "ruk_plugin_support.h"

namespace {

constexpr int32_t kFilterBuffer = 260;
constexpr size_t kMaxPathBytes = 259;
const char kDefaultPattern[] = "*.*";
const char kDefaultDescription[] = "all of files";

// GetLoadName / GetSaveName (pattern, description) → the chosen path, or
// the empty string when the dialog was cancelled.
RukWord AskForName(const RukWord* args, ruk::filepick::ChooserKind kind) {
  const RukString result = ruk::plugin::NewString();
  if (result == 0) return 0;
  const ruk::plugin::StringBytes pattern = ruk::plugin::ReadString(args[0]);
  const ruk::plugin::StringBytes description = ruk::plugin::ReadString(args[1]);
  // The filter list: description, zero, pattern, zero, through the host's
  // conversion into a buffer of 260 (a longer list converts empty).
  std::string list(args[1] != 0 ? description.View() : kDefaultDescription);
  list += '\0';
  list += args[0] != 0 ? pattern.View() : kDefaultPattern;
  list += '\0';
  std::string converted(kFilterBuffer, '\0');
  const int32_t n = ruk::plugin::Host().MultiByteToWide(converted.data(), kFilterBuffer, list.data(),
                                                        static_cast<int32_t>(list.size()));
  converted.resize(n > 0 ? static_cast<size_t>(n) : 0);
  std::string path;
  const auto chosen = ruk::filepick::ChooseFile(kind, ruk::filepick::ParseFilterList(converted), kMaxPathBytes, &path);
  if (chosen == ruk::filepick::ChooserResult::NoDisplay)
    std::fprintf(stderr, "Filepick: no X display; the dialog counts as cancelled\n");
  if (chosen == ruk::filepick::ChooserResult::Chosen &&
      !ruk::plugin::SetStringBytes(result, path.data(), static_cast<uint32_t>(path.size())))
    return result;  // (2, 0) raised; the result stays empty
  return result;
}

}  // namespace

RUK_PLUGIN_SETUP()

// Nothing is kept between calls; there is nothing to tear down.
RUK_EXPORT void TearDown(void) {}

RUK_EXPORT RukWord GetLoadName(RukWord* args) { return AskForName(args, ruk::filepick::ChooserKind::Open); }
RUK_EXPORT RukWord GetSaveName(RukWord* args) { return AskForName(args, ruk::filepick::ChooserKind::Save); }
