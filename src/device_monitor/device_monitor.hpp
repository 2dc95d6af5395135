// Background reachability: a DeviceMonitorService probes a fixed device list once at start and then on an
// interval, keeps each address's last status and announces changes on a broadcast channel of 100 updates.
// Its probe is ICMP, then TCP ports, rejecting connections whose peer is the loopback while the target is
// not. Everything runs on the runtime's loop; stop() ends a
// service at once (probes in flight end within their time-outs, their outcomes are dropped).
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string_view>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "platform/bounded_sweep.hpp"
#include "platform/broadcast.hpp"
#include "platform/json.hpp"
#include "platform/tick_loop.hpp"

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

// What every monitor keeps besides its probes: the stop flag, the periodic cycles that follow the first one,
// and each address's last status, which tells a change from a repeat (touched on the service's strand only).
class MonitorCycles {
 public:
  using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;

  MonitorCycles();
  // Where the service's state lives: everything that touches it runs here.
  const Strand& strand() const { return strand_; }
  bool stopped() const { return stopped_; }

  // One sweep: `probe(index, done)` for each of `count` devices, at most `concurrency` at once; then, on the
  // strand and unless stopped meanwhile, `announce` gets the outcomes in device order; `finished` runs either
  // way. `probe` and `announce` must hold the service (which holds this) until they are done.
  template <class Outcome>
  void sweep(std::size_t count, std::size_t concurrency,
             std::function<void(std::size_t, std::function<void(Outcome)>)> probe,
             std::function<void(const std::vector<Outcome>&)> announce, std::function<void()> finished) {
    async_bounded_sweep<Outcome>(
        count, concurrency,
        [this, probe = std::move(probe)](std::size_t index, std::function<void(Outcome)> done) {
          if (stopped()) return done(Outcome{});
          probe(index, std::move(done));
        },
        [this, announce = std::move(announce), finished = std::move(finished)](std::vector<Outcome> outcomes) {
          boost::asio::post(strand_, [this, announce, finished, outcomes = std::move(outcomes)] {
            if (!stopped()) announce(outcomes);
            finished();
          });
        });
  }

  // Starts the periodic cycles (the first at once) unless stopped meanwhile. `cycle` calls its argument when
  // it is over; hand it a weak reference to the service, so that the loop does not keep the service alive.
  void repeat(std::uint64_t interval_seconds, TickLoop::Cycle cycle);
  // No cycle after this one. Safe from any thread, more than once.
  void stop();
  // Records the status of the address; true when the address is new or its status changed.
  bool record(const std::string& ip, const std::string& status);

 private:
  Strand strand_;
  std::atomic<bool> stopped_{false};
  std::mutex mutex_;
  std::shared_ptr<TickLoop> loop_;
  std::map<std::string, std::string> statuses_;
};

// The indices of the devices to probe, in list order.
template <class Device, class Enabled>
std::vector<std::size_t> enabled_indices(const std::vector<Device>& devices, Enabled enabled) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < devices.size(); ++i) {
    if (enabled(devices[i])) out.push_back(i);
  }
  return out;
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
