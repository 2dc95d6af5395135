#include "platform/rate_buckets.hpp"

#include <algorithm>
#include <cmath>

#include "platform/time.hpp"

namespace kalvenor {

namespace {
constexpr const char* kSharedKey = "\n(every newcomer)";
}  // namespace

double RateBuckets::level_now(const Bucket& bucket, std::int64_t now_ms) const {
  // A clock set back earns nothing.
  const double elapsed = static_cast<double>(std::max<std::int64_t>(now_ms - bucket.at_ms, 0)) / 1000.0;
  return std::min(capacity_, bucket.level + elapsed * per_second_);
}

std::expected<void, std::chrono::seconds> RateBuckets::spend(const std::string& key, double cost) {
  const std::int64_t now = timeutil::unix_millis();
  std::lock_guard lock(mutex_);
  auto found = buckets_.find(key);
  if (found == buckets_.end()) {
    if (buckets_.size() >= kMaxKeys) {
      std::erase_if(buckets_, [&](const auto& entry) { return level_now(entry.second, now) >= capacity_; });
    }
    const bool room = buckets_.size() < kMaxKeys;
    found = buckets_.try_emplace(room ? key : std::string(kSharedKey), Bucket{capacity_, now}).first;
  }
  Bucket& bucket = found->second;
  const double level = level_now(bucket, now);
  const double needed = std::min(cost, capacity_);
  if (level < needed) {
    const double wait = per_second_ > 0 ? (needed - level) / per_second_ : 3600.0;
    return std::unexpected(std::chrono::seconds(std::max<std::int64_t>(1, static_cast<std::int64_t>(std::ceil(wait)))));
  }
  bucket.level = level - cost;
  bucket.at_ms = now;
  return {};
}

void RateBuckets::clear() {
  std::lock_guard lock(mutex_);
  buckets_.clear();
}

}  // namespace kalvenor
