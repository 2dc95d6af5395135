// The monotonic clock that schedules background work (the monitors' cycles, their delayed sends). Production
// runs on the system's steady clock; tests hand in a clock they advance themselves, so a schedule is checked
// tick by tick instead of by waiting on the wall clock.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

namespace kalvenor {

class SharedState;

class SteadyClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;

  // One pending wait at a time; re-arming replaces it.
  class Timer {
   public:
    // `due` runs once on the timer's executor when the clock reaches `at` (at once when it has), unless the
    // wait is cancelled first.
    virtual void wait_until(time_point at, std::function<void()> due) = 0;
    // Call on the timer's executor.
    virtual void cancel() = 0;
    virtual ~Timer() = default;
  };

  virtual time_point now() const = 0;
  virtual std::shared_ptr<Timer> timer(boost::asio::any_io_executor executor) = 0;
  virtual ~SteadyClock() = default;
};

// The system's steady clock.
std::shared_ptr<SteadyClock> system_steady_clock();

// The clock registered in `state` (tests register their own), else the system's.
std::shared_ptr<SteadyClock> steady_clock_of(const SharedState& state);

}  // namespace kalvenor
