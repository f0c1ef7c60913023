// One download request: its checked arguments, the libcurl handle that
// carries it out, the file it fills, and the mapping of the way it ended to
// the library's result codes.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "destination_file.h"
#include "ruk_download.h"

namespace ruk::download {

// The settings a request is started with (copied, so a later change does
// not touch requests already running).
struct Settings {
  int32_t sizeLimit;
  int32_t timeLimitSeconds;
  std::string caFile;  // empty: the system's store
};
Settings DefaultSettings();

class Transfer {
 public:
  Transfer(uint32_t flags, std::string url, std::string file, int32_t code, int32_t argument,
           std::string header);
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Checks the arguments, opens the destination and sets up the libcurl
  // handle. RUK_DL_OK or the code the request fails with at once.
  int32_t Prepare(const Settings& settings, const std::atomic<bool>* cancel);

  CURL* Handle() const { return curl_; }

  // The result for the way libcurl ended the transfer; publishes the file
  // on success and drops it otherwise.
  int32_t Finish(CURLcode code);
  // Drops the file; the result is RUK_DL_CANCELLED.
  int32_t Cancel();

  int32_t id = 0;
  int32_t eventCode;
  int32_t eventArgument;
  bool WantsEvent() const { return (flags_ & RUK_DL_NO_EVENT) == 0; }

 private:
  static size_t OnBody(char* bytes, size_t size, size_t count, void* self);
  static int OnProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t);
  int32_t CheckArguments() const;
  int32_t ResultOf(CURLcode code) const;

  uint32_t flags_;
  std::string url_, file_, header_;
  CURL* curl_ = nullptr;
  curl_slist* headers_ = nullptr;
  DestinationFile destination_;
  const std::atomic<bool>* cancel_ = nullptr;
  int64_t received_ = 0;
  int64_t sizeLimit_ = 0;
  bool tooLarge_ = false;
  bool writeFailed_ = false;
  char error_[CURL_ERROR_SIZE] = {};
};

// Maps a finished transfer to a result code; exposed for the tests.
int32_t ResultForCurlCode(CURLcode code, long httpStatus);

}  // namespace ruk::download
