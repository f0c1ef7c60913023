/*
 * Takes one request from its raw arguments to a result code. Prepare checks the arguments, opens
 * the destination and configures an easy handle; whoever drives that handle then passes libcurl's
 * code to Finish, or calls Cancel. During the transfer OnBody writes the arriving bytes and
 * OnProgress watches the shared stop flag. OnBody leaves its reason for stopping in two flags,
 * which ResultOf reads before it falls back on libcurl's code and the HTTP status.
 */
#include "transfer.h"

#include <strings.h>

#include <utility>

namespace ruk::download {
namespace {

bool HasControlCharacter(const std::string& text) {
  // The unsigned type matters: where char is signed, bytes from 0x80 up, as in UTF-8 text, would
  // be negative and count as control characters.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

// "http" or "https" (any case) before "://"; anything else is refused.
int32_t CheckUrl(const std::string& url) {
  if (url.empty() || HasControlCharacter(url) || url.find(' ') != std::string::npos) {
    return RUK_DL_BAD_REQUEST;
  }
  const size_t colon = url.find("://");
  if (colon == std::string::npos) return RUK_DL_BAD_REQUEST;
  const std::string scheme = url.substr(0, colon);
  if (strcasecmp(scheme.c_str(), "http") == 0 || strcasecmp(scheme.c_str(), "https") == 0) {
    return RUK_DL_OK;
  }
  return RUK_DL_REFUSED_SCHEME;
}

bool IsHttps(const std::string& url) { return strncasecmp(url.c_str(), "https://", 8) == 0; }

bool IsTlsFailure(CURLcode code) {
  switch (code) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_USE_SSL_FAILED:
      return true;
    default:
      return false;
  }
}

}  // namespace

Settings DefaultSettings() { return {RUK_DL_DEFAULT_SIZE_LIMIT, RUK_DL_DEFAULT_TIME_LIMIT, {}}; }

// A status counts only when libcurl finished normally or stopped because of an HTTP error:
// CURLE_OK with 204 gives 0, CURLE_OK with 304 gives 304, and CURLE_HTTP_RETURNED_ERROR with 404
// gives 404. After a timeout the result is RUK_DL_TIMEOUT, whatever status had arrived.
int32_t ResultForCurlCode(CURLcode code, long httpStatus) {
  if (code == CURLE_OK) {
    if (httpStatus >= 200 && httpStatus <= 299) return RUK_DL_OK;
    // A final answer that is no success and no failure (a redirect without
    // a place to go, for example) is reported as its status.
    if (httpStatus >= 100 && httpStatus <= 599) return static_cast<int32_t>(httpStatus);
    return RUK_DL_TRANSFER_FAILED;
  }
  if (IsTlsFailure(code)) return RUK_DL_TLS;
  switch (code) {
    case CURLE_HTTP_RETURNED_ERROR:
      return httpStatus >= 100 && httpStatus <= 599 ? static_cast<int32_t>(httpStatus)
                                                    : RUK_DL_TRANSFER_FAILED;
    case CURLE_UNSUPPORTED_PROTOCOL:
      return RUK_DL_REFUSED_SCHEME;
    case CURLE_URL_MALFORMAT:
      return RUK_DL_BAD_REQUEST;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return RUK_DL_CANNOT_RESOLVE;
    case CURLE_COULDNT_CONNECT:
      return RUK_DL_CONNECTION_REFUSED;
    case CURLE_OPERATION_TIMEDOUT:
      return RUK_DL_TIMEOUT;
    case CURLE_FILESIZE_EXCEEDED:
      return RUK_DL_TOO_LARGE;
    case CURLE_TOO_MANY_REDIRECTS:
      return RUK_DL_TOO_MANY_REDIRECTS;
    case CURLE_WRITE_ERROR:
      return RUK_DL_CANNOT_WRITE;
    case CURLE_OUT_OF_MEMORY:
      return RUK_DL_NO_MEMORY;
    case CURLE_ABORTED_BY_CALLBACK:
      return RUK_DL_CANCELLED;
    default:
      return RUK_DL_TRANSFER_FAILED;
  }
}

Transfer::Transfer(uint32_t flags, std::string url, std::string file, int32_t code,
                   int32_t argument, std::string header)
    : eventCode(code),
      eventArgument(argument),
      flags_(flags),
      url_(std::move(url)),
      file_(std::move(file)),
      header_(std::move(header)) {}

// The header list goes after the handle because libcurl keeps a pointer to it and does not copy
// it. Both may be null when Prepare stopped early.
Transfer::~Transfer() {
  if (curl_ != nullptr) curl_easy_cleanup(curl_);
  if (headers_ != nullptr) curl_slist_free_all(headers_);
}

int32_t Transfer::CheckArguments() const {
  // The known bits make 3, so flags 0 to 3 pass and 4 is refused.
  if ((flags_ & ~static_cast<uint32_t>(RUK_DL_KNOWN_FLAGS)) != 0) return RUK_DL_BAD_REQUEST;
  if (const int32_t url = CheckUrl(url_); url != RUK_DL_OK) return url;
  if (file_.empty()) return RUK_DL_BAD_REQUEST;
  // One header line: a line break would smuggle in further headers.
  if (!header_.empty() && (HasControlCharacter(header_) || header_.find(':') == std::string::npos ||
                           header_.front() == ':')) {
    return RUK_DL_BAD_REQUEST;
  }
  return RUK_DL_OK;
}

// Call it once per object, before Handle is used. An early return needs no cleanup here, as the
// destructor frees the handle and the header list.
int32_t Transfer::Prepare(const Settings& settings, const std::atomic<bool>* cancel) {
  if (const int32_t checked = CheckArguments(); checked != RUK_DL_OK) return checked;
  cancel_ = cancel;
  sizeLimit_ = settings.sizeLimit;
  curl_ = curl_easy_init();
  if (curl_ == nullptr) return RUK_DL_NO_MEMORY;
  if (!header_.empty()) {
    headers_ = curl_slist_append(nullptr, header_.c_str());
    if (headers_ == nullptr) return RUK_DL_NO_MEMORY;
  }
  // Opened after the steps above have succeeded, so a bad argument or a failed allocation does not
  // touch the destination.
  if (const int32_t opened = destination_.Open(file_, (flags_ & RUK_DL_REPLACE) != 0);
      opened != RUK_DL_OK) {
    return opened;
  }
  CURL* c = curl_;
  curl_easy_setopt(c, CURLOPT_URL, url_.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects stay on http(s) and never leave TLS once it was used.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, IsHttps(url_) ? "https" : "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, static_cast<long>(RUK_DL_MAX_REDIRECTS));
  curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);  // no error page in the file
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);     // worker threads
  // Covers the whole transfer, redirects included, not each connection on its own.
  curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(settings.timeLimitSeconds));
  // Lets libcurl refuse a body whose announced length is over the limit; OnBody counts what really
  // arrives.
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(settings.sizeLimit));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!settings.caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, settings.caFile.c_str());
  curl_easy_setopt(c, CURLOPT_USERAGENT, "RUK-Downloader/1.0");
  if (headers_ != nullptr) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers_);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Transfer::OnBody);
  // libcurl keeps this address for its callbacks, so the object must stay where it is until the
  // handle is gone. Moving a unique_ptr that owns it is fine, since the object itself does not
  // move.
  curl_easy_setopt(c, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &Transfer::OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, this);
  // libcurl calls the progress function only when this is 0; without it the stop flag would go
  // unnoticed during a transfer.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_);
  curl_easy_setopt(c, CURLOPT_PRIVATE, this);
  return RUK_DL_OK;
}

// The size limit is checked on the bytes that arrive as well: a server may
// announce no length, or a wrong one.
size_t Transfer::OnBody(char* bytes, size_t size, size_t count, void* self) {
  auto* t = static_cast<Transfer*>(self);
  const size_t n = size * count;
  t->received_ += static_cast<int64_t>(n);
  // A body of exactly the limit passes. With a limit of 100, blocks of 60 and 50 bytes make 110,
  // and the second block is not written.
  if (t->received_ > t->sizeLimit_) {
    t->tooLarge_ = true;
    return 0;  // ends the transfer with a write error
  }
  if (!t->destination_.Write(bytes, n)) {
    t->writeFailed_ = true;
    return 0;
  }
  return n;
}

int Transfer::OnProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(self);
  // A nonzero return makes libcurl stop with CURLE_ABORTED_BY_CALLBACK, which maps to
  // RUK_DL_CANCELLED.
  return t->cancel_ != nullptr && t->cancel_->load() ? 1 : 0;
}

int32_t Transfer::ResultOf(CURLcode code) const {
  // The flags come first because libcurl reports both of OnBody's refusals as the same
  // CURLE_WRITE_ERROR, which would turn a body that is too large into RUK_DL_CANNOT_WRITE.
  if (tooLarge_) return RUK_DL_TOO_LARGE;
  if (writeFailed_) return RUK_DL_CANNOT_WRITE;
  long status = 0;
  if (curl_ != nullptr) curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
  return ResultForCurlCode(code, status);
}

int32_t Transfer::Finish(CURLcode code) {
  const int32_t result = ResultOf(code);
  if (result != RUK_DL_OK) {
    destination_.Discard();
    return result;
  }
  // A completed transfer is not yet a success: the result is whatever publishing the file returns.
  return destination_.Publish();
}

int32_t Transfer::Cancel() {
  destination_.Discard();
  return RUK_DL_CANCELLED;
}

}  // namespace ruk::download
