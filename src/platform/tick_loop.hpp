// A repeating cycle on the runtime's loop: the first tick at once, later ticks every period counted from the
// start, and ticks missed while a long cycle ran fire at once, one after another, until the schedule has
// caught up. Cycles never overlap, and no thread is held between them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/steady_clock.hpp"

namespace boost::asio {
class io_context;
}

namespace kalvenor {

class TickLoop {
 public:
  // A cycle calls `finished` once when it is over.
  using Cycle = std::function<void(std::function<void()> finished)>;

  // `period_seconds` 0 counts as 1 (the schedule needs a positive period); ticks fall by `clock`.
  static std::shared_ptr<TickLoop> start(boost::asio::io_context& io, std::uint64_t period_seconds, Cycle cycle,
                                         std::shared_ptr<SteadyClock> clock = system_steady_clock());

  // No cycle starts after this; a running one is left to finish. Safe from any thread, more than once.
  virtual void stop() = 0;
  virtual ~TickLoop() = default;
};

}  // namespace kalvenor
