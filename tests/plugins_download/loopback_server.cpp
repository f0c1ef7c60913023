/*
 * Runs the Python server script as a child process and talks to it through two pipes. The child
 * reports "PORT n" on its standard output, and closing its standard input tells it to end. If any
 * step of the start fails, port_ stays 0, which is how callers learn that there is no server.
 */
#include "loopback_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "tests/support/run_rukrun.h"

namespace ruk::test {
namespace {

const char kScript[] = RUK_SOURCE_DIR "/tests/plugins_download/loopback_server.py";

// Reads one line from `fd`, waiting at most `seconds` for it.
std::string ReadLine(int fd, int seconds) {
  // Reads byte by byte so that nothing after the newline is consumed. At end of file or at the
  // deadline it returns whatever has arrived, perhaps an empty string.
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    char c;
    if (read(fd, &c, 1) != 1) break;
    if (c == '\n') return line;
    line += c;
  }
  return line;
}

}  // namespace

Certificate MakeCertificate(const std::string& dir) {
  Certificate c{dir + "/cert.pem", dir + "/key.pem"};
  // TLS clients match an IP address against subjectAltName, so the common name alone would not do.
  // -nodes leaves the key without a passphrase, which nobody could type here.
  const RunResult r = RunTool("/usr/bin/openssl",
                              {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                               c.keyFile, "-out", c.certFile, "-days", "2", "-subj",
                               "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"},
                              dir);
  if (r.exitCode != 0) return {};
  return c;
}

LoopbackServer::LoopbackServer() { Start({}); }

LoopbackServer::LoopbackServer(const Certificate& tls) : tls_(true) {
  Start({tls.certFile, tls.keyFile});
}

void LoopbackServer::Start(const std::vector<std::string>& extra) {
  int in[2], out[2];
  // O_CLOEXEC matters for in[1]: if the server inherited that write end, its standard input would
  // never reach end of file. The copies made by dup2 do not carry the flag.
  if (pipe2(in, O_CLOEXEC) != 0) return;
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return;
  }
  std::vector<std::string> args = {"python3", kScript};
  args.insert(args.end(), extra.begin(), extra.end());
  pid_ = fork();
  if (pid_ == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execvp("python3", argv.data());
    _exit(127);
  }
  // With the parent's copy of out[1] closed, a child that dies early, such as by _exit(127), ends
  // ReadLine at once instead of after 30 seconds.
  close(in[0]);
  close(out[1]);
  stdinFd_ = in[1];
  const std::string line = ReadLine(out[0], 30);
  close(out[0]);
  if (line.rfind("PORT ", 0) == 0) port_ = std::atoi(line.c_str() + 5);
}

LoopbackServer::~LoopbackServer() {
  if (stdinFd_ >= 0) close(stdinFd_);  // the server's signal to end
  if (pid_ <= 0) return;
  for (int i = 0; i < 200; ++i) {  // up to 10 s
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The second waitpid collects the killed child so that no zombie stays behind.
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

std::string LoopbackServer::Url(const std::string& path) const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
}

int RefusingPort() {
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  int port = 0;
  // The port in `a` is 0, so the kernel picks a free one and getsockname tells which. Without
  // listen, connections to it are refused; 0 is returned if either call fails.
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &n) == 0) {
    port = ntohs(a.sin_port);
  }
  close(s);
  return port;
}

}  // namespace ruk::test
