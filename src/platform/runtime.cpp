#include "platform/runtime.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace kalvenor {

namespace {
constexpr std::size_t kBlockingPoolThreads = 64;
constexpr std::size_t kIoThreads = 2;
}  // namespace

struct Runtime::Impl {
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> io_guard{io.get_executor()};
  std::vector<std::thread> io_threads;
  boost::asio::thread_pool blocking{kBlockingPoolThreads};

  std::mutex tasks_mutex;
  std::condition_variable tasks_done;
  std::size_t running_tasks = 0;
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
  }
  std::thread([this, task = std::move(task)] {
    task();
    std::lock_guard lock(impl_->tasks_mutex);
    if (--impl_->running_tasks == 0) impl_->tasks_done.notify_all();
  }).detach();
}

void Runtime::post_blocking(std::function<void()> job) { boost::asio::post(impl_->blocking, std::move(job)); }

boost::asio::io_context& Runtime::io() { return impl_->io; }

std::size_t Runtime::blocking_pool_size() const { return kBlockingPoolThreads; }

void Runtime::wait_idle() {
  std::unique_lock lock(impl_->tasks_mutex);
  impl_->tasks_done.wait(lock, [this] { return impl_->running_tasks == 0; });
}

}  // namespace kalvenor
