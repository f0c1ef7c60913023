// The file a download is written to. The body goes into an unnamed file in
// the destination's directory and gets the destination's name only when
// the whole body arrived, so a failed or cancelled download, or a process
// that ends in the middle, never leaves a half file under the final name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace ruk::download {

class DestinationFile {
 public:
  DestinationFile() = default;
  ~DestinationFile() { Discard(); }
  DestinationFile(const DestinationFile&) = delete;
  DestinationFile& operator=(const DestinationFile&) = delete;

  // Opens the temporary file beside `path`. Returns RUK_DL_OK,
  // RUK_DL_FILE_EXISTS (the file exists and `replace` is false) or
  // RUK_DL_CANNOT_WRITE.
  int32_t Open(const std::string& path, bool replace);

  // Appends body bytes; false when the disk refuses them.
  bool Write(const char* bytes, size_t count);

  // Gives the finished body the destination's name. Returns RUK_DL_OK,
  // RUK_DL_FILE_EXISTS or RUK_DL_CANNOT_WRITE; the temporary file is gone
  // either way.
  int32_t Publish();

  // Drops the body; nothing is left behind.
  void Discard();

 private:
  int32_t OpenUnnamed();
  int32_t OpenNamed();
  int32_t LinkUnder(const std::string& name);
  int32_t PublishUnnamed();
  int32_t PublishNamed();

  std::string path_;
  std::string directory_;
  std::string tempName_;  // only when the system offers no unnamed files
  int fd_ = -1;
  bool replace_ = false;
};

}  // namespace ruk::download
