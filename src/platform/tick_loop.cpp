#include "platform/tick_loop.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <atomic>

namespace kalvenor {

namespace {

// Far enough for any schedule, near enough that the clock arithmetic cannot overflow.
constexpr std::uint64_t kLongestPeriodSeconds = 100ull * 365 * 24 * 3600;

class Loop : public TickLoop, public std::enable_shared_from_this<Loop> {
 public:
  Loop(boost::asio::io_context& io, std::uint64_t period_seconds, Cycle cycle,
       const std::shared_ptr<SteadyClock>& clock)
      : strand_(boost::asio::make_strand(io)),
        timer_(clock->timer(strand_)),
        period_(std::chrono::seconds(std::clamp<std::uint64_t>(period_seconds, 1, kLongestPeriodSeconds))),
        next_(clock->now()),
        cycle_(std::move(cycle)) {}

  void begin() {
    boost::asio::post(strand_, [self = shared_from_this()] { self->arm(); });
  }

  void arm() {
    if (stopped_) return;
    timer_->wait_until(next_, [self = shared_from_this()] {
      if (self->stopped_) return;
      self->next_ += self->period_;
      self->cycle_([self] { boost::asio::post(self->strand_, [self] { self->arm(); }); });
    });
  }

  void stop() override {
    stopped_ = true;
    boost::asio::post(strand_, [self = shared_from_this()] { self->timer_->cancel(); });
  }

 private:
  boost::asio::strand<boost::asio::io_context::executor_type> strand_;
  std::shared_ptr<SteadyClock::Timer> timer_;
  const std::chrono::steady_clock::duration period_;
  std::chrono::steady_clock::time_point next_;
  Cycle cycle_;
  std::atomic<bool> stopped_{false};
};

}  // namespace

std::shared_ptr<TickLoop> TickLoop::start(boost::asio::io_context& io, std::uint64_t period_seconds, Cycle cycle,
                                          std::shared_ptr<SteadyClock> clock) {
  auto loop = std::make_shared<Loop>(io, period_seconds, std::move(cycle), clock);
  loop->begin();
  return loop;
}

}  // namespace kalvenor
