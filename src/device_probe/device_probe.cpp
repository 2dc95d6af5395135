#include "device_probe/device_probe.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>

#include "platform/bounded_sweep.hpp"
#include "platform/icmp.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "platform/tcp_connect.hpp"
#include "platform/time.hpp"

namespace kalvenor::device_probe {

namespace {

constexpr std::string_view kIcmpMethod = "ICMP Ping";
constexpr std::string_view kTcpMethod = "TCP 端口探测";

DeviceProbeResult offline(const std::string& ip, const std::vector<std::uint16_t>& ports) {
  return {ip, "offline", std::string(kTcpMethod), std::nullopt, std::nullopt,
          fmt::format("端口 {} 均无响应", fmt::join(ports, ", "))};
}

template <class Start>
DeviceProbeResult wait_for(Start start) {
  auto promise = std::make_shared<std::promise<DeviceProbeResult>>();
  auto future = promise->get_future();
  start([promise](DeviceProbeResult result) { promise->set_value(std::move(result)); });
  return future.get();
}

}  // namespace

void to_json(json& out, const DeviceProbeResult& result) {
  out = json{{"ip", result.ip},
             {"status", result.status},
             {"method", result.method},
             {"latency_ms", result.latency_ms},
             {"reachable_port", result.reachable_port},
             {"message", result.message}};
}

void async_probe_tcp_ports(std::string ip, std::vector<std::uint16_t> ports, std::uint64_t timeout_secs,
                           ProbeDone done) {
  auto shared = std::make_shared<const std::pair<std::string, std::vector<std::uint16_t>>>(ip, ports);
  net::async_try_ports(
      Runtime::instance().io(), std::move(ip), std::move(ports), net::seconds_bound(timeout_secs),
      [shared](const net::PortAttempt& attempt) {
        if (attempt.result.outcome == net::ConnectOutcome::Connected) return true;
        if (attempt.result.outcome == net::ConnectOutcome::TimedOut) {
          log::info("[Probe]", "{}:{} 超时", shared->first, attempt.port);
        } else {
          log::info("[Probe]", "{}:{} 连接失败: {}", shared->first, attempt.port, attempt.result.error);
        }
        return false;
      },
      [shared, done = std::move(done)](std::optional<net::PortAttempt> taken) {
        if (!taken) return done(offline(shared->first, shared->second));
        const auto ms = timeutil::whole_millis(taken->elapsed);
        done({shared->first, "online", std::string(kTcpMethod), ms, taken->port,
              fmt::format("端口 {} 可达，延迟 {}ms", taken->port, ms)});
      });
}

void async_probe_icmp_then_tcp(std::string ip, std::vector<std::uint16_t> ports, std::uint64_t timeout_secs,
                               ProbeDone done) {
  // The echo is ICMPv4 only: a name or an IPv6 literal is decided by the ports.
  const std::chrono::nanoseconds bound = net::seconds_bound(timeout_secs);
  net::async_ipv4_echo(
      Runtime::instance().io(), ip, bound,
      [ip, ports = std::move(ports), timeout_secs, done = std::move(done)](net::EchoResult echo) mutable {
        // Any failure of the echo only hands the decision to the ports.
        if (echo.outcome != net::EchoOutcome::Reply) {
          return async_probe_tcp_ports(std::move(ip), std::move(ports), timeout_secs, std::move(done));
        }
        const auto ms = timeutil::whole_millis(echo.round_trip);
        done({std::move(ip), "online", std::string(kIcmpMethod), ms, std::nullopt,
              fmt::format("ICMP 可达，延迟 {}ms", ms)});
      });
}

DeviceProbeResult probe_icmp_then_tcp(std::string ip, std::vector<std::uint16_t> ports, std::uint64_t timeout_secs) {
  return wait_for([&](ProbeDone done) {
    async_probe_icmp_then_tcp(std::move(ip), std::move(ports), timeout_secs, std::move(done));
  });
}

std::vector<DeviceProbeResult> probe_devices_batch(std::vector<std::string> devices, std::vector<std::uint16_t> ports,
                                                   std::uint64_t timeout_secs, std::uint64_t concurrency) {
  // The batch's permits: a finished probe hands its permit to the next address in input order.
  auto shared = std::make_shared<const std::pair<std::vector<std::string>, std::vector<std::uint16_t>>>(
      std::move(devices), std::move(ports));
  auto all_done = std::make_shared<std::promise<std::vector<DeviceProbeResult>>>();
  auto finished = all_done->get_future();
  async_bounded_sweep<DeviceProbeResult>(
      shared->first.size(), static_cast<std::size_t>(std::min<std::uint64_t>(concurrency, SIZE_MAX)),
      [shared, timeout_secs](std::size_t index, ProbeDone done) {
        async_probe_icmp_then_tcp(shared->first[index], shared->second, timeout_secs, std::move(done));
      },
      [all_done](std::vector<DeviceProbeResult> results) { all_done->set_value(std::move(results)); });
  return finished.get();
}

}  // namespace kalvenor::device_probe
