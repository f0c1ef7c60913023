// OutsidePlug: a plug-in built the way one is built outside this project:
// the contract header and nothing else of ours, default visibility, no
// export list, and the system's shared C++ runtime with its streams,
// containers and exceptions. rukrun carries a C++ runtime of its own; this
// plug-in must load and work beside it all the same.
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>

#include "ruk_plugin.h"

namespace {

const RukHostServices* host = nullptr;

std::string Text(RukString s) {
  const char* bytes = host->StrBuffer(s);
  return bytes ? std::string(bytes, host->StrLength(s)) : std::string();
}

RukString NewString(const std::string& text) {
  RukString s = host->StrCreate();
  if (s != 0) host->StrSet(s, text.data(), static_cast<uint32_t>(text.size()));
  return s;
}

}  // namespace

extern "C" const RukHostServices* SetUp(const RukHostServices* table) {
  host = table;
  return table;
}

// "1,2,...,n" written through a string stream (the plug-in's runtime sets up
// its own streams and locale on first use).
extern "C" RukWord Joined(RukWord* args) {
  std::ostringstream out;
  for (int32_t i = 1; i <= static_cast<int32_t>(args[0]); ++i) out << (i > 1 ? "," : "") << i;
  return NewString(out.str());
}

// The number in the text; -1 when it is none and -2 when it is out of range,
// found by exceptions thrown and caught inside the plug-in.
extern "C" RukWord Parsed(RukWord* args) {
  try {
    return static_cast<RukWord>(std::stoi(Text(args[0])));
  } catch (const std::invalid_argument&) {
    return static_cast<RukWord>(-1);
  } catch (const std::out_of_range&) {
    return static_cast<RukWord>(-2);
  }
}

// How many different words the text has (a map of strings, allocated with
// the plug-in's operator new and freed with its delete).
extern "C" RukWord DistinctWords(RukWord* args) {
  std::istringstream in(Text(args[0]));
  std::map<std::string, int> counts;
  for (std::string word; in >> word;) ++counts[word];
  return static_cast<RukWord>(counts.size());
}
