#include "handle_tokens.h"

#include <atomic>

namespace ruk::platform {

namespace {
std::atomic<uint32_t> gNextToken{kFirstHandleToken};
}  // namespace

uint32_t NewHandleToken() {
  uint32_t token = gNextToken.load(std::memory_order_relaxed);
  do {
    if (token >= kHandleTokenLimit) return 0;  // never wraps to a used token
  } while (!gNextToken.compare_exchange_weak(token, token + 2, std::memory_order_relaxed));
  return token;
}

}  // namespace ruk::platform
