#include "device_probe/device_probe.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/bounded_sweep.hpp"
#include "platform/error_kinds.hpp"
#include "platform/kinded_lines.hpp"
#include "platform/icmp.hpp"
#include "platform/in_flight_slots.hpp"
#include "platform/log.hpp"
#include "platform/reachability_monitor.hpp"
#include "platform/runtime.hpp"
#include "platform/tcp_connect.hpp"
#include "platform/time.hpp"

namespace kalvenor::device_probe {

namespace {

constexpr std::string_view kIcmpMethod = "ICMP Ping";
constexpr std::string_view kTcpMethod = "TCP 端口探测";

DeviceProbeResult offline(const std::string& ip, const std::vector<std::uint16_t>& ports) {
  return {ip,
          "offline",
          std::string(kTcpMethod),
          std::nullopt,
          std::nullopt,
          make_error(error_kind("probePortsSilent"), {{"ports", fmt::format("{}", fmt::join(ports, ", "))}})};
}

// No echo was sent (no place among the echoes under way came free) and no port answered: nothing says the host is
// down, so the probe measured nothing.
DeviceProbeResult not_measured(const std::string& ip, const std::vector<std::uint16_t>& ports) {
  return {ip,
          std::string(kNotMeasured),
          std::string(kTcpMethod),
          std::nullopt,
          std::nullopt,
          fmt::format("ICMP 未测量，端口 {} 均无响应", fmt::join(ports, ", "))};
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
             {"message", kinded_line(result.message)}};
}

namespace {

// Port attempts one host keeps open at once; a longer list waits for free places in list order.
constexpr std::size_t kPortAttemptsPerHost = 16;

// Connection attempts all probes of the process keep open at once. A poller that probes thousands of devices
// together queues its attempts here instead of running out of descriptors, which would read as hosts offline.
constexpr std::size_t kPortAttemptsInProcess = 1024;

InFlightSlots& attempt_slots() {
  static InFlightSlots slots(kPortAttemptsInProcess);
  return slots;
}

// The echo and the port attempts run side by side, yet the answer is the one the order "echo, then each port in
// turn" gives: the echo when it is answered, else the first port of the list that accepted. An attempt is read
// only once the echo and every port before it have failed, so only those get their "[Probe]" line. A silent host
// thus costs one time-out, not one per method. Once the answer is known, attempts still under way are cancelled.
class SideBySideProbe : public std::enable_shared_from_this<SideBySideProbe> {
 public:
  SideBySideProbe(std::string ip, std::vector<std::uint16_t> ports, std::uint64_t timeout_secs, ProbeDone done,
                  net::LookupCaller caller)
      : ip_(std::move(ip)),
        ports_(std::move(ports)),
        bound_(net::seconds_bound(timeout_secs)),
        caller_(std::move(caller)),
        attempts_(ports_.size()),
        done_(std::move(done)) {}

  void start() {
    std::optional<DeviceProbeResult> answer;
    {
      std::lock_guard lock(mutex_);
      start_attempts();
      answer = settle();  // no echo and no ports: offline at once
    }
    if (answer) return finish(std::move(*answer));
    // The echo is ICMPv4 only: a name or an IPv6 literal is decided by the ports.
    net::async_ipv4_echo(Runtime::instance().io(), ip_, bound_, [self = shared_from_this()](net::EchoResult echo) {
      std::optional<DeviceProbeResult> answer;
      {
        std::lock_guard lock(self->mutex_);
        self->echo_ = echo.outcome;
        if (echo.outcome == net::EchoOutcome::NoPlace)
          log::info("[Probe]", "{} ICMP 未测量: {}", self->ip_, echo.error);
        self->echo_round_trip_ = echo.round_trip;
        answer = self->settle();
      }
      if (answer) self->finish(std::move(*answer));
    });
  }

 private:
  struct Attempt {
    std::optional<net::PortAttempt> outcome;
    net::CancelConnect cancel;  // set while the attempt is under way
  };

  // Under the lock.
  void start_attempts() {
    while (!decided_ && in_flight_ < kPortAttemptsPerHost && next_ < ports_.size() && next_ < first_connected_) {
      const std::size_t index = next_++;
      ++in_flight_;
      attempt_slots().acquire(Runtime::instance().io(), [self = shared_from_this(), index] { self->launch(index); });
    }
  }

  // On a loop thread, holding one of the process's attempt slots.
  void launch(std::size_t index) {
    std::lock_guard lock(mutex_);
    if (decided_ || index > first_connected_) {
      // The answer no longer needs this port: it ends without a connection.
      attempt_slots().release();
      --in_flight_;
      return;
    }
    const auto started = std::chrono::steady_clock::now();
    attempts_[index].cancel = net::async_tcp_connect(
        Runtime::instance().io(), fmt::format("{}:{}", ip_, ports_[index]), bound_,
        [self = shared_from_this(), index, started](net::ConnectResult result) {
          const auto elapsed = std::chrono::steady_clock::now() - started;
          if (result.socket) {
            boost::system::error_code ignored;
            result.socket->close(ignored);  // nothing is sent: the accept alone is the answer
            result.socket.reset();
          }
          attempt_slots().release();
          self->attempt_done(index, net::PortAttempt{self->ports_[index], std::move(result), elapsed});
        },
        caller_);
  }

  void attempt_done(std::size_t index, net::PortAttempt attempt) {
    std::optional<DeviceProbeResult> answer;
    {
      std::lock_guard lock(mutex_);
      --in_flight_;
      attempts_[index].cancel = nullptr;
      if (attempt.result.outcome == net::ConnectOutcome::Connected && index < first_connected_) {
        first_connected_ = index;
        cancel_attempts_from(index + 1);  // a later port can no longer decide
      }
      attempts_[index].outcome = std::move(attempt);
      start_attempts();
      answer = settle();
    }
    if (answer) finish(std::move(*answer));
  }

  // Under the lock: the answer once the serial order can tell it, writing the lines of the ports it went past.
  std::optional<DeviceProbeResult> settle() {
    if (decided_ || !echo_) return std::nullopt;
    if (*echo_ == net::EchoOutcome::Reply) {
      const auto ms = timeutil::whole_millis(echo_round_trip_);
      return decide({ip_, "online", std::string(kIcmpMethod), ms, std::nullopt,
                     make_error(error_kind("probeIcmpReached"), {{"ms", std::to_string(ms)}})});
    }
    for (; judged_ < attempts_.size(); ++judged_) {
      const auto& outcome = attempts_[judged_].outcome;
      if (!outcome) return std::nullopt;
      if (outcome->result.outcome == net::ConnectOutcome::Connected) {
        const auto ms = timeutil::whole_millis(outcome->elapsed);
        return decide({ip_, "online", std::string(kTcpMethod), ms, outcome->port,
                       make_error(error_kind("probePortReached"),
                                  {{"port", std::to_string(outcome->port)}, {"ms", std::to_string(ms)}})});
      }
      if (outcome->result.outcome == net::ConnectOutcome::TimedOut) {
        log::info("[Probe]", "{}:{} 超时", ip_, outcome->port);
      } else {
        log::info("[Probe]", "{}:{} 连接失败: {}", ip_, outcome->port, outcome->result.error);
      }
    }
    if (*echo_ == net::EchoOutcome::NoPlace) return decide(not_measured(ip_, ports_));
    return decide(offline(ip_, ports_));
  }

  DeviceProbeResult decide(DeviceProbeResult answer) {
    decided_ = true;
    cancel_attempts_from(0);
    return answer;
  }

  void cancel_attempts_from(std::size_t first) {
    for (std::size_t i = first; i < next_; ++i) {
      if (attempts_[i].cancel) attempts_[i].cancel();
    }
  }

  void finish(DeviceProbeResult answer) {
    auto done = std::move(done_);
    done(std::move(answer));
  }

  const std::string ip_;
  const std::vector<std::uint16_t> ports_;
  const std::chrono::nanoseconds bound_;
  const net::LookupCaller caller_;  // the ports of a named host share one lookup, a batch its places
  std::mutex mutex_;
  std::optional<net::EchoOutcome> echo_;  // empty while the echo waits
  std::chrono::nanoseconds echo_round_trip_{0};
  std::vector<Attempt> attempts_;  // one per entry of ports_
  std::size_t next_ = 0;           // the next port to start
  std::size_t in_flight_ = 0;
  std::size_t judged_ = 0;  // ports before this one failed, and their lines are written
  std::size_t first_connected_ = SIZE_MAX;
  bool decided_ = false;
  ProbeDone done_;
};

}  // namespace

void async_probe_icmp_then_tcp(std::string ip, std::vector<std::uint16_t> ports, std::uint64_t timeout_secs,
                               ProbeDone done, const net::LookupCaller& caller) {
  std::make_shared<SideBySideProbe>(std::move(ip), std::move(ports), timeout_secs, std::move(done), caller)->start();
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
  // However many probes run at once, the batch's names take no more than one caller's share of lookups.
  const net::LookupCaller batch;
  async_bounded_sweep<DeviceProbeResult>(
      shared->first.size(), static_cast<std::size_t>(std::min<std::uint64_t>(concurrency, SIZE_MAX)),
      [shared, timeout_secs, batch](std::size_t index, ProbeDone done) {
        async_probe_icmp_then_tcp(shared->first[index], shared->second, timeout_secs, std::move(done), batch);
      },
      [all_done](std::vector<DeviceProbeResult> results) { all_done->set_value(std::move(results)); });
  return finished.get();
}

}  // namespace kalvenor::device_probe
