// A steady clock that moves only when the test advances it. Waits that fall due run on their timers'
// executors; `wait_for_pending` lets a test wait until background work has parked on the clock (a tick loop
// waiting for its next tick), which is how a test knows a cycle is over without sleeping.
#pragma once

#include <boost/asio/post.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

#include "platform/steady_clock.hpp"

namespace kalvenor::test {

class ManualClock : public SteadyClock, public std::enable_shared_from_this<ManualClock> {
 public:
  static std::shared_ptr<ManualClock> create() { return std::shared_ptr<ManualClock>(new ManualClock()); }

  time_point now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }

  std::shared_ptr<Timer> timer(boost::asio::any_io_executor executor) override {
    return std::make_shared<ManualTimer>(shared_from_this(), std::move(executor));
  }

  // Moves the clock on; every wait now due runs, earliest first.
  void advance(std::chrono::steady_clock::duration by) {
    std::list<Wait> due;
    {
      std::lock_guard lock(mutex_);
      now_ += by;
      for (auto it = waits_.begin(); it != waits_.end();) {
        if (it->at <= now_) {
          due.push_back(std::move(*it));
          it = waits_.erase(it);
        } else {
          ++it;
        }
      }
    }
    due.sort([](const Wait& a, const Wait& b) { return a.at < b.at; });
    for (auto& wait : due) boost::asio::post(wait.executor, std::move(wait.due));
    changed_.notify_all();
  }

  // Waits (bounded) until exactly `count` waits are pending on the clock.
  bool wait_for_pending(std::size_t count, std::chrono::milliseconds within) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, within, [&] { return waits_.size() == count; });
  }

  std::size_t pending() const {
    std::lock_guard lock(mutex_);
    return waits_.size();
  }

 private:
  struct Wait {
    std::uint64_t timer = 0;
    time_point at;
    boost::asio::any_io_executor executor;
    std::function<void()> due;
  };

  class ManualTimer : public Timer {
   public:
    ManualTimer(std::shared_ptr<ManualClock> clock, boost::asio::any_io_executor executor)
        : clock_(std::move(clock)), executor_(std::move(executor)), id_(clock_->next_id()) {}
    ~ManualTimer() override { cancel(); }
    void wait_until(time_point at, std::function<void()> due) override {
      clock_->add({id_, at, executor_, std::move(due)});
    }
    void cancel() override { clock_->remove(id_); }

   private:
    std::shared_ptr<ManualClock> clock_;
    boost::asio::any_io_executor executor_;
    std::uint64_t id_;
  };

  ManualClock() = default;

  std::uint64_t next_id() {
    std::lock_guard lock(mutex_);
    return ++last_id_;
  }

  void add(Wait wait) {
    {
      std::unique_lock lock(mutex_);
      remove_locked(wait.timer);
      if (wait.at > now_) {
        waits_.push_back(std::move(wait));
        lock.unlock();
        changed_.notify_all();
        return;
      }
    }
    boost::asio::post(wait.executor, std::move(wait.due));
  }

  void remove(std::uint64_t timer) {
    {
      std::lock_guard lock(mutex_);
      remove_locked(timer);
    }
    changed_.notify_all();
  }

  void remove_locked(std::uint64_t timer) {
    waits_.remove_if([timer](const Wait& wait) { return wait.timer == timer; });
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  time_point now_{};
  std::uint64_t last_id_ = 0;
  std::list<Wait> waits_;
};

}  // namespace kalvenor::test
