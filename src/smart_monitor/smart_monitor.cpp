#include "smart_monitor/smart_monitor.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>

#include "device_monitor/device_monitor.hpp"
#include "platform/bounded_sweep.hpp"
#include "platform/icmp.hpp"
#include "platform/log.hpp"
#include "platform/record_reader.hpp"
#include "platform/runtime.hpp"
#include "platform/tcp_connect.hpp"
#include "platform/tick_loop.hpp"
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

// Ports in order until one accepts; nothing is logged per port.
struct TcpPing : std::enable_shared_from_this<TcpPing> {
  std::string ip;
  std::vector<std::uint16_t> ports;
  std::uint64_t timeout_secs = 0;
  OutcomeDone done;
  std::size_t index = 0;

  void next() {
    if (index >= ports.size()) return done({ip, "offline", std::nullopt, "tcp"});
    const std::uint16_t port = ports[index++];
    const auto started = std::chrono::steady_clock::now();
    net::async_tcp_connect(Runtime::instance().io(), fmt::format("{}:{}", ip, port), net::seconds_bound(timeout_secs),
                           [self = shared_from_this(), started](net::ConnectResult result) {
                             if (result.outcome != net::ConnectOutcome::Connected) return self->next();
                             boost::system::error_code ignored;
                             result.socket->close(ignored);
                             self->done({self->ip, "online",
                                         timeutil::whole_millis(std::chrono::steady_clock::now() - started), "tcp"});
                           });
  }
};

class Service : public SmartMonitorService, public std::enable_shared_from_this<Service> {
 public:
  explicit Service(SmartMonitorConfig config)
      : config_(std::move(config)), strand_(boost::asio::make_strand(Runtime::instance().io())) {}

  void start(std::vector<MonitoredDevice> devices) override {
    auto self = shared_from_this();
    boost::asio::post(strand_, [self, devices = std::move(devices)]() mutable {
      if (self->stopped_) return;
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
          std::weak_ptr<Service> weak = self;
          std::lock_guard lock(self->loop_mutex_);
          if (self->stopped_) return;
          self->loop_ = TickLoop::start(Runtime::instance().io(), self->config_.check_interval,
                                        [weak](std::function<void()> finished) {
                                          if (auto service = weak.lock()) service->cycle(std::move(finished));
                                        });
        });
      });
    });
  }

  void stop() override {
    stopped_ = true;
    std::shared_ptr<TickLoop> loop;
    {
      std::lock_guard lock(loop_mutex_);
      loop = std::move(loop_);
    }
    if (loop) loop->stop();
  }

 private:
  // `done` runs on the strand with the mode for the service's life.
  void resolve_mode(std::function<void(ProbeMode)> done) {
    if (config_.probe_mode != ProbeMode::Auto) return done(config_.probe_mode);
    ping_icmp("127.0.0.1", kSelfTestTimeoutSecs,
              [self = shared_from_this(), done = std::move(done)](std::optional<std::uint64_t> ms, std::string error) {
                boost::asio::post(self->strand_, [self, done, ms, error] {
                  if (self->stopped_) return;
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
    boost::asio::post(strand_, [self, finished = std::move(finished)] {
      std::vector<std::size_t> enabled;
      for (std::size_t i = 0; i < self->devices_.size(); ++i) {
        if (self->devices_[i].is_enabled) enabled.push_back(i);
      }
      if (self->stopped_ || enabled.empty()) return finished();
      log::say(kArea, "探测启用的设备: {} / {} (模式: {})", enabled.size(), self->devices_.size(),
               mode_text(self->mode_));
      const ProbeMode mode = self->mode_;
      async_bounded_sweep<Outcome>(
          enabled.size(), self->config_.concurrency,
          [self, enabled, mode](std::size_t index, OutcomeDone done) {
            const auto& device = self->devices_[enabled[index]];
            if (self->stopped_) return done({});
            if (mode == ProbeMode::Icmp) {
              return ping_icmp(device.ip, self->config_.ping_timeout,
                               [ip = device.ip, done](std::optional<std::uint64_t> ms, const std::string&) {
                                 done({ip, ms ? "online" : "offline", ms, "icmp"});
                               });
            }
            auto ping = std::make_shared<TcpPing>();
            ping->ip = device.ip;
            ping->ports = device.probe_ports.value_or(self->config_.default_ports);
            ping->timeout_secs = self->config_.ping_timeout;
            ping->done = std::move(done);
            ping->next();
          },
          [self, finished](std::vector<Outcome> outcomes) {
            boost::asio::post(self->strand_, [self, finished, outcomes = std::move(outcomes)] {
              if (!self->stopped_) {
                for (const auto& outcome : outcomes) self->announce(outcome);
              }
              finished();
            });
          });
    });
  }

  void announce(const Outcome& outcome) {
    auto [entry, added] = statuses_.try_emplace(outcome.ip, outcome.status);
    if (!added && entry->second == outcome.status) return;
    entry->second = outcome.status;
    log::say(kArea, "状态变化: {} -> {} (延迟: {}ms, 模式: {})", outcome.ip, outcome.status,
             device_monitor::option_text(outcome.latency_ms), outcome.method);
  }

  const SmartMonitorConfig config_;
  boost::asio::strand<boost::asio::io_context::executor_type> strand_;
  std::atomic<bool> stopped_{false};
  // On the strand only (the devices are read-only once set).
  std::vector<MonitoredDevice> devices_;
  ProbeMode mode_ = ProbeMode::Auto;
  std::map<std::string, std::string> statuses_;
  std::mutex loop_mutex_;
  std::shared_ptr<TickLoop> loop_;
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
