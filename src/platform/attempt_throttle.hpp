// Slows guessing at a secret (a password, a recovery code, a pairing code). Each key (an account, a caller, a
// network source) counts its failed attempts in a row; past its free failures it must wait before the next
// attempt: 1 s after the first failure beyond them, twice as long after each further one, at most five minutes.
// An attempt during the wait is refused unchecked and does not count, so nobody keeps a key waiting longer than
// its last delay, and the right secret works once the wait is over. A success clears the key; a key left alone
// for an hour is forgotten. Counters live in memory only: a restart forgets them.
//
// Only failures refuse. Attempts still running are never counted as failures: one that could, if it failed, take
// its key past the free failures waits (a bounded while) for the running ones to end, and is then decided on what
// they turned out to be. So valid attempts made at once all go through, and guesses made at once cannot slip in
// before the wait is set.
#pragma once

#include <chrono>
#include <condition_variable>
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

class AttemptThrottle {
 public:
  static constexpr std::chrono::seconds kFirstDelay{1};
  static constexpr std::chrono::seconds kLongestDelay{300};
  static constexpr std::chrono::hours kForgetAfter{1};
  // Past this many keys a new key is counted with every other newcomer under one shared key, until keys are
  // forgotten: a flood of new keys never pushes out (and so never clears) the count of a key that is waiting.
  static constexpr std::size_t kMaxKeys = 4096;
  // How long an attempt waits at most for the running attempts of its key to end.
  static constexpr std::chrono::seconds kLongestSettle{40};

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

  // Admits one attempt for `key`, or answers the wait left (at least 1 s).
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
  // The run counted for `key`: its own, or the shared newcomers' run when there is no room for it.
  std::unordered_map<std::string, Run>::iterator run_of(const std::string& key, std::int64_t now);
  bool forgettable(const Run& run, std::int64_t now) const;

  const std::size_t free_failures_;
  std::mutex mutex_;
  std::condition_variable settled_;
  std::unordered_map<std::string, Run> runs_;  // by the SHA-256 of the key, so any key costs 32 bytes
};

// An overall bound on failures, shared by every source: at most `capacity` failures in any `period`, given back
// evenly over it. Once spent, every attempt is refused unchecked (a right one too: checking it would let the
// guesses go on) until a share has come back. An attempt holds a share while it runs and gives it back unless it
// fails, so valid attempts made at once are refused only when the budget is all but spent.
class FailureBudget {
 public:
  FailureBudget(std::size_t capacity, std::chrono::seconds period) : capacity_(capacity), period_(period) {}
  FailureBudget(const FailureBudget&) = delete;
  FailureBudget& operator=(const FailureBudget&) = delete;

  class Share {
   public:
    Share(Share&& other) noexcept;
    Share& operator=(Share&&) = delete;
    ~Share();
    void failed();

   private:
    friend class FailureBudget;
    explicit Share(FailureBudget* budget) : budget_(budget) {}
    FailureBudget* budget_;
  };

  std::expected<Share, std::chrono::seconds> admit();
  void clear();

 private:
  void settle(std::int64_t now);
  void release(bool failed);

  const std::size_t capacity_;
  const std::chrono::seconds period_;
  std::mutex mutex_;
  double spent_ = 0;  // failures not yet given back
  std::size_t in_flight_ = 0;
  std::int64_t settled_ms_ = 0;
};

}  // namespace kalvenor
