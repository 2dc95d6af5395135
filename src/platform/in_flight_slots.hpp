// A bound on how many network operations of one kind the whole process keeps under way at once, each holding a
// descriptor while it waits on the network: one past the bound waits for a free place, holding none, in the order
// asked. So many callers together (a poller of thousands of devices, or one who asks for far more) queue instead of
// taking every descriptor of the process. Where the slots have a longest wait, one that found no place by then
// gives up instead of waiting on.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace kalvenor {

class InFlightSlots {
 public:
  explicit InFlightSlots(std::size_t limit, std::optional<std::chrono::nanoseconds> longest_wait = std::nullopt)
      : state_(std::make_shared<State>(limit, longest_wait)) {}

  // A new bound and longest wait from now on, for those asking later (the tests make echoes find no place this
  // way); waiters a raised bound has room for start at once.
  void reconfigure(std::size_t limit, std::optional<std::chrono::nanoseconds> longest_wait) {
    std::vector<Waiter> started;
    {
      std::lock_guard lock(state_->mutex);
      state_->limit = limit;
      state_->longest_wait = longest_wait;
      while (state_->in_use < state_->limit && !state_->waiting.empty()) {
        ++state_->in_use;
        started.push_back(std::move(state_->waiting.begin()->second));
        state_->waiting.erase(state_->waiting.begin());
      }
    }
    for (auto& waiter : started) boost::asio::post(*waiter.io, std::move(waiter.start));
  }

  // Posts `start` to `io` once a place is free; what it starts calls release() once when it ends. Where no place is
  // free within the longest wait, `gave_up` is posted instead, holding no place, with the wait it was given (read
  // with the places, so a reconfiguration meanwhile does not change what it says).
  using GaveUp = std::function<void(std::chrono::nanoseconds waited)>;
  void acquire(boost::asio::io_context& io, std::function<void()> start, GaveUp gave_up = {}) {
    std::optional<std::uint64_t> waiting;
    std::optional<std::chrono::nanoseconds> longest_wait;
    {
      std::lock_guard lock(state_->mutex);
      longest_wait = state_->longest_wait;
      if (state_->in_use < state_->limit) {
        ++state_->in_use;
      } else {
        waiting = ++state_->last_id;
        state_->waiting.emplace(*waiting, Waiter{&io, std::move(start), std::move(gave_up)});
      }
    }
    if (!waiting) return boost::asio::post(io, std::move(start));
    if (!longest_wait) return;
    // A waiter that got its place meanwhile is no longer there when its timer fires.
    auto timer = std::make_shared<boost::asio::steady_timer>(io, *longest_wait);
    timer->async_wait([state = state_, timer, id = *waiting, waited = *longest_wait](const boost::system::error_code&) {
      Waiter waiter;
      {
        std::lock_guard lock(state->mutex);
        auto it = state->waiting.find(id);
        if (it == state->waiting.end()) return;
        waiter = std::move(it->second);
        state->waiting.erase(it);
      }
      if (waiter.gave_up)
        boost::asio::post(*waiter.io, [gave_up = std::move(waiter.gave_up), waited] { gave_up(waited); });
    });
  }

  void release() {
    Waiter next;
    {
      std::lock_guard lock(state_->mutex);
      // A lowered bound leaves places in use beyond it: they end without passing on.
      if (state_->waiting.empty() || state_->in_use > state_->limit) {
        --state_->in_use;
        return;
      }
      // The place passes on to the longest waiting.
      next = std::move(state_->waiting.begin()->second);
      state_->waiting.erase(state_->waiting.begin());
    }
    boost::asio::post(*next.io, std::move(next.start));
  }

 private:
  struct Waiter {
    boost::asio::io_context* io = nullptr;
    std::function<void()> start;
    GaveUp gave_up;
  };
  struct State {
    State(std::size_t limit, std::optional<std::chrono::nanoseconds> longest_wait)
        : limit(limit), longest_wait(longest_wait) {}
    std::size_t limit;
    std::optional<std::chrono::nanoseconds> longest_wait;
    std::mutex mutex;
    std::size_t in_use = 0;
    std::uint64_t last_id = 0;
    std::map<std::uint64_t, Waiter> waiting;  // by the order asked
  };

  // Shared with the timers of the waiters, which may fire after the slots are gone.
  std::shared_ptr<State> state_;
};

}  // namespace kalvenor
