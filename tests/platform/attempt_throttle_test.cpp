// The throttle's bounded memory: a flood of new keys never pushes out, and so never clears, the count of a key
// that is waiting; past the room the newcomers share one count.
#include <gtest/gtest.h>

#include <string>

#include "platform/attempt_throttle.hpp"
#include "platform/time.hpp"

namespace kalvenor {
namespace {

using namespace std::chrono_literals;

TEST(AttemptThrottle, AFloodOfNewKeysNeverClearsAWaitingKey) {
  timeutil::ScopedClockOverride clock(timeutil::TimePoint(std::chrono::seconds(1'900'000'000)));
  AttemptThrottle throttle(0);
  // Five failures in a row, each after the wait of the one before: the key now waits 16 s.
  for (int wait : {0, 1, 2, 4, 8}) {
    clock.advance(std::chrono::seconds(wait));
    auto attempt = throttle.admit("patient");
    ASSERT_TRUE(attempt) << wait;
    attempt->failed();
  }
  for (std::size_t i = 0; i < 2 * AttemptThrottle::kMaxKeys; ++i) {
    if (auto attempt = throttle.admit("source " + std::to_string(i))) attempt->failed();
  }
  EXPECT_EQ(throttle.admit("patient"), std::unexpected(16s));
  EXPECT_FALSE(throttle.admit("yet another source"));
  // An hour on, the counts are forgotten and there is room again.
  clock.advance(1h);
  EXPECT_TRUE(throttle.admit("yet another source"));
}

}  // namespace
}  // namespace kalvenor
