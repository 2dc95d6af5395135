#include "platform/runtime.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <sys/resource.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace kalvenor {

namespace {
constexpr std::size_t kBlockingPoolThreads = 64;
// A quarter of the pool: as many jobs as a batch runs at once.
constexpr std::size_t kBlockingFamilyShare = kBlockingPoolThreads / 4;
constexpr std::size_t kIoThreads = 2;
// A task thread that has finished waits this long for the next task before it ends, and at most this many wait:
// starting a thread costs far more than waking one (0.3 ms, and several ms on a loaded machine, against tens of
// microseconds), and a terminal starts a task for every keystroke.
constexpr auto kParkedThreadLinger = std::chrono::seconds(30);
constexpr std::size_t kMaxParkedThreads = 32;

// A finished task thread waiting for its next task.
struct ParkedThread {
  std::condition_variable handed;
  std::function<void()> task;
};
}  // namespace

struct Runtime::Impl {
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> io_guard{io.get_executor()};
  std::vector<std::thread> io_threads;
  boost::asio::thread_pool blocking{kBlockingPoolThreads};

  // Jobs reach the thread pool only when a thread is free for them, so the pool's own queue stays empty and
  // the order among families is decided here.
  std::mutex pool_mutex;
  std::array<std::deque<std::function<void()>>, kBlockingFamilyCount> waiting;
  std::array<std::size_t, kBlockingFamilyCount> running{};
  std::size_t running_total = 0;
  std::size_t next_family = 0;  // where the round over the families goes on

  std::mutex tasks_mutex;
  std::condition_variable tasks_done;
  std::size_t running_tasks = 0;
  // The most recently parked thread is handed the next task first (under tasks_mutex).
  std::vector<ParkedThread*> parked;

  void task_thread(std::function<void()> task) {
    ParkedThread self;
    while (task) {
      task();
      task = nullptr;
      std::unique_lock lock(tasks_mutex);
      if (--running_tasks == 0) tasks_done.notify_all();
      if (parked.size() >= kMaxParkedThreads) return;
      parked.push_back(&self);
      // Whoever hands a task over also takes the thread off the list, so a thread still listed has none.
      if (!self.handed.wait_for(lock, kParkedThreadLinger, [&] { return self.task != nullptr; })) {
        std::erase(parked, &self);
        return;
      }
      task = std::exchange(self.task, nullptr);
    }
  }

  // Hands waiting jobs to free threads, one family after another. Called with pool_mutex held.
  void start_waiting_jobs() {
    while (running_total < kBlockingPoolThreads) {
      std::size_t chosen = kBlockingFamilyCount;
      for (std::size_t step = 0; step < kBlockingFamilyCount; ++step) {
        const std::size_t family = (next_family + step) % kBlockingFamilyCount;
        if (!waiting[family].empty() && running[family] < kBlockingFamilyShare) {
          chosen = family;
          break;
        }
      }
      if (chosen == kBlockingFamilyCount) return;
      next_family = (chosen + 1) % kBlockingFamilyCount;
      std::function<void()> job = std::move(waiting[chosen].front());
      waiting[chosen].pop_front();
      ++running[chosen];
      ++running_total;
      boost::asio::post(blocking, [this, chosen, job = std::move(job)] {
        // The thread is given back however the job ends.
        struct Release {
          Impl* impl;
          std::size_t family;
          ~Release() {
            std::lock_guard lock(impl->pool_mutex);
            --impl->running[family];
            --impl->running_total;
            impl->start_waiting_jobs();
          }
        } release{this, chosen};
        job();
      });
    }
  }
};

Runtime& Runtime::instance() {
  // Never destroyed: background tasks may still run while static destructors execute at exit.
  static Runtime* runtime = new Runtime();
  return *runtime;
}

Runtime::Runtime() : impl_(std::make_unique<Impl>()) {
  for (std::size_t i = 0; i < kIoThreads; ++i) {
    impl_->io_threads.emplace_back([this] { impl_->io.run(); });
  }
}

Runtime::~Runtime() {
  impl_->io_guard.reset();
  impl_->io.stop();
  for (auto& t : impl_->io_threads) t.join();
  impl_->blocking.join();
}

void Runtime::spawn(std::function<void()> task) {
  {
    std::lock_guard lock(impl_->tasks_mutex);
    ++impl_->running_tasks;
    if (!impl_->parked.empty()) {
      ParkedThread* thread = impl_->parked.back();
      impl_->parked.pop_back();
      thread->task = std::move(task);
      thread->handed.notify_one();
      return;
    }
  }
  std::thread([impl = impl_.get(), task = std::move(task)]() mutable { impl->task_thread(std::move(task)); }).detach();
}

void Runtime::post_blocking(BlockingFamily family, std::function<void()> job) {
  std::lock_guard lock(impl_->pool_mutex);
  impl_->waiting[static_cast<std::size_t>(family)].push_back(std::move(job));
  impl_->start_waiting_jobs();
}

boost::asio::io_context& Runtime::io() { return impl_->io; }

std::size_t Runtime::blocking_pool_size() const { return kBlockingPoolThreads; }

std::size_t Runtime::blocking_family_share() const { return kBlockingFamilyShare; }

void Runtime::wait_idle() {
  std::unique_lock lock(impl_->tasks_mutex);
  impl_->tasks_done.wait(lock, [this] { return impl_->running_tasks == 0; });
}

void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace kalvenor
