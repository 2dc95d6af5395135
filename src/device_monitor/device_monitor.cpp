#include "device_monitor/device_monitor.hpp"

#include <boost/asio/ip/address.hpp>

#include <fmt/ranges.h>

#include <chrono>
#include <sstream>

#include "platform/icmp.hpp"
#include "platform/log.hpp"
#include "platform/record_reader.hpp"
#include "platform/runtime.hpp"
#include "platform/tcp_connect.hpp"
#include "platform/time.hpp"

namespace kalvenor::device_monitor {

namespace {

constexpr std::string_view kArea = "[Monitor Service]";
constexpr std::size_t kChannelCapacity = 100;
constexpr auto kSecondSendDelay = std::chrono::seconds(2);

DeviceStatusUpdate update_of(const ReachOutcome& outcome) {
  return {outcome.ip,         outcome.status,
          outcome.latency_ms, outcome.reachable_port,
          outcome.method,     timeutil::rfc3339_local_exact(timeutil::now())};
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

// The TCP step of the monitor's probe: a connection counts unless it ended at the loopback while the target
// itself is no loopback address (something local answered for it). Its duration proves nothing: on a LAN a
// handshake takes well under a millisecond.
void probe_ports(std::string ip, std::vector<std::uint16_t> ports, std::uint64_t timeout_secs, ReachDone done,
                 const net::LookupCaller& lookups) {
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
      },
      lookups);
}

void probe_device(const std::string& ip, std::vector<std::uint16_t> ports, std::uint64_t timeout_secs, ReachDone done,
                  const net::LookupCaller& lookups) {
  net::async_ipv4_echo(
      Runtime::instance().io(), ip, net::seconds_bound(timeout_secs),
      [ip, ports = std::move(ports), timeout_secs, done = std::move(done), lookups](net::EchoResult echo) mutable {
        if (echo.outcome == net::EchoOutcome::Reply) {
          const auto ms = timeutil::whole_millis(echo.round_trip);
          log::say(kArea, "ICMP 探测成功: {} (延迟: {}ms)", ip, ms);
          return done({ip, "online", ms, std::nullopt, "icmp"});
        }
        if (echo.outcome != net::EchoOutcome::NoPlace) {
          return probe_ports(std::move(ip), std::move(ports), timeout_secs, std::move(done), lookups);
        }
        // No echo was sent: a port that answers still says online, none answering says nothing (not offline).
        log::say(kArea, "ICMP 未测量: {} - {}", ip, echo.error);
        probe_ports(
            std::move(ip), std::move(ports), timeout_secs,
            [done = std::move(done)](ReachOutcome outcome) {
              if (outcome.status != "online") outcome = {outcome.ip, std::string(kNotMeasured), {}, {}, "tcp"};
              done(std::move(outcome));
            },
            lookups);
      });
}

// What sets the device monitor apart: the probe above, the initial sweep announced whole (with one more try
// for an update nobody took), and later sweeps announcing changes only.
class Policy : public ProbePolicy {
 public:
  Policy(std::vector<std::uint16_t> default_ports, std::uint64_t probe_timeout, std::shared_ptr<UpdateChannel> channel)
      : default_ports_(std::move(default_ports)), probe_timeout_(probe_timeout), channel_(std::move(channel)) {}

  const std::vector<std::uint16_t>& default_ports() const { return default_ports_; }

  void prepare(std::size_t devices, ReachabilityMonitor&, std::function<void()> ready) override {
    log::say(kArea, "立即执行初始探测，设备数量: {}", devices);
    ready();
  }

  bool open_cycle(std::size_t, std::size_t) override { return true; }

  void probe(const ReachTarget& target, ReachDone done) override {
    probe_device(target.ip, target.ports, probe_timeout_, std::move(done), lookups_);
  }

  void swept(std::size_t outcomes, bool first) override {
    if (first) log::say(kArea, "初始探测完成，结果数量: {}", outcomes);
  }

  void announce(const ReachOutcome& outcome, bool changed, bool first, ReachabilityMonitor& monitor) override {
    if (first) return announce_initial(outcome, monitor);
    if (changed && channel_->send(update_of(outcome)) > 0) {
      log::say(kArea, "状态变化: {} -> {}", outcome.ip, outcome.status);
    }
  }

 private:
  void announce_initial(const ReachOutcome& outcome, ReachabilityMonitor& monitor) {
    auto update = update_of(outcome);
    const auto first_send = channel_->send_numbered(update);
    if (first_send.admitted > 0) {
      log::say(kArea, "初始状态已发送: {} -> {} (延迟: {}ms, 端口: {}, 方法: {})", update.ip, update.status,
               option_text(update.latency_ms), option_text(update.reachable_port), update.probe_method);
      return;
    }
    // Nobody listens yet (the feed's client may still be connecting): one more try a little later, unless a
    // receiver that held the first send has been admitted since. The try is a repeat, so a page whose handshake
    // is still running, and that holds the first send, does not get the status twice.
    monitor.after(kSecondSendDelay, [channel = channel_, update, sequence = first_send.sequence] {
      if (channel->reached(sequence)) return;
      if (channel->send_again(update, sequence) > 0) {
        log::say(kArea, "延迟发送成功: {} -> {}", update.ip, update.status);
      }
    });
  }

  const std::vector<std::uint16_t> default_ports_;
  const std::uint64_t probe_timeout_;
  const std::shared_ptr<UpdateChannel> channel_;
  const net::LookupCaller lookups_;  // however many devices a sweep probes at once, one operation's share of lookups
};

class Service : public DeviceMonitorService {
 public:
  explicit Service(MonitorConfig config)
      : channel_(UpdateChannel::create(kChannelCapacity)),
        policy_(std::make_shared<Policy>(config.default_ports, config.probe_timeout, channel_)),
        monitor_(ReachabilityMonitor::create({config.check_interval, config.concurrency, config.clock}, policy_)) {}

  std::shared_ptr<UpdateChannel> updates() const override { return channel_; }

  void start(std::vector<MonitoredDevice> devices) override {
    std::vector<ReachTarget> targets;
    targets.reserve(devices.size());
    for (auto& device : devices) {
      targets.push_back({std::move(device.ip), device.probe_ports.value_or(policy_->default_ports()),
                         device.is_enabled.value_or(true)});
    }
    monitor_->start(std::move(targets));
  }

  void stop() override {
    monitor_->stop();
    channel_->close();
  }

 private:
  std::shared_ptr<UpdateChannel> channel_;
  std::shared_ptr<Policy> policy_;
  std::shared_ptr<ReachabilityMonitor> monitor_;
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

RunningMonitors& device_monitors() {
  static RunningMonitors running;
  return running;
}

}  // namespace kalvenor::device_monitor
