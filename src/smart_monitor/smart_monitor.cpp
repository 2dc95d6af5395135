#include "smart_monitor/smart_monitor.hpp"

#include <algorithm>
#include <chrono>

#include "platform/icmp.hpp"
#include "platform/log.hpp"
#include "platform/record_reader.hpp"
#include "platform/runtime.hpp"
#include "platform/tcp_connect.hpp"
#include "platform/time.hpp"

namespace kalvenor::smart_monitor {

namespace {

constexpr std::string_view kArea = "[Smart Monitor]";
constexpr std::uint64_t kSelfTestTimeoutSecs = 1;
// A self-test whose echo was not sent (every place of the process's echoes taken) says nothing of the right to
// send one: it is made again, a bounded number of times.
constexpr int kSelfTestAttempts = 5;
constexpr auto kSelfTestRetryDelay = std::chrono::seconds(1);

using Echo = SmartMonitorConfig::Echo;

// One echo: the round trip in whole milliseconds, or why not; `measured` false where no echo was sent for want of a
// place among those under way.
void ping_icmp(const Echo& send, const std::string& ip, std::uint64_t timeout_secs,
               std::function<void(std::optional<std::uint64_t>, std::string, bool measured)> done) {
  auto answered = [done = std::move(done)](net::EchoResult echo) {
    switch (echo.outcome) {
      case net::EchoOutcome::Reply:
        return done(timeutil::whole_millis(echo.round_trip), {}, true);
      case net::EchoOutcome::NoPlace:
        return done(std::nullopt, fmt::format("未测量: {}", echo.error), false);
      case net::EchoOutcome::NotAddress:
        return done(std::nullopt, fmt::format("无效的 IP 地址: {}", echo.error), true);
      case net::EchoOutcome::NoSocket:
        return done(std::nullopt, fmt::format("创建 ICMP 客户端失败: {}", echo.error), true);
      default:
        return done(std::nullopt, fmt::format("Ping 失败: {}", echo.error), true);
    }
  };
  if (send) return send(ip, net::seconds_bound(timeout_secs), std::move(answered));
  net::async_ipv4_echo(Runtime::instance().io(), ip, net::seconds_bound(timeout_secs), std::move(answered));
}

// Ports in order until one accepts, whatever the connect time and peer; nothing is logged per port.
void ping_tcp(const std::string& ip, std::vector<std::uint16_t> ports, std::uint64_t timeout_secs, ReachDone done,
              const net::LookupCaller& lookups) {
  net::async_try_ports(
      Runtime::instance().io(), ip, std::move(ports), net::seconds_bound(timeout_secs),
      [](const net::PortAttempt& attempt) { return attempt.result.outcome == net::ConnectOutcome::Connected; },
      [ip, done = std::move(done)](std::optional<net::PortAttempt> taken) {
        if (!taken) return done({ip, "offline", std::nullopt, std::nullopt, "tcp"});
        done({ip, "online", timeutil::whole_millis(taken->elapsed), std::nullopt, "tcp"});
      },
      lookups);
}

// What sets the smart monitor apart: one probe method for its whole life, settled before the first cycle,
// and changes announced in its log (nobody can subscribe to a smart monitor).
class Policy : public ProbePolicy, public std::enable_shared_from_this<Policy> {
 public:
  Policy(ProbeMode configured, std::uint64_t ping_timeout, Echo echo)
      : mode_(configured), ping_timeout_(ping_timeout), echo_(std::move(echo)) {}

  void prepare(std::size_t devices, ReachabilityMonitor& monitor, std::function<void()> ready) override {
    log::say(kArea, "启动智能监控服务，设备总数: {}", devices);
    resolve_mode(monitor, [self = shared_from_this(), ready = std::move(ready)](ProbeMode mode) {
      self->mode_ = mode;
      if (mode == ProbeMode::Icmp) {
        log::say(kArea, "✅ 已启用 ICMP 模式（管理员权限已获取）");
      } else {
        log::say(kArea, "⚠️ 降级到 TCP 模式（无管理员权限或 ICMP 不可用）");
      }
      ready();
    });
  }

  bool open_cycle(std::size_t enabled, std::size_t devices) override {
    if (enabled == 0) return false;
    log::say(kArea, "探测启用的设备: {} / {} (模式: {})", enabled, devices, mode_text(mode_));
    return true;
  }

  void probe(const ReachTarget& target, ReachDone done) override {
    if (mode_ == ProbeMode::Icmp) {
      return ping_icmp(
          echo_, target.ip, ping_timeout_,
          [ip = target.ip, done = std::move(done)](std::optional<std::uint64_t> ms, const std::string& why,
                                                   bool measured) {
            if (!measured) log::info(kArea, "{}: {}", ip, why);
            done({ip, measured ? (ms ? "online" : "offline") : std::string(kNotMeasured), ms, std::nullopt, "icmp"});
          });
    }
    ping_tcp(target.ip, target.ports, ping_timeout_, std::move(done), lookups_);
  }

  void swept(std::size_t, bool) override {}

  void announce(const ReachOutcome& outcome, bool changed, bool, ReachabilityMonitor&) override {
    if (!changed) return;
    log::say(kArea, "状态变化: {} -> {} (延迟: {}ms, 模式: {})", outcome.ip, outcome.status,
             option_text(outcome.latency_ms), outcome.method);
  }

 private:
  // `done` gets the mode for the monitor's life; Auto pings 127.0.0.1 to decide, again while no echo was sent.
  // A monitor stopped during the self-test says nothing more.
  void resolve_mode(ReachabilityMonitor& monitor, std::function<void(ProbeMode)> done, int attempt = 1) {
    if (mode_ != ProbeMode::Auto) return done(mode_);
    ping_icmp(echo_, "127.0.0.1", kSelfTestTimeoutSecs,
              [self = shared_from_this(), monitor = monitor.shared_from_this(), done = std::move(done), attempt](
                  std::optional<std::uint64_t> ms, std::string error, bool measured) {
                if (monitor->stopped()) return;
                if (ms) {
                  log::say(kArea, "✅ ICMP 权限测试成功");
                  return done(ProbeMode::Icmp);
                }
                if (!measured && attempt < kSelfTestAttempts) {
                  log::say(kArea, "ICMP 权限测试未能进行，稍后重试: {}", error);
                  return monitor->after(kSelfTestRetryDelay, [self, monitor, done, attempt] {
                    self->resolve_mode(*monitor, done, attempt + 1);
                  });
                }
                if (!measured) {
                  log::say(kArea, "ICMP 权限测试 {} 次均未能进行，改用 TCP 模式: {}", kSelfTestAttempts, error);
                  return done(ProbeMode::Tcp);
                }
                log::say(kArea, "❌ ICMP 权限测试失败: {}", error);
                log::say(kArea, "ICMP 权限测试失败，自动降级到 TCP 模式");
                done(ProbeMode::Tcp);
              });
  }

  // Settled in prepare, before any probe; read by the probes after that.
  ProbeMode mode_;
  const std::uint64_t ping_timeout_;
  const net::LookupCaller lookups_;  // however many devices a sweep probes at once, one operation's share of lookups
  const Echo echo_;
};

}  // namespace

void from_json(const json& value, MonitoredDevice& device) {
  RecordReader read(value, "MonitoredDevice", 3);
  device.ip = read.text("ip");
  device.probe_ports = read.optional_ports("probe_ports");
  device.is_enabled = read.boolean("is_enabled");
  read.finish();
}

ProbeMode probe_mode_of(const std::optional<std::string>& text) {
  if (text == "icmp") return ProbeMode::Icmp;
  if (text == "tcp") return ProbeMode::Tcp;
  return ProbeMode::Auto;
}

std::string_view mode_text(ProbeMode mode) {
  switch (mode) {
    case ProbeMode::Icmp:
      return "ICMP";
    case ProbeMode::Tcp:
      return "TCP";
    default:
      return "Auto";
  }
}

std::shared_ptr<ReachabilityMonitor> create_smart_monitor(SmartMonitorConfig config) {
  return ReachabilityMonitor::create(
      {config.check_interval, config.concurrency, config.clock},
      std::make_shared<Policy>(config.probe_mode, config.ping_timeout, std::move(config.echo)));
}

std::vector<ReachTarget> reach_targets(const std::vector<MonitoredDevice>& devices, const SmartMonitorConfig& config) {
  std::vector<ReachTarget> targets;
  targets.reserve(devices.size());
  for (const auto& device : devices) {
    targets.push_back({device.ip, device.probe_ports.value_or(config.default_ports), device.is_enabled});
  }
  return targets;
}

}  // namespace kalvenor::smart_monitor
