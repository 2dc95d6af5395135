// The network side of the scans: connects that ride out a local shortage, and the prefix scan's probe of one
// host. Everything runs as asynchronous operations on the runtime's loop; no thread is held while waiting.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/tcp_connect.hpp"

namespace boost::asio {
class io_context;
}

namespace kalvenor::ipam {

// A socket refused for want of a local resource waits this long before it is tried again, at most this often.
inline constexpr std::chrono::milliseconds kShortageWait{20};
inline constexpr int kShortageRetries = 250;

// A connect refused for want of a local descriptor, buffer or port is tried again after a short wait (at most
// about 5 s of waiting) instead of being taken as the target's answer. `limit` bounds each attempt.
void connect_past_shortage(boost::asio::io_context& io, std::string target, std::chrono::nanoseconds limit,
                           std::function<void(net::ConnectResult)> done);

struct ScanProbeLimits {
  std::chrono::milliseconds echo{1000};
  std::chrono::milliseconds connect{1000};
  std::chrono::milliseconds banner{1000};
  std::chrono::milliseconds https_connect{1000};
  std::chrono::milliseconds https_total{2000};
};

struct ScanProbeAnswer {
  bool echo_reply = false;
  // False when no place among the echoes under way came free in time, so no echo was sent: a host that offered
  // no port either was not measured, rather than found silent.
  bool echo_sent = true;
  std::vector<std::uint16_t> open_ports;  // 22, then 443, each only when its service answered
};

// ICMPv4 echo, an SSH banner on 22 and an HTTPS answer on 443, always all three, started together and answered
// in that order once all are done: a probe takes its slowest method (at most 2 s), holding up to one ICMP socket
// and two TCP connections. Never fails: a method that cannot be carried out counts as "no". Calls `done` once, on
// a thread of the loop.
void async_probe_ip_auto(boost::asio::io_context& io, std::string address, const ScanProbeLimits& limits,
                         std::function<void(ScanProbeAnswer)> done);

}  // namespace kalvenor::ipam
