#include "platform/runtime.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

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
// A thread that has finished its work waits this long for the next before it ends: starting a thread costs far
// more than waking one (0.3 ms, and several ms on a loaded machine, against tens of microseconds), and a terminal
// starts a task for every keystroke.
constexpr auto kParkedThreadLinger = std::chrono::seconds(30);
constexpr std::size_t kMaxParkedTaskThreads = 32;

// Threads started as work comes, none before: an idle program (the sign-in screen) holds no stacks for them. A
// thread that has finished waits for the next piece of work; the most recently parked one is handed it first.
class ParkingThreads {
 public:
  explicit ParkingThreads(std::size_t max_parked) : max_parked_(max_parked) {}

  // Runs `work`, then `finished` once the thread is listed as free: whoever `finished` tells that the work is
  // done and hands over more finds that very thread.
  void run(std::function<void()> work, std::function<void()> finished) {
    {
      std::lock_guard lock(mutex_);
      if (!parked_.empty()) {
        // Whoever hands work over also takes the thread off the list, so a thread still listed has none.
        Parked* thread = parked_.back();
        parked_.pop_back();
        thread->work = std::move(work);
        thread->finished = std::move(finished);
        thread->handed.notify_one();
        return;
      }
    }
    std::thread([this, work = std::move(work), finished = std::move(finished)]() mutable {
      work_then_park(std::move(work), std::move(finished));
    }).detach();
  }

 private:
  struct Parked {
    std::condition_variable handed;
    std::function<void()> work;
    std::function<void()> finished;
  };

  void work_then_park(std::function<void()> work, std::function<void()> finished) {
    Parked self;
    while (work) {
      work();
      work = nullptr;  // its captures go before anyone learns it is done
      bool parking = false;
      {
        std::lock_guard lock(mutex_);
        parking = parked_.size() < max_parked_;
        if (parking) parked_.push_back(&self);
      }
      std::exchange(finished, nullptr)();
      if (!parking) return;
      std::unique_lock lock(mutex_);
      if (!self.handed.wait_for(lock, kParkedThreadLinger, [&] { return self.work != nullptr; })) {
        std::erase(parked_, &self);
        return;
      }
      work = std::exchange(self.work, nullptr);
      finished = std::exchange(self.finished, nullptr);
    }
  }

  const std::size_t max_parked_;
  std::mutex mutex_;
  std::vector<Parked*> parked_;
};
}  // namespace

struct Runtime::Impl {
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> io_guard{io.get_executor()};
  std::vector<std::thread> io_threads;
  // The blocking pool's threads: never more than kBlockingPoolThreads run jobs (start_waiting_jobs counts them),
  // so as many may wait parked.
  ParkingThreads blocking{kBlockingPoolThreads};
  ParkingThreads task_threads{kMaxParkedTaskThreads};

  // Jobs reach a pool thread only when one is free for them, so the order among families is decided here.
  std::mutex pool_mutex;
  std::array<std::deque<std::function<void()>>, kBlockingFamilyCount> waiting;
  std::array<std::size_t, kBlockingFamilyCount> running{};
  std::size_t running_total = 0;
  std::size_t next_family = 0;  // where the round over the families goes on

  std::mutex tasks_mutex;
  std::condition_variable tasks_done;
  std::size_t running_tasks = 0;

  void task_ended() {
    std::lock_guard lock(tasks_mutex);
    if (--running_tasks == 0) tasks_done.notify_all();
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
      blocking.run(std::move(job), [this, chosen] {
        std::lock_guard lock(pool_mutex);
        --running[chosen];
        --running_total;
        start_waiting_jobs();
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
}

void Runtime::spawn(std::function<void()> task) {
  {
    std::lock_guard lock(impl_->tasks_mutex);
    ++impl_->running_tasks;
  }
  impl_->task_threads.run(std::move(task), [impl = impl_.get()] { impl->task_ended(); });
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
