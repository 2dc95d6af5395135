#include "platform/steady_clock.hpp"

#include <boost/asio/steady_timer.hpp>

#include "platform/shared_state.hpp"

namespace kalvenor {

namespace {

class SystemTimer : public SteadyClock::Timer {
 public:
  explicit SystemTimer(boost::asio::any_io_executor executor) : timer_(std::move(executor)) {}

  void wait_until(SteadyClock::time_point at, std::function<void()> due) override {
    timer_.expires_at(at);
    timer_.async_wait([due = std::move(due)](const boost::system::error_code& ec) {
      if (!ec) due();
    });
  }

  void cancel() override { timer_.cancel(); }

 private:
  boost::asio::steady_timer timer_;
};

class SystemClock : public SteadyClock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
  std::shared_ptr<Timer> timer(boost::asio::any_io_executor executor) override {
    return std::make_shared<SystemTimer>(std::move(executor));
  }
};

}  // namespace

std::shared_ptr<SteadyClock> system_steady_clock() {
  static const auto clock = std::make_shared<SystemClock>();
  return clock;
}

std::shared_ptr<SteadyClock> steady_clock_of(const SharedState& state) {
  auto registered = state.get<SteadyClock>();
  return registered ? registered : system_steady_clock();
}

}  // namespace kalvenor
