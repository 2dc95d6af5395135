#include "smart_monitor/smart_monitor.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <chrono>

#include "device_monitor/device_monitor.hpp"
#include "platform/bounded_sweep.hpp"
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

struct Outcome {
  std::string ip;
  std::string status;
  std::optional<std::uint64_t> latency_ms;
  std::string method;
};

using OutcomeDone = std::function<void(Outcome)>;

// One echo: the round trip in whole milliseconds, or why not.
void ping_icmp(const std::string& ip, std::uint64_t timeout_secs,
               std::function<void(std::optional<std::uint64_t>, std::string)> done) {
  net::async_ipv4_echo(Runtime::instance().io(), ip, net::seconds_bound(timeout_secs),
                       [done = std::move(done)](net::EchoResult echo) {
                         switch (echo.outcome) {
                           case net::EchoOutcome::Reply:
                             return done(timeutil::whole_millis(echo.round_trip), {});
                           case net::EchoOutcome::NotAddress:
                             return done(std::nullopt, fmt::format("无效的 IP 地址: {}", echo.error));
                           case net::EchoOutcome::NoSocket:
                             return done(std::nullopt, fmt::format("创建 ICMP 客户端失败: {}", echo.error));
                           default:
                             return done(std::nullopt, fmt::format("Ping 失败: {}", echo.error));
                         }
                       });
}

// Ports in order until one accepts, whatever the connect time and peer; nothing is logged per port.
void ping_tcp(const std::string& ip, std::vector<std::uint16_t> ports, std::uint64_t timeout_secs, OutcomeDone done) {
  net::async_try_ports(
      Runtime::instance().io(), ip, std::move(ports), net::seconds_bound(timeout_secs),
      [](const net::PortAttempt& attempt) { return attempt.result.outcome == net::ConnectOutcome::Connected; },
      [ip, done = std::move(done)](std::optional<net::PortAttempt> taken) {
        if (!taken) return done({ip, "offline", std::nullopt, "tcp"});
        done({ip, "online", timeutil::whole_millis(taken->elapsed), "tcp"});
      });
}

class Service : public SmartMonitorService, public std::enable_shared_from_this<Service> {
 public:
  explicit Service(SmartMonitorConfig config) : config_(std::move(config)) {}

  void start(std::vector<MonitoredDevice> devices) override {
    auto self = shared_from_this();
    boost::asio::post(cycles_.strand(), [self, devices = std::move(devices)]() mutable {
      if (self->cycles_.stopped()) return;
      self->devices_ = std::move(devices);
      log::say(kArea, "启动智能监控服务，设备总数: {}", self->devices_.size());
      self->resolve_mode([self](ProbeMode mode) {
        self->mode_ = mode;
        if (mode == ProbeMode::Icmp) {
          log::say(kArea, "✅ 已启用 ICMP 模式（管理员权限已获取）");
        } else {
          log::say(kArea, "⚠️ 降级到 TCP 模式（无管理员权限或 ICMP 不可用）");
        }
        self->cycle([self] {
          self->cycles_.repeat(self->config_.check_interval,
                               [weak = std::weak_ptr<Service>(self)](std::function<void()> finished) {
                                 if (auto service = weak.lock()) service->cycle(std::move(finished));
                               });
        });
      });
    });
  }

  void stop() override { cycles_.stop(); }

 private:
  // `done` runs on the strand with the mode for the service's life.
  void resolve_mode(std::function<void(ProbeMode)> done) {
    if (config_.probe_mode != ProbeMode::Auto) return done(config_.probe_mode);
    ping_icmp("127.0.0.1", kSelfTestTimeoutSecs,
              [self = shared_from_this(), done = std::move(done)](std::optional<std::uint64_t> ms, std::string error) {
                boost::asio::post(self->cycles_.strand(), [self, done, ms, error] {
                  if (self->cycles_.stopped()) return;
                  if (ms) {
                    log::say(kArea, "✅ ICMP 权限测试成功");
                    return done(ProbeMode::Icmp);
                  }
                  log::say(kArea, "❌ ICMP 权限测试失败: {}", error);
                  log::say(kArea, "ICMP 权限测试失败，自动降级到 TCP 模式");
                  done(ProbeMode::Tcp);
                });
              });
  }

  // One cycle on the strand; `finished` runs when its announcements are made (or it was stopped).
  void cycle(std::function<void()> finished) {
    auto self = shared_from_this();
    boost::asio::post(cycles_.strand(), [self, finished = std::move(finished)] {
      const auto enabled = device_monitor::enabled_indices(self->devices_, [](const MonitoredDevice& d) { return d.is_enabled; });
      if (self->cycles_.stopped() || enabled.empty()) return finished();
      log::say(kArea, "探测启用的设备: {} / {} (模式: {})", enabled.size(), self->devices_.size(),
               mode_text(self->mode_));
      const ProbeMode mode = self->mode_;
      self->cycles_.sweep<Outcome>(
          enabled.size(), self->config_.concurrency,
          [self, enabled, mode](std::size_t index, OutcomeDone done) {
            const auto& device = self->devices_[enabled[index]];
            if (mode == ProbeMode::Icmp) {
              return ping_icmp(device.ip, self->config_.ping_timeout,
                               [ip = device.ip, done](std::optional<std::uint64_t> ms, const std::string&) {
                                 done({ip, ms ? "online" : "offline", ms, "icmp"});
                               });
            }
            ping_tcp(device.ip, device.probe_ports.value_or(self->config_.default_ports), self->config_.ping_timeout,
                     std::move(done));
          },
          [self](const std::vector<Outcome>& outcomes) {
            for (const auto& outcome : outcomes) self->announce(outcome);
          },
          finished);
    });
  }

  void announce(const Outcome& outcome) {
    if (!cycles_.record(outcome.ip, outcome.status)) return;
    log::say(kArea, "状态变化: {} -> {} (延迟: {}ms, 模式: {})", outcome.ip, outcome.status,
             device_monitor::option_text(outcome.latency_ms), outcome.method);
  }

  const SmartMonitorConfig config_;
  device_monitor::MonitorCycles cycles_;
  std::vector<MonitoredDevice> devices_;  // set on the strand before the first cycle, then read-only
  ProbeMode mode_ = ProbeMode::Auto;  // on the strand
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

std::shared_ptr<SmartMonitorService> SmartMonitorService::create(SmartMonitorConfig config) {
  return std::make_shared<Service>(std::move(config));
}

}  // namespace kalvenor::smart_monitor
