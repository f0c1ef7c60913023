// The Downloader plug-in (built a second time as Download): hands a
// program's download request to the download library and returns its
// result unchanged, plus the result of an asynchronous request and the
// library's settings.
//
// The three texts are converted into buffers of 260, 260 and 128 bytes; a
// text that does not fit arrives as the empty text, which the library
// refuses. A relative destination is taken relative to the host's current
// directory, which a program changes with the File plug-in.
#include <string>

#include "ruk_download.h"
#include "ruk_plugin_support.h"

namespace {

constexpr int32_t kUrlBuffer = 260;
constexpr int32_t kFileBuffer = 260;
constexpr int32_t kHeaderBuffer = 128;

bool g_attached = false;

// The bytes of a string argument as native text in a buffer of `size`.
std::string NativeText(RukString s, int32_t size) {
  std::string buffer(static_cast<size_t>(size), '\0');
  const ruk::plugin::StringBytes bytes = ruk::plugin::ReadString(s);
  ruk::plugin::Host().MultiByteToWide(buffer.data(), size, bytes.data,
                                      static_cast<int32_t>(bytes.length));
  buffer.resize(std::char_traits<char>::length(buffer.c_str()));
  return buffer;
}

// A relative name joined to the host's current directory.
std::string FromCurrentDirectory(const std::string& name) {
  if (name.empty() || name.front() == '/') return name;
  const char* dir = ruk::plugin::Host().GetCurDir();
  std::string path = dir != nullptr ? dir : "";
  if (!path.empty() && path.back() != '/') path += '/';
  return path + name;
}

struct Request {
  uint32_t flags;
  std::string url, file;
  int32_t code, argument;
  std::string header;
};

Request ReadRequest(const RukWord* args) {
  return {ruk::plugin::ArgUint(args, 0),
          NativeText(args[1], kUrlBuffer),
          FromCurrentDirectory(NativeText(args[2], kFileBuffer)),
          ruk::plugin::ArgInt(args, 3),
          ruk::plugin::ArgInt(args, 4),
          NativeText(args[5], kHeaderBuffer)};
}

void DetachFromLibrary() {
  if (!g_attached) return;
  g_attached = false;
  RukDlDetach();
}

// The plug-in is unloaded or the process ends: nothing of it keeps running.
__attribute__((destructor)) void DetachAtUnload() { DetachFromLibrary(); }

}  // namespace

RUK_EXPORT const RukHostServices* SetUp(const RukHostServices* host) {
  const RukHostServices* stored = ruk::plugin::StoreHost(host);
  if (host != nullptr && !g_attached) {
    RukDlAttach(host->RaiseEvent);
    g_attached = true;
  }
  return stored;
}

// Called by the host when the module is unloaded and at the end of the run:
// cancels running requests, joins the worker and removes temporary files.
RUK_EXPORT void TearDown(void) { DetachFromLibrary(); }

// Sync(flags, url, file, event code, event argument, header) → 0, an HTTP
// status or a negative code. Blocks the program until the download ends.
RUK_EXPORT RukWord Sync(RukWord* args) {
  try {
    const Request r = ReadRequest(args);
    return ruk::plugin::IntResult(RukDlDownload(r.flags, r.url.c_str(), r.file.c_str(), r.code,
                                                r.argument, r.header.c_str()));
  } catch (...) {
    return ruk::plugin::IntResult(RUK_DL_NO_MEMORY);
  }
}

// Async(the same six) → a request id (1 or more) or a negative code. The
// event (event code, event argument) is raised when the request ends.
RUK_EXPORT RukWord Async(RukWord* args) {
  try {
    const Request r = ReadRequest(args);
    return ruk::plugin::IntResult(RukDlAsyncDownload(r.flags, r.url.c_str(), r.file.c_str(),
                                                     r.code, r.argument, r.header.c_str()));
  } catch (...) {
    return ruk::plugin::IntResult(RUK_DL_NO_MEMORY);
  }
}

// Result(request id) → the request's result, -1 while it runs, -2 for an
// id the library does not know.
RUK_EXPORT RukWord Result(RukWord* args) {
  return ruk::plugin::IntResult(RukDlResult(ruk::plugin::ArgInt(args, 0)));
}

// SetSizeLimit(bytes) and SetTimeLimit(seconds) → the previous value; 0 or
// less restores the default.
RUK_EXPORT RukWord SetSizeLimit(RukWord* args) {
  return ruk::plugin::IntResult(RukDlSetSizeLimit(ruk::plugin::ArgInt(args, 0)));
}

RUK_EXPORT RukWord SetTimeLimit(RukWord* args) {
  return ruk::plugin::IntResult(RukDlSetTimeLimit(ruk::plugin::ArgInt(args, 0)));
}

// SetCaFile(path) → 1 when the file of trusted certificates can be read
// (an empty path restores the system's store), 0 otherwise.
RUK_EXPORT RukWord SetCaFile(RukWord* args) {
  try {
    const std::string path = FromCurrentDirectory(NativeText(args[0], kFileBuffer));
    return RukDlSetCaFile(path.c_str()) != 0 ? 1u : 0u;
  } catch (...) {
    return 0;
  }
}
