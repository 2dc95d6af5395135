// One retry policy for the answers of IPAM and inventory servers that ask to be called again later: 429 (and,
// for a read, 503 while the server is busy) is sent again after the answer's Retry-After, given in seconds or as
// an HTTP date, a few times and only within the caller's budget of waiting.
#pragma once

#include <chrono>
#include <expected>
#include <mutex>
#include <optional>
#include <string_view>

#include "platform/http_client.hpp"

namespace kalvenor::http {

// The wait a Retry-After value asks for at `now`: seconds, or an HTTP date (IMF-fixdate) from which the seconds
// left are taken; 1 s when absent or unreadable, nothing below 0, at most 30 s.
std::chrono::milliseconds retry_after_wait(std::optional<std::string_view> value,
                                           std::chrono::system_clock::time_point now);

// The waiting one run of calls (a sync, a write-back) may spend on throttled answers, whichever call meets them:
// every holder of one budget, on any thread, takes from what is left.
class RetryBudget {
 public:
  explicit RetryBudget(std::chrono::milliseconds total) : left_(total) {}
  // Takes `wait` when it fits in what is left, else takes nothing and answers false.
  bool take(std::chrono::milliseconds wait);
  std::chrono::milliseconds left();

 private:
  std::mutex mutex_;
  std::chrono::milliseconds left_;
};

// `request` performed, and performed again while its answer asks for it (at most three times more), each wait
// taken from `budget`; a wait that does not fit in what is left answers the throttled answer as it is.
std::expected<Response, Failure> perform_throttled(const Request& request, RetryBudget& budget);
// The same with a budget the caller keeps as a length of time, lowered by the waits taken.
std::expected<Response, Failure> perform_throttled(const Request& request, std::chrono::milliseconds& budget);

}  // namespace kalvenor::http
