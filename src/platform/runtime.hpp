// The async runtime: task threads for asynchronous commands and background services, a bounded blocking-work
// pool for device I/O and remote calls, and an Asio io_context (run by worker threads) for sockets and timers.
#pragma once

#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <type_traits>

namespace boost::asio {
class io_context;
}

namespace kalvenor {

class Runtime {
 public:
  // The process-wide runtime, started on first use.
  static Runtime& instance();

  // Starts `task` on a thread of its own (an asynchronous command, a terminal reader, a monitor). Tasks may
  // block; wait_idle() waits for all of them.
  void spawn(std::function<void()> task);

  // Queues `job` on the blocking-work pool, whose size bounds how many device connections run at once.
  void post_blocking(std::function<void()> job);

  // Runs `fn` on the blocking-work pool and returns its future. Never call from a blocking-pool job itself.
  template <class F>
  auto run_blocking(F fn) -> std::future<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
    auto future = task->get_future();
    post_blocking([task] { (*task)(); });
    return future;
  }

  boost::asio::io_context& io();

  std::size_t blocking_pool_size() const;
  // Blocks until every spawned task has ended (tests and shutdown).
  void wait_idle();

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

 private:
  Runtime();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kalvenor
