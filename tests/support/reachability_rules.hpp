// The instruments of the reachability tests, inside the program's private namespace (see private_network.hpp):
//   127.0.0.1  answers echo requests, connections to closed ports are refused
//   127.0.0.2  echo requests silently dropped
//   127.0.0.3  echo requests answered with ICMP host-unreachable
//   127.0.0.4  echo requests and SYNs silently dropped: a host that never answers
//   127.0.0.5  echo requests answered with host-unreachable, SYNs dropped: every probe takes its time-out once
//   127.0.0.70  echo requests dropped, SYNs dropped but to the ports of the set "open" (`open_port_on_filtered`)
//   127.0.0.71  echo requests answered, SYNs dropped
#pragma once

#include <arpa/inet.h>
#include <fmt/format.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "support/private_network.hpp"

namespace kalvenor::test {

inline constexpr const char* kAnswering = "127.0.0.1";
inline constexpr const char* kEchoSilent = "127.0.0.2";
inline constexpr const char* kEchoRejected = "127.0.0.3";
inline constexpr const char* kSilent = "127.0.0.4";
inline constexpr const char* kRejectedThenSilent = "127.0.0.5";
inline constexpr const char* kFiltered = "127.0.0.70";
inline constexpr const char* kEchoOnly = "127.0.0.71";

// Loads the rules once per program; returns why not when nft is missing or refuses them.
inline std::string install_reachability_rules() {
  static const std::string why = [] {
    const std::string path = fmt::format("/tmp/kalvenor-reach-rules-{}.nft", ::getpid());
    {
      std::ofstream file(path);
      file << R"(table inet reach {
  set open { type inet_service; }
  chain input {
    type filter hook input priority 0;
    ip daddr 127.0.0.2 icmp type echo-request drop
    ip daddr 127.0.0.3 icmp type echo-request reject with icmp type host-unreachable
    ip daddr 127.0.0.4 icmp type echo-request drop
    ip daddr 127.0.0.4 tcp flags & (syn | ack) == syn drop
    ip daddr 127.0.0.5 icmp type echo-request reject with icmp type host-unreachable
    ip daddr 127.0.0.5 tcp flags & (syn | ack) == syn drop
    ip daddr 127.0.0.70 icmp type echo-request drop
    ip daddr 127.0.0.70 tcp dport != @open tcp flags & (syn | ack) == syn drop
    ip daddr 127.0.0.71 tcp flags & (syn | ack) == syn drop
  }
}
)";
    }
    const bool loaded = run_in_namespace("nft -f " + path);
    std::remove(path.c_str());
    return loaded ? std::string() : std::string("nft cannot load the test rules");
  }();
  return why;
}

// Lets SYNs to this port of kFiltered through (the rules must be installed).
inline bool open_port_on_filtered(std::uint16_t port) {
  return run_in_namespace(fmt::format("nft add element inet reach open {{ {} }}", port));
}

// Whether a connect of this program to the IPv4 `address` waits for its handshake (a SYN-SENT socket in the
// namespace's TCP table).
inline bool has_pending_connect(const std::string& address) {
  in_addr parsed{};
  if (::inet_pton(AF_INET, address.c_str(), &parsed) != 1) return false;
  const std::string remote = fmt::format("{:08X}:", parsed.s_addr);
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, peer, state;
    if (fields >> slot >> local >> peer >> state && peer.starts_with(remote) && state == "02") return true;
  }
  return false;
}

// Waits, at most `within`, until a connect to `address` is pending (`pending` true) or none is (`pending` false):
// a probe or sweep of a silent address is then under way, or has let go of its sockets.
inline bool wait_for_pending_connect(const std::string& address, std::chrono::milliseconds within,
                                     bool pending = true) {
  for (const auto deadline = std::chrono::steady_clock::now() + within; std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(std::chrono::milliseconds(5))) {
    if (has_pending_connect(address) == pending) return true;
  }
  return has_pending_connect(address) == pending;
}

}  // namespace kalvenor::test
