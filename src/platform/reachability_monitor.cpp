#include "platform/reachability_monitor.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>

#include "platform/bounded_sweep.hpp"
#include "platform/error_kinds.hpp"
#include "platform/runtime.hpp"

namespace kalvenor {

std::shared_ptr<ReachabilityMonitor> ReachabilityMonitor::create(Schedule schedule,
                                                                 std::shared_ptr<ProbePolicy> policy) {
  return std::make_shared<ReachabilityMonitor>(std::move(schedule), std::move(policy));
}

ReachabilityMonitor::ReachabilityMonitor(Schedule schedule, std::shared_ptr<ProbePolicy> policy)
    : schedule_(std::move(schedule)),
      policy_(std::move(policy)),
      strand_(boost::asio::make_strand(Runtime::instance().io())) {}

void ReachabilityMonitor::start(std::vector<ReachTarget> targets) {
  boost::asio::post(strand_, [self = shared_from_this(), targets = std::move(targets)]() mutable {
    if (self->stopped_) return;
    self->targets_ = std::move(targets);
    self->policy_->prepare(self->targets_.size(), *self, [self] {
      boost::asio::post(self->strand_, [self] {
        if (!self->stopped_) self->cycle(true, [self] { self->repeat(); });
      });
    });
  });
}

void ReachabilityMonitor::stop() {
  stopped_ = true;
  std::shared_ptr<TickLoop> loop;
  {
    std::lock_guard lock(mutex_);
    loop = std::move(loop_);
  }
  if (loop) loop->stop();
}

void ReachabilityMonitor::after(std::chrono::steady_clock::duration delay, std::function<void()> task) {
  auto timer = schedule_.clock->timer(strand_);
  timer->wait_until(schedule_.clock->now() + delay, [self = shared_from_this(), timer, task = std::move(task)] {
    if (!self->stopped_) task();
  });
}

// Cycles never overlap: the tick loop waits for `finished` before it waits for the next tick.
void ReachabilityMonitor::cycle(bool first, std::function<void()> finished) {
  boost::asio::post(strand_, [self = shared_from_this(), first, finished = std::move(finished)] {
    if (self->stopped_) return finished();
    std::vector<std::size_t> enabled;
    for (std::size_t i = 0; i < self->targets_.size(); ++i) {
      if (self->targets_[i].enabled) enabled.push_back(i);
    }
    if (!self->policy_->open_cycle(enabled.size(), self->targets_.size())) return finished();
    async_bounded_sweep<ReachOutcome>(
        enabled.size(), self->schedule_.concurrency,
        [self, enabled](std::size_t index, ReachDone done) {
          if (self->stopped_) return done(ReachOutcome{});
          self->policy_->probe(self->targets_[enabled[index]], std::move(done));
        },
        [self, first, finished](std::vector<ReachOutcome> outcomes) {
          boost::asio::post(self->strand_, [self, first, finished, outcomes = std::move(outcomes)] {
            if (!self->stopped_) {
              self->policy_->swept(outcomes.size(), first);
              for (const auto& outcome : outcomes) {
                if (!self->recorded(outcome)) continue;
                const bool changed = self->record(outcome.ip, outcome.status);
                self->policy_->announce(outcome, changed, first, *self);
              }
            }
            finished();
          });
        });
  });
}

// The loop holds the monitor weakly, so that a monitor nobody holds ends.
void ReachabilityMonitor::repeat() {
  std::lock_guard lock(mutex_);
  if (stopped_) return;
  loop_ = TickLoop::start(
      Runtime::instance().io(), schedule_.check_interval,
      [weak = weak_from_this()](std::function<void()> finished) {
        if (auto self = weak.lock()) self->cycle(false, std::move(finished));
      },
      schedule_.clock);
}

bool ReachabilityMonitor::recorded(const ReachOutcome& outcome) {
  auto& run = unmeasured_runs_[outcome.ip];
  if (outcome.status != kNotMeasured) {
    run = 0;
    return true;
  }
  run = std::min(run + 1, kNotMeasuredRunShown);
  return run >= kNotMeasuredRunShown;
}

bool ReachabilityMonitor::record(const std::string& ip, const std::string& status) {
  auto [entry, added] = statuses_.try_emplace(ip, status);
  if (added) return true;
  if (entry->second == status) return false;
  entry->second = status;
  return true;
}

Result<void> RunningMonitors::add(std::string_view kind, const MonitorStarter& starter, Stop stop) {
  Stop replaced;
  {
    std::lock_guard lock(mutex_);
    if (entries_.size() >= kMaxRunning) {
      auto oldest = std::find_if(entries_.begin(), entries_.end(),
                                 [&](const Entry& entry) { return starter.may_replace(entry.starter); });
      if (oldest == entries_.end()) {
        return fail(error_kind("tooManyMonitors"),
                    {{"kind", std::string(kind)}, {"count", std::to_string(kMaxRunning)}});
      }
      replaced = std::move(oldest->stop);
      entries_.erase(oldest);
    }
    entries_.push_back(Entry{starter, std::move(stop)});
  }
  if (replaced) replaced();
  return {};
}

Result<void> RunningMonitors::launch(std::string_view kind, const MonitorStarter& starter,
                                     std::shared_ptr<ReachabilityMonitor> monitor, std::vector<ReachTarget> targets) {
  if (auto added = add(kind, starter, [monitor] { monitor->stop(); }); !added) return added;
  monitor->start(std::move(targets));
  return {};
}

void RunningMonitors::stop_all() {
  std::vector<Entry> entries;
  {
    std::lock_guard lock(mutex_);
    entries.swap(entries_);
  }
  for (auto& entry : entries) entry.stop();
}

}  // namespace kalvenor
