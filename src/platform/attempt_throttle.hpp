// Slows guessing at a secret (a password, a recovery code, a pairing code). Each key (an account, a caller, a
// network source) counts its failed attempts in a row; past its free failures it must wait before the next
// attempt: 1 s after the first failure beyond them, twice as long after each further one, at most five minutes.
// An attempt during the wait is refused unchecked and does not count, so nobody keeps a key waiting longer than
// its last delay, and the right secret works once the wait is over. A success clears the key; a key left alone
// for an hour is forgotten. Counters live in memory only: a restart forgets them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/result.hpp"

namespace kalvenor {

// "尝试次数过多，请在 {} 秒后重试。" with the wait in whole seconds.
Error too_many_attempts(std::chrono::seconds wait);
std::string too_many_attempts_text(std::chrono::seconds wait);

class AttemptThrottle {
 public:
  static constexpr std::chrono::seconds kFirstDelay{1};
  static constexpr std::chrono::seconds kLongestDelay{300};
  static constexpr std::chrono::hours kForgetAfter{1};
  // Keys beyond this many push out the one whose last failure is oldest.
  static constexpr std::size_t kMaxKeys = 4096;

  // The first wait comes after failure `free_failures` + 1.
  explicit AttemptThrottle(std::size_t free_failures) : free_failures_(free_failures) {}
  AttemptThrottle(const AttemptThrottle&) = delete;
  AttemptThrottle& operator=(const AttemptThrottle&) = delete;

  // One admitted attempt. Report how it went; one dropped unreported (an error that was no guess) counts as
  // neither.
  class Attempt {
   public:
    Attempt(Attempt&& other) noexcept;
    Attempt& operator=(Attempt&&) = delete;
    ~Attempt();
    void failed();
    void succeeded();

   private:
    friend class AttemptThrottle;
    Attempt(AttemptThrottle* throttle, std::string key) : throttle_(throttle), key_(std::move(key)) {}
    AttemptThrottle* throttle_;
    std::string key_;
  };

  // Admits one attempt for `key`, or answers the wait left (at least 1 s). No more attempts of a key run at once
  // than could fail before its first wait (one at a time past that), so concurrent guesses cannot slip in
  // before the wait is set.
  std::expected<Attempt, std::chrono::seconds> admit(std::string_view key);

  // Forgets every key (tests).
  void clear();

 private:
  struct Run {
    std::size_t failures = 0;
    std::size_t in_flight = 0;
    std::int64_t last_failure_ms = 0;
    std::int64_t delay_ms = 0;
  };
  enum class Outcome { Failed, Succeeded, Unknown };
  void finish(const std::string& key, Outcome outcome);
  std::int64_t wait_left_ms(const Run& run, std::int64_t now) const;
  void make_room(std::int64_t now);

  const std::size_t free_failures_;
  std::mutex mutex_;
  std::unordered_map<std::string, Run> runs_;  // by the SHA-256 of the key, so any key costs 32 bytes
};

}  // namespace kalvenor
