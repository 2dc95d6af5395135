#include "simple_monitor/simple_monitor.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <optional>

#include "device_monitor/device_monitor.hpp"
#include "platform/bounded_sweep.hpp"
#include "platform/icmp.hpp"
#include "platform/log.hpp"
#include "platform/record_reader.hpp"
#include "platform/runtime.hpp"
#include "platform/tcp_connect.hpp"
#include "platform/time.hpp"

namespace kalvenor::simple_monitor {

namespace {

constexpr std::string_view kArea = "[Simple Monitor]";

struct Outcome {
  std::string ip;
  std::string status;
  std::optional<std::uint64_t> latency_ms;
};

void ping_device(const std::string& ip, std::uint64_t timeout_secs, std::function<void(Outcome)> done) {
  const auto started = std::chrono::steady_clock::now();
  net::async_ipv4_echo(
      Runtime::instance().io(), ip, net::seconds_bound(timeout_secs),
      [ip, started, done = std::move(done)](net::EchoResult echo) {
        switch (echo.outcome) {
          case net::EchoOutcome::Reply: {
            const auto ms = timeutil::whole_millis(echo.round_trip);
            log::say(kArea, "Ping 成功: {} (延迟: {}ms)", ip, ms);
            return done({ip, "online", ms});
          }
          case net::EchoOutcome::NotAddress:
            log::info(kArea, "无效的 IP 地址 {}: {}", ip, echo.error);
            break;
          case net::EchoOutcome::NoSocket:
            log::info(kArea, "创建 Ping 客户端失败: {}", echo.error);
            break;
          default:
            log::info(kArea, "Ping 失败: {} (耗时: {}ms) - {}", ip,
                      timeutil::whole_millis(std::chrono::steady_clock::now() - started), echo.error);
        }
        done({ip, "offline", std::nullopt});
      });
}

class Service : public SimpleMonitorService, public std::enable_shared_from_this<Service> {
 public:
  explicit Service(SimpleMonitorConfig config) : config_(config) {}

  void start(std::vector<MonitoredDevice> devices) override {
    auto self = shared_from_this();
    boost::asio::post(cycles_.strand(), [self, devices = std::move(devices)]() mutable {
      if (self->cycles_.stopped()) return;
      self->devices_ = std::move(devices);
      log::say(kArea, "启动监控服务，设备总数: {}", self->devices_.size());
      self->cycle([self] {
        self->cycles_.repeat(self->config_.check_interval,
                             [weak = std::weak_ptr<Service>(self)](std::function<void()> finished) {
                               if (auto service = weak.lock()) service->cycle(std::move(finished));
                             });
      });
    });
  }

  void stop() override { cycles_.stop(); }

 private:
  void cycle(std::function<void()> finished) {
    auto self = shared_from_this();
    boost::asio::post(cycles_.strand(), [self, finished = std::move(finished)] {
      if (self->cycles_.stopped()) return finished();
      const auto enabled = device_monitor::enabled_indices(self->devices_, [](const MonitoredDevice& d) { return d.is_enabled; });
      if (enabled.empty()) {
        log::say(kArea, "没有启用的设备，跳过探测");
        return finished();
      }
      log::say(kArea, "探测启用的设备: {} / {}", enabled.size(), self->devices_.size());
      self->cycles_.sweep<Outcome>(
          enabled.size(), self->config_.concurrency,
          [self, enabled](std::size_t index, std::function<void(Outcome)> done) {
            ping_device(self->devices_[enabled[index]].ip, self->config_.ping_timeout, std::move(done));
          },
          [self](const std::vector<Outcome>& outcomes) {
            for (const auto& outcome : outcomes) self->announce(outcome);
          },
          finished);
    });
  }

  void announce(const Outcome& outcome) {
    if (!cycles_.record(outcome.ip, outcome.status)) return;
    log::say(kArea, "状态变化: {} -> {} (延迟: {}ms)", outcome.ip, outcome.status,
             device_monitor::option_text(outcome.latency_ms));
  }

  const SimpleMonitorConfig config_;
  device_monitor::MonitorCycles cycles_;
  std::vector<MonitoredDevice> devices_;  // set on the strand before the first cycle, then read-only
};

}  // namespace

void from_json(const json& value, MonitoredDevice& device) {
  // Keys beyond the two (probe_ports, …) are not read; an array may hold only the two values.
  RecordReader read(value, "MonitoredDevice", 2);
  device.ip = read.text("ip");
  device.is_enabled = read.boolean("is_enabled");
  read.finish();
}

std::shared_ptr<SimpleMonitorService> SimpleMonitorService::create(SimpleMonitorConfig config) {
  return std::make_shared<Service>(config);
}

}  // namespace kalvenor::simple_monitor
