// A network namespace of the test program's own, entered before any test (and any runtime thread) starts:
// only its loopback exists, and nft rules, sysctls and addresses set in it vanish with the process. Needs
// root; without it `private_network_missing()` says why and the tests skip.
#pragma once

#include <gtest/gtest.h>

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <atomic>
#include <string>
#include <thread>

namespace kalvenor::test {

inline std::string& private_network_missing() {
  static std::string why;
  return why;
}

class PrivateNetwork : public ::testing::Environment {
 public:
  void SetUp() override {
    if (::unshare(CLONE_NEWNET) != 0) {
      private_network_missing() = fmt::format("no network namespace of our own: {}", std::strerror(errno));
      return;
    }
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::snprintf(request.ifr_name, IFNAMSIZ, "lo");
    if (fd < 0 || ::ioctl(fd, SIOCGIFFLAGS, &request) != 0) {
      private_network_missing() = "cannot read the loopback interface";
    } else {
      request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
      if (::ioctl(fd, SIOCSIFFLAGS, &request) != 0)
        private_network_missing() = "cannot bring the loopback interface up";
    }
    if (fd >= 0) ::close(fd);
  }
};

// Runs a shell command inside the namespace (nft, ip, sysctl); true when it exits 0.
inline bool run_in_namespace(const std::string& command) {
  const int status = std::system((command + " >/dev/null 2>&1").c_str());
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A cut route to one TCP port of the namespace: every segment to and from it dropped, both ways, so nothing
// arrives and nothing is refused. Lifted when it goes, or earlier by lift().
class CutRoute {
 public:
  explicit CutRoute(std::uint16_t port) {
    const std::string p = std::to_string(port);
    made_ = run_in_namespace("nft add table inet cut") &&
            run_in_namespace("nft add chain inet cut out '{ type filter hook output priority 0; }'") &&
            run_in_namespace("nft add rule inet cut out tcp dport " + p + " drop") &&
            run_in_namespace("nft add rule inet cut out tcp sport " + p + " drop");
  }
  ~CutRoute() { lift(); }
  CutRoute(const CutRoute&) = delete;
  CutRoute& operator=(const CutRoute&) = delete;
  bool made() const { return made_; }
  void lift() { run_in_namespace("nft delete table inet cut"); }

 private:
  bool made_ = false;
};

// Who may open unprivileged ICMP sockets in this namespace: "0 2147483647" everyone, "1 0" nobody.
inline bool set_ping_group_range(const std::string& range) {
  std::ofstream file("/proc/sys/net/ipv4/ping_group_range");
  file << range;
  file.flush();
  return static_cast<bool>(file);
}

// Accepts and at once closes every TCP connection to one address of the namespace on a random port, and
// counts them.
class CountingListener {
 public:
  explicit CountingListener(const std::string& address) {
    const bool v6 = address.find(':') != std::string::npos;
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (v6) {
      auto& a = reinterpret_cast<sockaddr_in6&>(storage);
      a.sin6_family = AF_INET6;
      ::inet_pton(AF_INET6, address.c_str(), &a.sin6_addr);
      length = sizeof a;
    } else {
      auto& a = reinterpret_cast<sockaddr_in&>(storage);
      a.sin_family = AF_INET;
      ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
      length = sizeof a;
    }
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&storage), length) != 0 || ::listen(fd_, 64) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
      ADD_FAILURE() << "cannot listen on " << address << ": " << std::strerror(errno);
    }
    port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6&>(storage).sin6_port
                     : reinterpret_cast<sockaddr_in&>(storage).sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 20) != 1) continue;
        const int client = ::accept(fd_, nullptr, nullptr);
        if (client >= 0) {
          ++accepted_;
          ::close(client);
        }
      }
    });
  }
  ~CountingListener() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  CountingListener(const CountingListener&) = delete;
  CountingListener& operator=(const CountingListener&) = delete;

  std::uint16_t port() const { return port_; }
  int accepted() const { return accepted_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// A port of this address where nothing listens (connections are refused).
inline std::uint16_t closed_port(const std::string& address) {
  CountingListener probe(address);
  return probe.port();
}

}  // namespace kalvenor::test
