#include "device_probe/device_probe.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>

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

namespace {

// One probe of the echo and every port at once. The first success answers; when every one has failed, the
// failure does. Callbacks come on any thread of the loop, so the state is kept under a lock.
struct ProbeRace {
  std::mutex mutex;
  std::string ip;
  std::vector<std::uint16_t> ports;
  ProbeDone done;  // emptied once the probe has answered
  std::size_t pending = 0;

  // Records one finished attempt: its success, or nothing for a failure.
  void settle(std::optional<DeviceProbeResult> success) {
    ProbeDone answer;
    DeviceProbeResult result;
    {
      std::lock_guard lock(mutex);
      --pending;
      if (!done) return;
      if (success) {
        result = std::move(*success);
      } else if (pending == 0) {
        result = offline(ip, ports);
      } else {
        return;
      }
      answer = std::move(done);
      done = nullptr;
    }
    answer(std::move(result));
  }
};

}  // namespace

void async_probe_echo_and_ports(std::string ip, std::vector<std::uint16_t> ports, std::uint64_t timeout_secs,
                               ProbeDone done) {
  // A host that drops everything costs one bound, not one per probe: the echo and the ports run side by side.
  // The echo is ICMPv4 only: a name or an IPv6 literal is decided by the ports.
  const std::chrono::nanoseconds bound = net::seconds_bound(timeout_secs);
  auto race = std::make_shared<ProbeRace>();
  race->ip = ip;
  race->ports = ports;
  race->done = std::move(done);
  race->pending = 1 + ports.size();
  auto& io = Runtime::instance().io();
  net::async_ipv4_echo(io, ip, bound, [race](net::EchoResult echo) {
    if (echo.outcome != net::EchoOutcome::Reply) return race->settle(std::nullopt);
    const auto ms = timeutil::whole_millis(echo.round_trip);
    race->settle(DeviceProbeResult{race->ip, "online", std::string(kIcmpMethod), ms, std::nullopt,
                                   fmt::format("ICMP 可达，延迟 {}ms", ms)});
  });
  for (const std::uint16_t port : ports) {
    const auto started = std::chrono::steady_clock::now();
    net::async_tcp_connect(io, fmt::format("{}:{}", ip, port), bound, [race, port, started](net::ConnectResult result) {
      if (result.outcome != net::ConnectOutcome::Connected) {
        if (result.outcome == net::ConnectOutcome::TimedOut) {
          log::info("[Probe]", "{}:{} 超时", race->ip, port);
        } else {
          log::info("[Probe]", "{}:{} 连接失败: {}", race->ip, port, result.error);
        }
        return race->settle(std::nullopt);
      }
      // Nothing is sent: the answered handshake is all the probe needs.
      boost::system::error_code ignored;
      result.socket->close(ignored);
      const auto ms = timeutil::whole_millis(std::chrono::steady_clock::now() - started);
      race->settle(DeviceProbeResult{race->ip, "online", std::string(kTcpMethod), ms, port,
                                     fmt::format("端口 {} 可达，延迟 {}ms", port, ms)});
    });
  }
}

DeviceProbeResult probe_echo_and_ports(std::string ip, std::vector<std::uint16_t> ports, std::uint64_t timeout_secs) {
  return wait_for([&](ProbeDone done) {
    async_probe_echo_and_ports(std::move(ip), std::move(ports), timeout_secs, std::move(done));
  });
}

DeviceProbeResult probe_tcp_ports(std::string ip, std::vector<std::uint16_t> ports, std::uint64_t timeout_secs) {
  return wait_for([&](ProbeDone done) {
    async_probe_tcp_ports(std::move(ip), std::move(ports), timeout_secs, std::move(done));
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
        async_probe_echo_and_ports(shared->first[index], shared->second, timeout_secs, std::move(done));
      },
      [all_done](std::vector<DeviceProbeResult> results) { all_done->set_value(std::move(results)); });
  return finished.get();
}

}  // namespace kalvenor::device_probe
