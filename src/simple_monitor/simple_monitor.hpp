// The smallest background monitor: one ICMP echo per enabled device and cycle, every ping logged under
// "[Simple Monitor]" (successes on standard output, failures on standard error), changes of status announced
// (the first outcome of an address counts as one).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/json.hpp"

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
};

class SimpleMonitorService {
 public:
  static std::shared_ptr<SimpleMonitorService> create(SimpleMonitorConfig config);
  virtual void start(std::vector<MonitoredDevice> devices) = 0;
  virtual void stop() = 0;
  virtual ~SimpleMonitorService() = default;
};

}  // namespace kalvenor::simple_monitor
