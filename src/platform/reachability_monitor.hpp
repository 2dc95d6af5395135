// The engine of the background reachability monitors (device, smart and simple): it probes a fixed device
// list once at start and then on a tick loop, at most `concurrency` probes at once, keeps each address's last
// status and hands every outcome, with whether it is a change, to the kind's probe policy. A policy says how a
// device is probed, what is printed and where announcements go. Everything but the probes runs on the
// monitor's strand; stop() ends a monitor at once (probes in flight end within their time-outs, their outcomes
// are dropped).
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "platform/result.hpp"
#include "platform/steady_clock.hpp"
#include "platform/tick_loop.hpp"

namespace kalvenor {

// One device as the engine sees it.
struct ReachTarget {
  std::string ip;
  std::vector<std::uint16_t> ports;  // the TCP step's ports, for the kinds that have one
  bool enabled = true;               // false: never probed
};

struct ReachOutcome {
  std::string ip;
  std::string status;  // "online" / "offline", or kNotMeasured
  std::optional<std::uint64_t> latency_ms;
  std::optional<std::uint16_t> reachable_port;
  std::string method;
};
using ReachDone = std::function<void(ReachOutcome)>;

// The status of a probe that could not be made (its echo found no place among those under way within the longest
// wait, so nothing was sent): neither online nor offline. Such a sample alone is not recorded and not announced;
// the address keeps the status it had. From the `kNotMeasuredRunShown`th in a row on, the address's status is
// this one (unknown), so that a flood of probes cannot keep showing a down device as it was last measured.
inline constexpr std::string_view kNotMeasured = "unmeasured";
inline constexpr std::size_t kNotMeasuredRunShown = 3;

class ReachabilityMonitor;

class ProbePolicy {
 public:
  // Before the first cycle, on the strand (the start line, a mode to settle); `ready` may run on any thread.
  // Work that outlives this call checks `monitor.stopped()` before it logs.
  virtual void prepare(std::size_t devices, ReachabilityMonitor& monitor, std::function<void()> ready) = 0;
  // Whether a cycle sweeps its `enabled` of `devices`; false ends the cycle.
  virtual bool open_cycle(std::size_t enabled, std::size_t devices) = 0;
  // One device's probe; `done` may run on any thread.
  virtual void probe(const ReachTarget& target, ReachDone done) = 0;
  // A sweep is over, before its outcomes are announced.
  virtual void swept(std::size_t outcomes, bool first) = 0;
  // Each outcome in device order, its status already recorded; `changed`: the address is new or its status
  // differs from the one recorded before.
  virtual void announce(const ReachOutcome& outcome, bool changed, bool first, ReachabilityMonitor& monitor) = 0;
  virtual ~ProbePolicy() = default;
};

class ReachabilityMonitor : public std::enable_shared_from_this<ReachabilityMonitor> {
 public:
  struct Schedule {
    std::uint64_t check_interval = 60;  // seconds between cycles; 0 counts as 1
    std::size_t concurrency = 5;
    std::shared_ptr<SteadyClock> clock = system_steady_clock();
  };

  static std::shared_ptr<ReachabilityMonitor> create(Schedule schedule, std::shared_ptr<ProbePolicy> policy);

  // The first cycle, then the tick loop (its first tick at once); returns at once.
  void start(std::vector<ReachTarget> targets);
  // No further probe, cycle or announcement. Safe from any thread, more than once.
  void stop();
  bool stopped() const { return stopped_; }
  // Runs `task` on the strand once `delay` has passed on the monitor's clock, unless stopped by then.
  void after(std::chrono::steady_clock::duration delay, std::function<void()> task);

  ReachabilityMonitor(Schedule schedule, std::shared_ptr<ProbePolicy> policy);

 private:
  void cycle(bool first, std::function<void()> finished);
  void repeat();
  // True when the address is new or its status changed.
  bool record(const std::string& ip, const std::string& status);
  // Whether the outcome is recorded: every measured one, and one not measured that ends a long enough run of them.
  bool recorded(const ReachOutcome& outcome);

  const Schedule schedule_;
  const std::shared_ptr<ProbePolicy> policy_;
  boost::asio::strand<boost::asio::io_context::executor_type> strand_;
  std::atomic<bool> stopped_{false};
  std::mutex mutex_;  // guards loop_
  std::shared_ptr<TickLoop> loop_;
  std::vector<ReachTarget> targets_;                    // set on the strand before the first cycle, then read-only
  std::map<std::string, std::string> statuses_;         // on the strand
  std::map<std::string, std::size_t> unmeasured_runs_;  // on the strand: samples not measured in a row, per address
};

// "Some(5)" / "None", as the monitors' lines write optional numbers.
template <class T>
std::string option_text(const std::optional<T>& value) {
  return value ? fmt::format("Some({})", *value) : std::string("None");
}

// The probes one cycle of the smart and simple monitors runs at once: 5..10, 5 when not given.
inline std::size_t sweep_share(std::optional<std::uint64_t> given) {
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(given.value_or(5), 5, 10));
}

// Who started a background service: the signed-in user, and whether that user may reach any address (else only the
// inventory's).
struct MonitorStarter {
  std::string user;
  bool operates = false;

  // Whether this starter may take the place of a service `running` started: it needs the standing that service was
  // started with, unless it is the same user's.
  bool may_replace(const MonitorStarter& running) const {
    return operates || !running.operates || running.user == user;
  }
};

// The monitors of one kind that run now, so that shutdown and tests can stop them. A kind holds at most
// kMaxRunning services, so no caller piles up probes. A start on a full kind takes the place of the oldest service
// its starter may replace; without one it is refused with the kind `tooManyMonitors`.
class RunningMonitors {
 public:
  static constexpr std::size_t kMaxRunning = 16;
  using Stop = std::function<void()>;

  // Adds the service `stop` ends; `kind` names the kind in the refusal.
  Result<void> add(std::string_view kind, const MonitorStarter& starter, Stop stop);
  // Adds `monitor` and starts it over `targets`.
  Result<void> launch(std::string_view kind, const MonitorStarter& starter,
                      std::shared_ptr<ReachabilityMonitor> monitor, std::vector<ReachTarget> targets);
  void stop_all();

 private:
  struct Entry {
    MonitorStarter starter;
    Stop stop;
  };
  std::mutex mutex_;
  std::vector<Entry> entries_;  // oldest first
};

}  // namespace kalvenor
