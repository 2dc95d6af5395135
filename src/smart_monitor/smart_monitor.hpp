// A background monitor that probes every device by one method for its whole life: ICMP echo, or TCP to a
// short port list; "Auto" decides once at start by pinging 127.0.0.1. It announces changes of status (the
// first outcome of an address counts as one) and logs them under "[Smart Monitor]". It runs on the shared
// reachability engine.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/icmp.hpp"
#include "platform/json.hpp"
#include "platform/reachability_monitor.hpp"
#include "platform/steady_clock.hpp"

namespace kalvenor::smart_monitor {

struct MonitoredDevice {
  std::string ip;
  std::optional<std::vector<std::uint16_t>> probe_ports;  // TCP mode; absent: the default ports
  bool is_enabled = true;
};
// An object, or an array of the three values in this order; `is_enabled` is required and never null.
void from_json(const json& value, MonitoredDevice& device);

enum class ProbeMode : std::uint8_t { Icmp, Tcp, Auto };
// "icmp" and "tcp" exactly; anything else, and nothing, is Auto.
ProbeMode probe_mode_of(const std::optional<std::string>& text);
std::string_view mode_text(ProbeMode mode);  // "ICMP" / "TCP" / "Auto"

struct SmartMonitorConfig {
  std::vector<std::uint16_t> default_ports{22, 161, 443};
  std::uint64_t check_interval = 60;
  std::uint64_t ping_timeout = 3;
  std::size_t concurrency = 5;
  ProbeMode probe_mode = ProbeMode::Auto;
  std::shared_ptr<SteadyClock> clock = system_steady_clock();
  // The echo of the probes and of the start's self-test; empty: the process's ICMPv4 echo (tests give their own).
  using Echo = std::function<void(const std::string& ip, std::chrono::nanoseconds timeout,
                                  std::function<void(net::EchoResult)> done)>;
  Echo echo;
};

// A smart monitor, not started yet; start it with the devices' reach_targets.
std::shared_ptr<ReachabilityMonitor> create_smart_monitor(SmartMonitorConfig config);
// A device without `probe_ports` gets the configuration's default ports.
std::vector<ReachTarget> reach_targets(const std::vector<MonitoredDevice>& devices, const SmartMonitorConfig& config);

}  // namespace kalvenor::smart_monitor
