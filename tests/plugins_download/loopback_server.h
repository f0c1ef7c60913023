// The loopback HTTP(S) server of the download tests (loopback_server.py),
// started for a test and stopped when the object goes; and a self-signed
// certificate for 127.0.0.1 made with openssl.
#pragma once

#include <sys/types.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace ruk::test {

struct Certificate {
  std::string certFile;  // PEM certificate, also the CA file that trusts it
  std::string keyFile;
};

// Makes a certificate for 127.0.0.1 in `dir`; empty files on failure.
Certificate MakeCertificate(const std::string& dir);

class LoopbackServer {
 public:
  // Plain HTTP, or HTTPS with the certificate.
  LoopbackServer();
  explicit LoopbackServer(const Certificate& tls);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  bool Running() const { return port_ != 0; }
  int port() const { return port_; }
  // "http://127.0.0.1:PORT" (or https) followed by `path`.
  std::string Url(const std::string& path) const;

 private:
  void Start(const std::vector<std::string>& extra);

  pid_t pid_ = -1;
  int stdinFd_ = -1;
  int port_ = 0;
  bool tls_ = false;
};

// A test suite whose tests share one plain HTTP server, started once for the
// suite. Proxies are bypassed: the tests talk to 127.0.0.1 only.
template <class Base>
class WithLoopbackServer : public Base {
 protected:
  static void SetUpTestSuite() {
    setenv("no_proxy", "*", 1);
    server_ = new LoopbackServer();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static inline LoopbackServer* server_ = nullptr;
};

// A loopback port where nobody listens (bound once, then closed).
int RefusingPort();

}  // namespace ruk::test
