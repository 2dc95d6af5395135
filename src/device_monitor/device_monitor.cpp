#include "device_monitor/device_monitor.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <fmt/ranges.h>

#include <chrono>
#include <sstream>

#include "platform/bounded_sweep.hpp"
#include "platform/icmp.hpp"
#include "platform/log.hpp"
#include "platform/record_reader.hpp"
#include "platform/runtime.hpp"
#include "platform/tcp_connect.hpp"
#include "platform/tick_loop.hpp"
#include "platform/time.hpp"

namespace kalvenor::device_monitor {

namespace {

constexpr std::string_view kArea = "[Monitor Service]";
constexpr std::size_t kChannelCapacity = 100;
constexpr auto kSecondSendDelay = std::chrono::seconds(2);

struct Outcome {
  std::string ip;
  std::string status;
  std::optional<std::uint64_t> latency_ms;
  std::optional<std::uint16_t> reachable_port;
  std::string method;
};

DeviceStatusUpdate update_of(const Outcome& outcome) {
  return {outcome.ip,          outcome.status, outcome.latency_ms, outcome.reachable_port, outcome.method,
          timeutil::rfc3339_local_exact(timeutil::now())};
}

std::string endpoint_text(const boost::asio::ip::tcp::endpoint& endpoint) {
  std::ostringstream out;
  out << endpoint;  // "[::1]:22" for IPv6
  return out.str();
}

bool is_loopback(const boost::asio::ip::address& address) {
  // IPv6 only as exactly ::1; a mapped 127.x address does not count.
  return address.is_v4() ? address.to_v4().is_loopback() : address.to_v6() == boost::asio::ip::address_v6::loopback();
}

using OutcomeDone = std::function<void(Outcome)>;

// The TCP step of the monitor's probe: a connection counts unless it ended at the loopback while the target
// itself is no loopback address (something local answered for it). Its duration proves nothing: on a LAN a
// handshake takes well under a millisecond.
void probe_ports(std::string ip, std::vector<std::uint16_t> ports, std::uint64_t timeout_secs, OutcomeDone done) {
  auto shared = std::make_shared<const std::pair<std::string, std::vector<std::uint16_t>>>(ip, ports);
  net::async_try_ports(
      Runtime::instance().io(), std::move(ip), std::move(ports), net::seconds_bound(timeout_secs),
      [shared, timeout_secs](const net::PortAttempt& attempt) {
        const auto& [ip, ports] = *shared;
        const auto port = attempt.port;
        const auto ms = timeutil::whole_millis(attempt.elapsed);
        const auto& result = attempt.result;
        if (result.outcome == net::ConnectOutcome::TimedOut) {
          log::say(kArea, "探测超时: {}:{} ({}秒超时，实际耗时: {}ms)", ip, port, timeout_secs, ms);
          return false;
        }
        if (result.outcome != net::ConnectOutcome::Connected) {
          log::say(kArea, "探测失败: {}:{} - {} (耗时: {}ms)", ip, port, result.error, ms);
          return false;
        }
        if (!result.peer || !result.local) {
          log::say(kArea, "连接无效（无法获取地址）: {}:{} - {}", ip, port, result.address_error);
          return false;
        }
        const std::string peer = endpoint_text(*result.peer);
        if (is_loopback(result.peer->address()) && !ip.starts_with("127.") && !ip.starts_with("::1")) {
          log::say(kArea, "可疑连接（连接到回环地址）: {}:{} -> {}，继续尝试其他端口", ip, port, peer);
          return false;
        }
        log::say(kArea, "探测成功: {}:{} -> {} (延迟: {}ms)", ip, port, peer, ms);
        return true;
      },
      [shared, done = std::move(done)](std::optional<net::PortAttempt> taken) {
        const auto& [ip, ports] = *shared;
        if (taken) return done({ip, "online", timeutil::whole_millis(taken->elapsed), taken->port, "tcp"});
        log::say(kArea, "设备离线: {} (所有端口不可达，已尝试端口: [{}])", ip, fmt::join(ports, ", "));
        done({ip, "offline", std::nullopt, std::nullopt, "icmp+tcp"});
      });
}

void probe_device(const std::string& ip, std::vector<std::uint16_t> ports, std::uint64_t timeout_secs,
                  OutcomeDone done) {
  net::async_ipv4_echo(
      Runtime::instance().io(), ip, net::seconds_bound(timeout_secs),
      [ip, ports = std::move(ports), timeout_secs, done = std::move(done)](net::EchoResult echo) mutable {
        if (echo.outcome == net::EchoOutcome::Reply) {
          const auto ms = timeutil::whole_millis(echo.round_trip);
          log::say(kArea, "ICMP 探测成功: {} (延迟: {}ms)", ip, ms);
          return done({ip, "online", ms, std::nullopt, "icmp"});
        }
        probe_ports(std::move(ip), std::move(ports), timeout_secs, std::move(done));
      });
}

class Service : public DeviceMonitorService, public std::enable_shared_from_this<Service> {
 public:
  explicit Service(MonitorConfig config)
      : config_(std::move(config)),
        channel_(UpdateChannel::create(kChannelCapacity)) {}

  std::shared_ptr<UpdateChannel> updates() const override { return channel_; }

  void start(std::vector<MonitoredDevice> devices) override {
    auto self = shared_from_this();
    boost::asio::post(cycles_.strand(), [self, devices = std::move(devices)]() mutable {
      if (self->cycles_.stopped()) return;
      self->devices_ = std::move(devices);
      log::say(kArea, "立即执行初始探测，设备数量: {}", self->devices_.size());
      self->sweep([self](const std::vector<Outcome>& outcomes) {
        log::say(kArea, "初始探测完成，结果数量: {}", outcomes.size());
        for (const auto& outcome : outcomes) self->announce_initial(outcome);
        self->cycles_.repeat(self->config_.check_interval,
                             [weak = std::weak_ptr<Service>(self)](std::function<void()> finished) {
                               auto service = weak.lock();
                               if (!service) return;
                               service->sweep(
                                   [service](const std::vector<Outcome>& outcomes) {
                                     for (const auto& outcome : outcomes) service->announce_change(outcome);
                                   },
                                   std::move(finished));
                             });
      });
    });
  }

  void stop() override {
    cycles_.stop();
    channel_->close();
  }

 private:
  // Probes the enabled devices, at most `concurrency` at once; `done` runs on the strand with the outcomes
  // in device order, unless the service was stopped meanwhile.
  void sweep(std::function<void(const std::vector<Outcome>&)> done, std::function<void()> finished = [] {}) {
    auto enabled = enabled_indices(devices_, [](const MonitoredDevice& d) { return d.is_enabled.value_or(true); });
    auto self = shared_from_this();
    cycles_.sweep<Outcome>(
        enabled.size(), config_.concurrency,
        [self, enabled](std::size_t index, OutcomeDone finished) {
          const auto& device = self->devices_[enabled[index]];
          probe_device(device.ip, device.probe_ports.value_or(self->config_.default_ports),
                       self->config_.probe_timeout, std::move(finished));
        },
        [self, done = std::move(done)](const std::vector<Outcome>& outcomes) { done(outcomes); },
        std::move(finished));
  }

  void announce_initial(const Outcome& outcome) {
    auto update = update_of(outcome);
    cycles_.record(outcome.ip, outcome.status);
    if (channel_->send(update) > 0) {
      log::say(kArea, "初始状态已发送: {} -> {} (延迟: {}ms, 端口: {}, 方法: {})", update.ip, update.status,
               option_text(update.latency_ms), option_text(update.reachable_port), update.probe_method);
      return;
    }
    // Nobody listens yet (the feed's client may still be connecting): one more try a little later.
    auto timer = std::make_shared<boost::asio::steady_timer>(cycles_.strand(), kSecondSendDelay);
    timer->async_wait([self = shared_from_this(), timer, update](const boost::system::error_code& ec) {
      if (ec || self->cycles_.stopped()) return;
      if (self->channel_->send(update) > 0) log::say(kArea, "延迟发送成功: {} -> {}", update.ip, update.status);
    });
  }

  void announce_change(const Outcome& outcome) {
    if (!cycles_.record(outcome.ip, outcome.status)) return;
    if (channel_->send(update_of(outcome)) > 0) log::say(kArea, "状态变化: {} -> {}", outcome.ip, outcome.status);
  }

  const MonitorConfig config_;
  std::shared_ptr<UpdateChannel> channel_;
  MonitorCycles cycles_;
  std::vector<MonitoredDevice> devices_;  // set on the strand before the first sweep, then read-only
};

}  // namespace

void from_json(const json& value, MonitoredDevice& device) {
  RecordReader read(value, "MonitoredDevice", 3);
  device.ip = read.text("ip");
  device.probe_ports = read.optional_ports("probe_ports");
  device.is_enabled = read.optional_bool("is_enabled");
  read.finish();
}

void to_json(json& out, const DeviceStatusUpdate& update) {
  out = json{{"ip", update.ip},
             {"status", update.status},
             {"latency_ms", update.latency_ms},
             {"reachable_port", update.reachable_port},
             {"probe_method", update.probe_method},
             {"timestamp", update.timestamp}};
}

std::shared_ptr<DeviceMonitorService> DeviceMonitorService::create(MonitorConfig config) {
  return std::make_shared<Service>(std::move(config));
}

MonitorCycles::MonitorCycles() : strand_(boost::asio::make_strand(Runtime::instance().io())) {}

void MonitorCycles::repeat(std::uint64_t interval_seconds, TickLoop::Cycle cycle) {
  std::lock_guard lock(mutex_);
  if (stopped_) return;
  loop_ = TickLoop::start(Runtime::instance().io(), interval_seconds, std::move(cycle));
}

void MonitorCycles::stop() {
  stopped_ = true;
  std::shared_ptr<TickLoop> loop;
  {
    std::lock_guard lock(mutex_);
    loop = std::move(loop_);
  }
  if (loop) loop->stop();
}

bool MonitorCycles::record(const std::string& ip, const std::string& status) {
  auto [entry, added] = statuses_.try_emplace(ip, status);
  if (added) return true;
  if (entry->second == status) return false;
  entry->second = status;
  return true;
}

bool RunningMonitors::add(Stop stop) {
  std::lock_guard lock(mutex_);
  if (entries_.size() >= kMaxRunning) return false;
  entries_.push_back(std::move(stop));
  return true;
}

void RunningMonitors::stop_all() {
  std::vector<Stop> entries;
  {
    std::lock_guard lock(mutex_);
    entries.swap(entries_);
  }
  for (auto& stop : entries) stop();
}

std::string too_many_monitors(std::string_view kind) {
  return fmt::format("{}已有 {} 个在运行，无法再启动", kind, RunningMonitors::kMaxRunning);
}

RunningMonitors& device_monitors() {
  static RunningMonitors running;
  return running;
}

}  // namespace kalvenor::device_monitor
