// The blocking pool's family shares: one family never holds more than its share, the others still start, and
// every queued job runs once its family has room again.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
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

}  // namespace
}  // namespace kalvenor
