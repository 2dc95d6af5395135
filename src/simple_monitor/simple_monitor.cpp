#include "simple_monitor/simple_monitor.hpp"

#include <chrono>
#include <optional>

#include "platform/icmp.hpp"
#include "platform/log.hpp"
#include "platform/record_reader.hpp"
#include "platform/runtime.hpp"
#include "platform/tcp_connect.hpp"
#include "platform/time.hpp"

namespace kalvenor::simple_monitor {

namespace {

constexpr std::string_view kArea = "[Simple Monitor]";

void ping_device(const std::string& ip, std::uint64_t timeout_secs, ReachDone done) {
  const auto started = std::chrono::steady_clock::now();
  net::async_ipv4_echo(Runtime::instance().io(), ip, net::seconds_bound(timeout_secs),
                       [ip, started, done = std::move(done)](net::EchoResult echo) {
                         switch (echo.outcome) {
                           case net::EchoOutcome::Reply: {
                             const auto ms = timeutil::whole_millis(echo.round_trip);
                             log::say(kArea, "Ping 成功: {} (延迟: {}ms)", ip, ms);
                             return done({ip, "online", ms, std::nullopt, {}});
                           }
                           case net::EchoOutcome::NotAddress:
                             log::info(kArea, "无效的 IP 地址 {}: {}", ip, echo.error);
                             break;
                           case net::EchoOutcome::NoSocket:
                             log::info(kArea, "创建 Ping 客户端失败: {}", echo.error);
                             break;
                           case net::EchoOutcome::NoPlace:
                             log::info(kArea, "未测量: {} - {}", ip, echo.error);
                             return done({ip, std::string(kNotMeasured), std::nullopt, std::nullopt, {}});
                           default:
                             log::info(kArea, "Ping 失败: {} (耗时: {}ms) - {}", ip,
                                       timeutil::whole_millis(std::chrono::steady_clock::now() - started), echo.error);
                         }
                         done({ip, "offline", std::nullopt, std::nullopt, {}});
                       });
}

// Every cycle alike: the first outcome of an address and every change of status are announced.
class Policy : public ProbePolicy {
 public:
  explicit Policy(std::uint64_t ping_timeout) : ping_timeout_(ping_timeout) {}

  void prepare(std::size_t devices, ReachabilityMonitor&, std::function<void()> ready) override {
    log::say(kArea, "启动监控服务，设备总数: {}", devices);
    ready();
  }

  bool open_cycle(std::size_t enabled, std::size_t devices) override {
    if (enabled == 0) {
      log::say(kArea, "没有启用的设备，跳过探测");
      return false;
    }
    log::say(kArea, "探测启用的设备: {} / {}", enabled, devices);
    return true;
  }

  void probe(const ReachTarget& target, ReachDone done) override {
    ping_device(target.ip, ping_timeout_, std::move(done));
  }

  void swept(std::size_t, bool) override {}

  // Nobody can subscribe to a simple monitor: a change is its log line.
  void announce(const ReachOutcome& outcome, bool changed, bool, ReachabilityMonitor&) override {
    if (!changed) return;
    log::say(kArea, "状态变化: {} -> {} (延迟: {}ms)", outcome.ip, outcome.status, option_text(outcome.latency_ms));
  }

 private:
  const std::uint64_t ping_timeout_;
};

}  // namespace

void from_json(const json& value, MonitoredDevice& device) {
  // Keys beyond the two (probe_ports, …) are not read; an array may hold only the two values.
  RecordReader read(value, "MonitoredDevice", 2);
  device.ip = read.text("ip");
  device.is_enabled = read.boolean("is_enabled");
  read.finish();
}

std::shared_ptr<ReachabilityMonitor> create_simple_monitor(SimpleMonitorConfig config) {
  return ReachabilityMonitor::create({config.check_interval, config.concurrency, config.clock},
                                     std::make_shared<Policy>(config.ping_timeout));
}

std::vector<ReachTarget> reach_targets(const std::vector<MonitoredDevice>& devices) {
  std::vector<ReachTarget> targets;
  targets.reserve(devices.size());
  for (const auto& device : devices) targets.push_back({device.ip, {}, device.is_enabled});
  return targets;
}

}  // namespace kalvenor::simple_monitor
