// Bounds how fast each key (a user, say) may spend something: a token bucket per key. A key holds at most
// `capacity` and earns `per_second` back; what it spends beyond what it holds is refused with the wait until it
// could, and a refusal spends nothing. Keys are apart, so one key spending all it has never slows another. Kept in
// memory only, on the core's clock (timeutil), so tests move time instead of waiting.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <mutex>
#include <string>
#include <unordered_map>

namespace kalvenor {

class RateBuckets {
 public:
  // Past this many keys, the full buckets (no different from new ones) are dropped first; should every bucket be
  // in use, new keys share one bucket until some fill up again, so a flood of keys never refills a spent one.
  static constexpr std::size_t kMaxKeys = 4096;

  RateBuckets(double capacity, double per_second) : capacity_(capacity), per_second_(per_second) {}
  RateBuckets(const RateBuckets&) = delete;
  RateBuckets& operator=(const RateBuckets&) = delete;

  // Spends `cost` from `key`'s bucket, or answers the wait (at least 1 s) until it holds that much. A cost above
  // the capacity is spent from a full bucket, leaving it in debt.
  std::expected<void, std::chrono::seconds> spend(const std::string& key, double cost);

  // Forgets every key (tests).
  void clear();

 private:
  struct Bucket {
    double level = 0;
    std::int64_t at_ms = 0;
  };
  double level_now(const Bucket& bucket, std::int64_t now_ms) const;

  const double capacity_;
  const double per_second_;
  std::mutex mutex_;
  std::unordered_map<std::string, Bucket> buckets_;
};

}  // namespace kalvenor
