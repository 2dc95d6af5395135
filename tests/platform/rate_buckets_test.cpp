// The rate buckets' bounded memory: a flood of new keys never refills a spent bucket; past the room the newcomers
// share one bucket, and room comes back as buckets fill up again.
#include <gtest/gtest.h>

#include <string>

#include "platform/rate_buckets.hpp"
#include "platform/time.hpp"

namespace kalvenor {
namespace {

using namespace std::chrono_literals;

TEST(RateBuckets, AFloodOfNewKeysNeverRefillsASpentBucket) {
  timeutil::ScopedClockOverride clock(timeutil::TimePoint(std::chrono::seconds(1'900'000'000)));
  RateBuckets buckets(10, 1);
  ASSERT_TRUE(buckets.spend("spender", 10));
  EXPECT_EQ(buckets.spend("spender", 3), std::unexpected(3s));
  // Newcomers fill the room, each spending a little, so no bucket is full and none is dropped.
  for (std::size_t i = 0; i + 1 < RateBuckets::kMaxKeys; ++i) (void)buckets.spend("key " + std::to_string(i), 1);
  EXPECT_EQ(buckets.spend("spender", 3), std::unexpected(3s));
  // The newcomers past the room draw on one shared bucket.
  int shared = 0;
  for (int i = 0; i < 100; ++i) shared += buckets.spend("late " + std::to_string(i), 1).has_value();
  EXPECT_EQ(shared, 10);
  // Once the buckets fill up again they make room, and a new key has a bucket of its own.
  clock.advance(10s);
  EXPECT_TRUE(buckets.spend("spender", 10));
  EXPECT_TRUE(buckets.spend("newcomer", 10));
  EXPECT_FALSE(buckets.spend("spender", 1));
}

}  // namespace
}  // namespace kalvenor
