#include "platform/attempt_throttle.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "platform/crypto.hpp"
#include "platform/error_kinds.hpp"
#include "platform/time.hpp"

namespace kalvenor {

namespace {
constexpr std::int64_t to_ms(std::chrono::milliseconds d) { return d.count(); }

// Not a SHA-256, so no key can land on it.
const std::string kNewcomers = "newcomers";
}  // namespace

Error too_many_attempts(std::chrono::seconds wait) {
  return make_error(error_kind("tooManyAttempts"),
                    {{"seconds", std::to_string(std::max<std::int64_t>(wait.count(), 1))}});
}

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

bool AttemptThrottle::forgettable(const Run& run, std::int64_t now) const {
  return run.in_flight == 0 && (run.failures == 0 || now - run.last_failure_ms >= to_ms(kForgetAfter));
}

std::unordered_map<std::string, AttemptThrottle::Run>::iterator AttemptThrottle::run_of(const std::string& key,
                                                                                        std::int64_t now) {
  if (auto found = runs_.find(key); found != runs_.end()) return found;
  if (runs_.size() >= kMaxKeys) {
    std::erase_if(runs_, [&](const auto& entry) { return forgettable(entry.second, now); });
  }
  // The last place is kept for the newcomers' shared run.
  if (runs_.size() + 1 >= kMaxKeys) return runs_.try_emplace(kNewcomers).first;
  return runs_.try_emplace(key).first;
}

std::expected<AttemptThrottle::Attempt, std::chrono::seconds> AttemptThrottle::admit(std::string_view key) {
  const auto digest = crypto::sha256(key);
  const std::string hashed(digest.begin(), digest.end());
  const auto give_up = std::chrono::steady_clock::now() + kLongestSettle;
  std::unique_lock lock(mutex_);
  while (true) {
    const auto now = timeutil::unix_millis();
    auto found = run_of(hashed, now);
    auto& run = found->second;
    if (run.failures > 0 && now - run.last_failure_ms >= to_ms(kForgetAfter)) run = Run{0, run.in_flight, 0, 0};
    if (const auto left = wait_left_ms(run, now); left > 0) {
      return std::unexpected(std::chrono::seconds((left + 999) / 1000));
    }
    if (run.in_flight == 0 || run.failures + run.in_flight <= free_failures_) {
      ++run.in_flight;
      return Attempt(this, found->first);
    }
    // Were all the running attempts to fail, this one would come after the wait they set: it waits for them.
    if (settled_.wait_until(lock, give_up) == std::cv_status::timeout) {
      return std::unexpected(std::chrono::seconds(1));
    }
  }
}

void AttemptThrottle::finish(const std::string& key, Outcome outcome) {
  const auto now = timeutil::unix_millis();
  {
    std::lock_guard lock(mutex_);
    auto found = runs_.find(key);
    if (found == runs_.end()) {
      // Forgotten meanwhile (tests clear the counts): a failure starts the key again.
      if (outcome != Outcome::Failed) return;
      found = run_of(key, now);
    } else if (found->second.in_flight > 0) {
      --found->second.in_flight;
    }
    auto& run = found->second;
    switch (outcome) {
      case Outcome::Succeeded:
        run = Run{0, run.in_flight, 0, 0};
        break;
      case Outcome::Unknown:
        break;
      case Outcome::Failed: {
        ++run.failures;
        run.last_failure_ms = now;
        if (run.failures > free_failures_) {
          const auto doublings = std::min<std::size_t>(run.failures - free_failures_ - 1, 20);
          run.delay_ms = std::min(to_ms(kFirstDelay) << doublings, to_ms(kLongestDelay));
        }
        break;
      }
    }
    if (run.in_flight == 0 && run.failures == 0) runs_.erase(found);
  }
  settled_.notify_all();
}

void AttemptThrottle::clear() {
  {
    std::lock_guard lock(mutex_);
    runs_.clear();
  }
  settled_.notify_all();
}

FailureBudget::Share::Share(Share&& other) noexcept : budget_(std::exchange(other.budget_, nullptr)) {}

FailureBudget::Share::~Share() {
  if (budget_) budget_->release(false);
}

void FailureBudget::Share::failed() {
  if (auto* budget = std::exchange(budget_, nullptr)) budget->release(true);
}

void FailureBudget::settle(std::int64_t now) {
  // A clock set back gives nothing back and takes nothing.
  const auto elapsed = std::max<std::int64_t>(now - settled_ms_, 0);
  settled_ms_ = now;
  const double per_ms = static_cast<double>(capacity_) / static_cast<double>(to_ms(period_));
  spent_ = std::max(0.0, spent_ - static_cast<double>(elapsed) * per_ms);
}

std::expected<FailureBudget::Share, std::chrono::seconds> FailureBudget::admit() {
  std::lock_guard lock(mutex_);
  settle(timeutil::unix_millis());
  const double room = static_cast<double>(capacity_) - spent_ - static_cast<double>(in_flight_);
  if (room < 1.0) {
    const double ms_per_share = static_cast<double>(to_ms(period_)) / static_cast<double>(capacity_);
    const auto wait_ms = static_cast<std::int64_t>(std::ceil((1.0 - room) * ms_per_share));
    return std::unexpected(std::chrono::seconds(std::max<std::int64_t>((wait_ms + 999) / 1000, 1)));
  }
  ++in_flight_;
  return Share(this);
}

void FailureBudget::release(bool failed) {
  std::lock_guard lock(mutex_);
  settle(timeutil::unix_millis());
  if (in_flight_ > 0) --in_flight_;
  if (failed) spent_ += 1.0;
}

void FailureBudget::clear() {
  std::lock_guard lock(mutex_);
  spent_ = 0;
  settled_ms_ = timeutil::unix_millis();
}

}  // namespace kalvenor
