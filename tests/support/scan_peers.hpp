// Hosts for the prefix scan's tests and benchmark, inside the program's private network namespace (see
// private_network.hpp): Debian's OpenSSL web server with a self-signed certificate, and small scripted services
// of our own (a greeting after a delay, a plain HTTP answer, a TLS answer with a chosen status, silence).
#pragma once

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/private_network.hpp"

namespace kalvenor::test {

// A self-signed certificate and its key, written by Debian's openssl into `dir`; empty paths when that failed.
struct SelfSignedCertificate {
  std::string cert;
  std::string key;
};
inline SelfSignedCertificate make_self_signed_certificate(const std::filesystem::path& dir) {
  SelfSignedCertificate made{(dir / "cert.pem").string(), (dir / "key.pem").string()};
  if (!run_in_namespace(fmt::format("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                                    "-keyout {} -out {} -subj /CN=kalvenor-scan-test -days 2",
                                    made.key, made.cert))) {
    return {};
  }
  return made;
}

// True once "address:port" accepts a connection. The bound is generous, as a program started on a loaded machine
// may take long to listen; `started` says whether it still runs, so one that ended is not waited for.
inline bool wait_for_listener(
    const std::string& address, std::uint16_t port, const std::function<bool()>& started = [] { return true; }) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline && started()) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (up) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// `openssl s_server -www` on address:443: answers every GET with a status page over TLS.
class OpensslWebServer {
 public:
  OpensslWebServer(const std::string& address, const SelfSignedCertificate& certificate) {
    pid_ = ::fork();
    if (pid_ == 0) {
      const std::string accept = address + ":443";
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execlp("openssl", "openssl", "s_server", "-quiet", "-www", "-accept", accept.c_str(), "-cert",
               certificate.cert.c_str(), "-key", certificate.key.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    running_ = pid_ > 0 && wait_for_listener(address, 443, [this] {
                 int status = 0;
                 if (::waitpid(pid_, &status, WNOHANG) == 0) return true;
                 pid_ = -1;  // it ended (and is reaped): nothing to stop later
                 return false;
               });
  }
  ~OpensslWebServer() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  OpensslWebServer(const OpensslWebServer&) = delete;
  OpensslWebServer& operator=(const OpensslWebServer&) = delete;
  bool running() const { return running_; }

 private:
  pid_t pid_ = -1;
  bool running_ = false;
};

// A service on one address and port that, for every connection, waits `delay`, then (over TLS when a
// certificate is given, after reading the request) sends `answer` and closes, or stays silent until stopped.
struct ServiceScript {
  std::chrono::milliseconds delay{0};
  std::string answer;
  bool silent = false;
  const SelfSignedCertificate* tls = nullptr;
};

class ScriptedService {
 public:
  ScriptedService(const std::string& address, std::uint16_t port, ServiceScript script) : script_(std::move(script)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int yes = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0) {
      ADD_FAILURE() << "cannot listen on " << address << ":" << port << ": " << std::strerror(errno);
    }
    if (script_.tls) {
      ctx_ = SSL_CTX_new(TLS_server_method());
      if (!ctx_ || SSL_CTX_use_certificate_file(ctx_, script_.tls->cert.c_str(), SSL_FILETYPE_PEM) != 1 ||
          SSL_CTX_use_PrivateKey_file(ctx_, script_.tls->key.c_str(), SSL_FILETYPE_PEM) != 1) {
        ADD_FAILURE() << "cannot load the test certificate";
      }
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedService() {
    stop_ = true;
    thread_.join();
    for (int held : held_) ::close(held);
    ::close(fd_);
    if (ctx_) SSL_CTX_free(ctx_);
  }
  ScriptedService(const ScriptedService&) = delete;
  ScriptedService& operator=(const ScriptedService&) = delete;

 private:
  // Waits up to `limit` unless stopped; false when stopped.
  bool pause(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!stop_ && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return !stop_;
  }

  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) != 1) continue;
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      if (script_.silent) {
        held_.push_back(client);
        continue;
      }
      if (!pause(script_.delay)) {
        ::close(client);
        return;
      }
      if (ctx_) {
        answer_tls(client);
      } else {
        (void)!::send(client, script_.answer.data(), script_.answer.size(), MSG_NOSIGNAL);
      }
      ::close(client);
    }
  }

  void answer_tls(int client) {
    timeval limit{2, 0};
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, client);
    if (SSL_accept(ssl) == 1) {
      char request[2048];
      if (SSL_read(ssl, request, sizeof request) > 0) {
        SSL_write(ssl, script_.answer.data(), static_cast<int>(script_.answer.size()));
      }
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
  }

  ServiceScript script_;
  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  std::vector<int> held_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace kalvenor::test
