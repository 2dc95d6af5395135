// Many asynchronous jobs with a bound on how many run at once: the first `concurrency` start at once and each
// finished job starts the next index, so a sweep holds no thread while its jobs wait on the network.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace kalvenor {

// Calls `start(index, finished)` for every index below `count`, at most `concurrency` unfinished at a time
// (0 counts as 1). Each job calls its `finished` once with its result; `done` then gets every result in index
// order, on the thread of the last job to finish (at once for an empty sweep).
template <class R>
void async_bounded_sweep(std::size_t count, std::size_t concurrency,
                         std::function<void(std::size_t, std::function<void(R)>)> start,
                         std::function<void(std::vector<R>)> done) {
  if (count == 0) return done({});
  struct Sweep {
    std::mutex mutex;
    std::size_t count = 0;
    std::size_t next = 0;
    std::size_t finished = 0;
    std::vector<std::optional<R>> results;
    std::function<void(std::size_t, std::function<void(R)>)> start;
    std::function<void(std::vector<R>)> done;

    static void launch(const std::shared_ptr<Sweep>& self) {
      std::size_t index = 0;
      {
        std::lock_guard lock(self->mutex);
        if (self->next >= self->count) return;
        index = self->next++;
      }
      self->start(index, [self, index](R result) {
        bool last = false;
        {
          std::lock_guard lock(self->mutex);
          self->results[index] = std::move(result);
          last = ++self->finished == self->count;
        }
        if (!last) return launch(self);
        std::vector<R> out;
        out.reserve(self->count);
        for (auto& r : self->results) out.push_back(std::move(*r));
        auto finish = std::move(self->done);
        self->start = nullptr;  // the jobs' closures hold this sweep: break the cycle
        finish(std::move(out));
      });
    }
  };
  auto sweep = std::make_shared<Sweep>();
  sweep->count = count;
  sweep->results.resize(count);
  sweep->start = std::move(start);
  sweep->done = std::move(done);
  const std::size_t permits = std::clamp<std::size_t>(concurrency, 1, count);
  for (std::size_t i = 0; i < permits; ++i) Sweep::launch(sweep);
}

}  // namespace kalvenor
