// On-demand reachability: one ICMP echo request, then a TCP connection to each port in turn until one accepts.
// The echo and the connections are started together and the answer is read in that order, so a silent host is
// answered after one time-out. Every outcome, an unusable address included, is a DeviceProbeResult; nothing
// here fails.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/host_lookup.hpp"
#include "platform/json.hpp"
#include "platform/result.hpp"

namespace kalvenor::device_probe {

struct DeviceProbeResult {
  std::string ip;      // as the caller wrote it
  std::string status;  // "online" / "offline", or "unmeasured" when no echo was sent and no port answered
  std::string method;  // "ICMP Ping" / "TCP 端口探测"
  std::optional<std::uint64_t> latency_ms;
  std::optional<std::uint16_t> reachable_port;
  Error message;  // how it was reached, or that nothing answered; sent as a kinded line

  friend bool operator==(const DeviceProbeResult&, const DeviceProbeResult&) = default;
};

void to_json(json& out, const DeviceProbeResult& result);

inline const std::vector<std::uint16_t> kDefaultPorts{22, 161};
inline constexpr std::uint64_t kDefaultTimeoutSecs = 3;
inline constexpr std::uint64_t kDefaultConcurrency = 10;

using ProbeDone = std::function<void(DeviceProbeResult)>;

// Calls `done` once on a thread of the runtime's loop; a waiting probe holds no thread. One probe keeps at most
// one echo and 16 connection attempts open at once, and all probes together at most 1,024 attempts. Probes of one
// operation share its `caller`'s places of host name lookups.
void async_probe_icmp_then_tcp(std::string ip, std::vector<std::uint16_t> ports, std::uint64_t timeout_secs,
                               ProbeDone done, const net::LookupCaller& caller = net::LookupCaller());

// The waiting form for the commands.
DeviceProbeResult probe_icmp_then_tcp(std::string ip, std::vector<std::uint16_t> ports, std::uint64_t timeout_secs);

// One result per address, in input order; at most `concurrency` probes in flight (0 counts as 1).
std::vector<DeviceProbeResult> probe_devices_batch(std::vector<std::string> devices, std::vector<std::uint16_t> ports,
                                                   std::uint64_t timeout_secs, std::uint64_t concurrency);

}  // namespace kalvenor::device_probe
