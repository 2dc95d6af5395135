// Background reachability: a DeviceMonitorService probes a fixed device list once at start and then on an
// interval, keeps each address's last status and announces changes on a broadcast channel of 100 updates.
// Its probe is ICMP, then TCP ports, rejecting connections whose peer is the loopback while the target is
// not. It runs on the shared reachability engine; stop() ends a service at once (probes in flight end within
// their time-outs, their outcomes are dropped).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/broadcast.hpp"
#include "platform/json.hpp"
#include "platform/reachability_monitor.hpp"
#include "platform/steady_clock.hpp"

namespace kalvenor::device_monitor {

struct MonitoredDevice {
  std::string ip;
  std::optional<std::vector<std::uint16_t>> probe_ports;  // absent: the configuration's default ports
  std::optional<bool> is_enabled;                         // false: never probed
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
  std::shared_ptr<SteadyClock> clock = system_steady_clock();  // the schedule's ticks and the delayed send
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

// The services started by start_device_monitor.
RunningMonitors& device_monitors();

}  // namespace kalvenor::device_monitor
