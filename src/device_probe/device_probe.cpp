#include "device_probe/device_probe.hpp"

#include <boost/asio/ip/address.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <random>

#include "platform/icmp.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "platform/tcp_connect.hpp"

namespace kalvenor::device_probe {

namespace {

constexpr std::string_view kIcmpMethod = "ICMP Ping";
constexpr std::string_view kTcpMethod = "TCP 端口探测";

std::uint64_t whole_ms(std::chrono::nanoseconds elapsed) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

DeviceProbeResult offline(const std::string& ip, const std::vector<std::uint16_t>& ports) {
  return {ip, "offline", std::string(kTcpMethod), std::nullopt, std::nullopt,
          fmt::format("端口 {} 均无响应", fmt::join(ports, ", "))};
}

std::uint16_t random_identifier() {
  thread_local std::mt19937 generator{std::random_device{}()};
  return static_cast<std::uint16_t>(std::uniform_int_distribution<unsigned>(0, 0xffff)(generator));
}

// The TCP step from port `index` on; shared by the async callbacks.
struct TcpStep : std::enable_shared_from_this<TcpStep> {
  std::string ip;
  std::vector<std::uint16_t> ports;
  std::chrono::nanoseconds bound;
  ProbeDone done;
  std::size_t index = 0;

  void next() {
    if (index >= ports.size()) return done(offline(ip, ports));
    const std::uint16_t port = ports[index++];
    const auto started = std::chrono::steady_clock::now();
    net::async_tcp_connect(Runtime::instance().io(), fmt::format("{}:{}", ip, port), bound,
                           [self = shared_from_this(), port, started](net::ConnectResult result) {
                             if (result.outcome == net::ConnectOutcome::Connected) {
                               const auto elapsed = std::chrono::steady_clock::now() - started;
                               boost::system::error_code ignored;
                               result.socket->close(ignored);
                               const auto ms = whole_ms(elapsed);
                               return self->done({self->ip, "online", std::string(kTcpMethod), ms, port,
                                                  fmt::format("端口 {} 可达，延迟 {}ms", port, ms)});
                             }
                             if (result.outcome == net::ConnectOutcome::TimedOut) {
                               log::info("[Probe]", "{}:{} 超时", self->ip, port);
                             } else {
                               log::info("[Probe]", "{}:{} 连接失败: {}", self->ip, port, result.error);
                             }
                             self->next();
                           });
  }
};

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
  auto step = std::make_shared<TcpStep>();
  step->ip = std::move(ip);
  step->ports = std::move(ports);
  step->bound = net::seconds_bound(timeout_secs);
  step->done = std::move(done);
  step->next();
}

void async_probe_icmp_then_tcp(std::string ip, std::vector<std::uint16_t> ports, std::uint64_t timeout_secs,
                               ProbeDone done) {
  boost::system::error_code not_literal;
  const auto address = boost::asio::ip::make_address(ip, not_literal);
  // The echo is ICMPv4 only: a name or an IPv6 literal is decided by the ports.
  if (not_literal || !address.is_v4()) return async_probe_tcp_ports(std::move(ip), std::move(ports), timeout_secs, std::move(done));
  net::async_icmp_echo(
      Runtime::instance().io(), address, random_identifier(), 0, net::seconds_bound(timeout_secs),
      [ip = std::move(ip), ports = std::move(ports), timeout_secs, done = std::move(done)](net::EchoResult echo) mutable {
        // Any failure of the echo only hands the decision to the ports.
        if (echo.outcome != net::EchoOutcome::Reply) {
          return async_probe_tcp_ports(std::move(ip), std::move(ports), timeout_secs, std::move(done));
        }
        const auto ms = whole_ms(echo.round_trip);
        done({std::move(ip), "online", std::string(kIcmpMethod), ms, std::nullopt,
              fmt::format("ICMP 可达，延迟 {}ms", ms)});
      });
}

DeviceProbeResult probe_icmp_then_tcp(std::string ip, std::vector<std::uint16_t> ports, std::uint64_t timeout_secs) {
  return wait_for([&](ProbeDone done) {
    async_probe_icmp_then_tcp(std::move(ip), std::move(ports), timeout_secs, std::move(done));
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
  struct Batch {
    std::mutex mutex;
    std::vector<std::string> devices;
    std::vector<std::uint16_t> ports;
    std::uint64_t timeout_secs = 0;
    std::vector<std::optional<DeviceProbeResult>> results;
    std::size_t next = 0;
    std::size_t finished = 0;
    std::promise<void> all_done;
  };
  auto batch = std::make_shared<Batch>();
  batch->devices = std::move(devices);
  batch->ports = std::move(ports);
  batch->timeout_secs = timeout_secs;
  batch->results.resize(batch->devices.size());
  const std::size_t total = batch->devices.size();
  if (total == 0) return {};
  auto finished = batch->all_done.get_future();

  // Starts the probe of the next address, if any is left.
  auto start_next = std::make_shared<std::function<void()>>();
  *start_next = [batch, total, weak = std::weak_ptr<std::function<void()>>(start_next)] {
    std::size_t index = 0;
    {
      std::lock_guard lock(batch->mutex);
      if (batch->next >= total) return;
      index = batch->next++;
    }
    async_probe_icmp_then_tcp(batch->devices[index], batch->ports, batch->timeout_secs,
                              [batch, total, index, weak](DeviceProbeResult result) {
                                bool last = false;
                                {
                                  std::lock_guard lock(batch->mutex);
                                  batch->results[index] = std::move(result);
                                  last = ++batch->finished == total;
                                }
                                if (last) return batch->all_done.set_value();
                                if (auto start = weak.lock()) (*start)();
                              });
  };
  const auto permits = static_cast<std::size_t>(std::clamp<std::uint64_t>(concurrency, 1, total));
  for (std::size_t i = 0; i < permits; ++i) (*start_next)();
  finished.wait();

  std::vector<DeviceProbeResult> out;
  out.reserve(total);
  for (auto& result : batch->results) out.push_back(std::move(*result));
  return out;
}

}  // namespace kalvenor::device_probe
