// The smallest background monitor: one ICMP echo per enabled device and cycle, every ping logged under
// "[Simple Monitor]" (successes on standard output, failures on standard error), changes of status announced
// (the first outcome of an address counts as one). It runs on the shared reachability engine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/json.hpp"
#include "platform/reachability_monitor.hpp"
#include "platform/steady_clock.hpp"

namespace kalvenor::simple_monitor {

struct MonitoredDevice {
  std::string ip;
  bool is_enabled = true;
};
// An object (other keys ignored) or an array of the two values; both keys are required, never null.
void from_json(const json& value, MonitoredDevice& device);

struct SimpleMonitorConfig {
  std::uint64_t check_interval = 60;
  std::uint64_t ping_timeout = 3;
  std::size_t concurrency = 5;
  std::shared_ptr<SteadyClock> clock = system_steady_clock();
};

// A simple monitor, not started yet; start it with the devices' reach_targets.
std::shared_ptr<ReachabilityMonitor> create_simple_monitor(SimpleMonitorConfig config);
std::vector<ReachTarget> reach_targets(const std::vector<MonitoredDevice>& devices);

}  // namespace kalvenor::simple_monitor
