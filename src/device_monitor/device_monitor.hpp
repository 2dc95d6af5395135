// Background reachability: a DeviceMonitorService probes a fixed device list once at start and then on an
// interval, keeps each address's last status and announces changes on a broadcast channel of 100 updates.
// Its probe is ICMP, then TCP ports, rejecting connections that completed in under a millisecond and those
// whose peer is the loopback while the target is not. Everything runs on the runtime's loop; stop() ends a
// service at once (probes in flight end within their time-outs, their outcomes are dropped).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string_view>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/broadcast.hpp"
#include "platform/json.hpp"

namespace kalvenor::device_monitor {

struct MonitoredDevice {
  std::string ip;
  std::optional<std::vector<std::uint16_t>> probe_ports;  // absent: the configuration's default ports
  std::optional<bool> is_enabled;                          // false: never probed
};
// An object, or an array of the three values in this order.
void from_json(const json& value, MonitoredDevice& device);

struct DeviceStatusUpdate {
  std::string ip;
  std::string status;  // "online" / "offline"
  std::optional<std::uint64_t> latency_ms;
  std::optional<std::uint16_t> reachable_port;
  std::string probe_method;  // "icmp" / "tcp" / "icmp+tcp"
  std::string timestamp;     // local RFC 3339 with its offset
};
void to_json(json& out, const DeviceStatusUpdate& update);

struct MonitorConfig {
  std::vector<std::uint16_t> default_ports{22, 161};
  std::uint64_t check_interval = 60;
  std::uint64_t probe_timeout = 3;
  std::size_t concurrency = 10;
};

using UpdateChannel = Broadcast<DeviceStatusUpdate>;

class DeviceMonitorService {
 public:
  static std::shared_ptr<DeviceMonitorService> create(MonitorConfig config);

  // Holders subscribe their receivers here; a receiver sees the updates sent after it subscribed.
  virtual std::shared_ptr<UpdateChannel> updates() const = 0;
  // Starts the initial sweep, then the periodic ones, and returns at once.
  virtual void start(std::vector<MonitoredDevice> devices) = 0;
  // No further probe, sweep or update; the channel closes. Safe from any thread, more than once.
  virtual void stop() = 0;
  virtual ~DeviceMonitorService() = default;
};

// "Some(5)" / "None", as the monitors' lines write optional numbers.
template <class T>
std::string option_text(const std::optional<T>& value) {
  return value ? fmt::format("Some({})", *value) : std::string("None");
}

// The probes one cycle of the smart and simple monitors runs at once: 5..10, 5 when not given.
inline std::size_t sweep_share(std::optional<std::uint64_t> given) {
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(given.value_or(5), 5, 10));
}

// The monitors of one kind that run now, so that shutdown and tests can stop them. A kind holds at most
// kMaxRunning services: a further start is refused rather than letting one caller pile up probes.
class RunningMonitors {
 public:
  static constexpr std::size_t kMaxRunning = 16;
  using Stop = std::function<void()>;

  // False when the kind is full.
  bool add(Stop stop);
  void stop_all();

 private:
  std::mutex mutex_;
  std::vector<Stop> entries_;
};

// The text refusing a start beyond RunningMonitors::kMaxRunning.
std::string too_many_monitors(std::string_view kind);

// The services started by start_device_monitor.
RunningMonitors& device_monitors();

}  // namespace kalvenor::device_monitor
