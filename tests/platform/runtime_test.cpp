// The blocking pool's family shares: one family never holds more than its share, the others still start, and
// every queued job runs once its family has room again. Spawned tasks: each runs at once on a thread of its own,
// also when finished tasks' threads are taken again, and wait_idle waits for them all.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/runtime.hpp"

namespace kalvenor {
namespace {

using namespace std::chrono_literals;

// Jobs that hold their thread until released, counting how many run at once.
class HeldJobs {
 public:
  void run() {
    const int now = ++running_;
    int seen = most_;
    while (now > seen && !most_.compare_exchange_weak(seen, now)) {
    }
    std::unique_lock lock(mutex_);
    released_cv_.wait_for(lock, 30s, [this] { return released_; });
    --running_;
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    released_cv_.notify_all();
  }
  int running() const { return running_; }
  int most() const { return most_; }

 private:
  std::atomic<int> running_{0};
  std::atomic<int> most_{0};
  std::mutex mutex_;
  std::condition_variable released_cv_;
  bool released_ = false;
};

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(BlockingPool, AFloodOfOneFamilyLeavesRoomForTheOthers) {
  Runtime& runtime = Runtime::instance();
  const std::size_t share = runtime.blocking_family_share();
  ASSERT_LT(share, runtime.blocking_pool_size());

  // More held jobs than the whole pool, all of one family.
  HeldJobs held;
  const std::size_t flood = runtime.blocking_pool_size() + 8;
  std::vector<std::future<void>> flooding;
  for (std::size_t i = 0; i < flood; ++i) {
    flooding.push_back(runtime.run_blocking(BlockingFamily::Snmp, [&held] { held.run(); }));
  }
  ASSERT_TRUE(wait_until([&] { return held.running() == static_cast<int>(share); }));

  // Every other family starts at once while the flood waits.
  for (auto family : {BlockingFamily::Ssh, BlockingFamily::Telnet, BlockingFamily::Upload, BlockingFamily::Batch,
                      BlockingFamily::Service, BlockingFamily::Http}) {
    auto other = runtime.run_blocking(family, [] { return 7; });
    ASSERT_EQ(other.wait_for(10s), std::future_status::ready) << static_cast<int>(family);
    EXPECT_EQ(other.get(), 7);
  }
  EXPECT_EQ(held.running(), static_cast<int>(share));

  held.release();
  for (auto& job : flooding) ASSERT_EQ(job.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(held.most(), static_cast<int>(share));
}

// Tasks that each wait until all of them run: they only finish when every one has a thread of its own.
TEST(SpawnedTasks, EachRunsAtOnceAlsoOnThreadsOfFinishedTasks) {
  Runtime& runtime = Runtime::instance();
  std::mutex mutex;
  std::set<std::thread::id> threads;
  for (const int tasks : {8, 48}) {  // the second round outnumbers the threads the first one left
    HeldJobs held;
    std::atomic<int> finished{0};
    for (int i = 0; i < tasks; ++i) {
      runtime.spawn([&] {
        {
          std::lock_guard lock(mutex);
          threads.insert(std::this_thread::get_id());
        }
        held.run();
        ++finished;
      });
    }
    ASSERT_TRUE(wait_until([&] { return held.running() == tasks; })) << held.running() << " of " << tasks;
    held.release();
    runtime.wait_idle();
    EXPECT_EQ(finished, tasks);
  }
  // The first round's threads took part of the second round's tasks.
  EXPECT_LT(threads.size(), 8u + 48u);
}

TEST(SpawnedTasks, ATaskAfterAnotherTakesItsThread) {
  Runtime& runtime = Runtime::instance();
  std::promise<std::thread::id> first, second;
  runtime.spawn([&] { first.set_value(std::this_thread::get_id()); });
  const auto first_thread = first.get_future().get();
  runtime.wait_idle();
  runtime.spawn([&] { second.set_value(std::this_thread::get_id()); });
  EXPECT_EQ(second.get_future().get(), first_thread);
  runtime.wait_idle();
}

}  // namespace
}  // namespace kalvenor
