// The instruments of the reachability tests, inside the program's private namespace (see private_network.hpp):
//   127.0.0.1  answers echo requests, connections to closed ports are refused
//   127.0.0.2  echo requests silently dropped
//   127.0.0.3  echo requests answered with ICMP host-unreachable
//   127.0.0.4  echo requests and SYNs silently dropped: a host that never answers
//   127.0.0.5  echo requests answered with host-unreachable, SYNs dropped: every probe takes its time-out once
#pragma once

#include <string>

#include "support/private_network.hpp"

namespace kalvenor::test {

inline constexpr const char* kAnswering = "127.0.0.1";
inline constexpr const char* kEchoSilent = "127.0.0.2";
inline constexpr const char* kEchoRejected = "127.0.0.3";
inline constexpr const char* kSilent = "127.0.0.4";
inline constexpr const char* kRejectedThenSilent = "127.0.0.5";

// Loads the rules once per program; returns why not when nft is missing or refuses them.
inline std::string install_reachability_rules() {
  static const std::string why = [] {
    const std::string path = fmt::format("/tmp/kalvenor-reach-rules-{}.nft", ::getpid());
    {
      std::ofstream file(path);
      file << R"(table inet reach {
  chain input {
    type filter hook input priority 0;
    ip daddr 127.0.0.2 icmp type echo-request drop
    ip daddr 127.0.0.3 icmp type echo-request reject with icmp type host-unreachable
    ip daddr 127.0.0.4 icmp type echo-request drop
    ip daddr 127.0.0.4 tcp flags & (syn | ack) == syn drop
    ip daddr 127.0.0.5 icmp type echo-request reject with icmp type host-unreachable
    ip daddr 127.0.0.5 tcp flags & (syn | ack) == syn drop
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

}  // namespace kalvenor::test
