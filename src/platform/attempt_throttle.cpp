#include "platform/attempt_throttle.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "platform/crypto.hpp"
#include "platform/error_kinds.hpp"
#include "platform/time.hpp"

namespace kalvenor {

namespace {
constexpr std::int64_t to_ms(std::chrono::milliseconds d) { return d.count(); }
}  // namespace

Error too_many_attempts(std::chrono::seconds wait) {
  return make_error(error_kind("tooManyAttempts"),
                    {{"seconds", std::to_string(std::max<std::int64_t>(wait.count(), 1))}});
}

std::string too_many_attempts_text(std::chrono::seconds wait) { return too_many_attempts(wait).message; }

AttemptThrottle::Attempt::Attempt(Attempt&& other) noexcept
    : throttle_(std::exchange(other.throttle_, nullptr)), key_(std::move(other.key_)) {}

AttemptThrottle::Attempt::~Attempt() {
  if (throttle_) throttle_->finish(key_, Outcome::Unknown);
}

void AttemptThrottle::Attempt::failed() {
  if (auto* throttle = std::exchange(throttle_, nullptr)) throttle->finish(key_, Outcome::Failed);
}

void AttemptThrottle::Attempt::succeeded() {
  if (auto* throttle = std::exchange(throttle_, nullptr)) throttle->finish(key_, Outcome::Succeeded);
}

std::int64_t AttemptThrottle::wait_left_ms(const Run& run, std::int64_t now) const {
  // A clock set back never stretches a wait beyond the delay that was given.
  return std::clamp<std::int64_t>(run.last_failure_ms + run.delay_ms - now, 0, run.delay_ms);
}

std::expected<AttemptThrottle::Attempt, std::chrono::seconds> AttemptThrottle::admit(std::string_view key) {
  const auto digest = crypto::sha256(key);
  std::string hashed(digest.begin(), digest.end());
  const auto now = timeutil::unix_millis();
  std::lock_guard lock(mutex_);
  auto found = runs_.find(hashed);
  if (found == runs_.end()) {
    make_room(now);
    found = runs_.emplace(hashed, Run{}).first;
  }
  auto& run = found->second;
  if (run.failures > 0 && now - run.last_failure_ms >= to_ms(kForgetAfter)) run = Run{0, run.in_flight, 0, 0};
  if (const auto left = wait_left_ms(run, now); left > 0) {
    return std::unexpected(std::chrono::seconds((left + 999) / 1000));
  }
  if (run.in_flight > 0 && run.failures + run.in_flight > free_failures_) {
    // The attempts running now may set a wait: their answers come within one hashing.
    return std::unexpected(std::chrono::seconds(1));
  }
  ++run.in_flight;
  return Attempt(this, std::move(hashed));
}

void AttemptThrottle::finish(const std::string& key, Outcome outcome) {
  const auto now = timeutil::unix_millis();
  std::lock_guard lock(mutex_);
  auto found = runs_.find(key);
  if (found == runs_.end()) {
    // Pushed out meanwhile by a flood of other keys: a failure starts the key again.
    if (outcome != Outcome::Failed) return;
    make_room(now);
    found = runs_.emplace(key, Run{}).first;
  } else if (found->second.in_flight > 0) {
    --found->second.in_flight;
  }
  auto& run = found->second;
  switch (outcome) {
    case Outcome::Succeeded:
      if (run.in_flight == 0) {
        runs_.erase(found);
      } else {
        run = Run{0, run.in_flight, 0, 0};
      }
      return;
    case Outcome::Unknown:
      if (run.in_flight == 0 && run.failures == 0) runs_.erase(found);
      return;
    case Outcome::Failed: {
      ++run.failures;
      run.last_failure_ms = now;
      if (run.failures > free_failures_) {
        const auto doublings = std::min<std::size_t>(run.failures - free_failures_ - 1, 20);
        run.delay_ms = std::min(to_ms(kFirstDelay) << doublings, to_ms(kLongestDelay));
      }
      return;
    }
  }
}

void AttemptThrottle::make_room(std::int64_t now) {
  if (runs_.size() < kMaxKeys) return;
  std::erase_if(runs_, [&](const auto& entry) {
    return entry.second.in_flight == 0 && now - entry.second.last_failure_ms >= to_ms(kForgetAfter);
  });
  if (runs_.size() < kMaxKeys) return;
  auto oldest = std::min_element(runs_.begin(), runs_.end(), [](const auto& a, const auto& b) {
    return a.second.last_failure_ms < b.second.last_failure_ms;
  });
  runs_.erase(oldest);
}

void AttemptThrottle::clear() {
  std::lock_guard lock(mutex_);
  runs_.clear();
}

}  // namespace kalvenor
