// Throttled answers sent again after their Retry-After.
#include "platform/throttled_http.hpp"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <string>
#include <thread>

#include "platform/text.hpp"

namespace kalvenor::http {

namespace {

constexpr std::chrono::seconds kLongest{30};
constexpr std::chrono::seconds kUnsaid{1};

// "Sun, 06 Nov 1994 08:49:37 GMT", the one date form a server sends.
std::optional<std::chrono::system_clock::time_point> imf_fixdate(const std::string& text) {
  std::tm parts{};
  const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &parts);
  if (end == nullptr || *end != '\0') return std::nullopt;
  const std::time_t at = timegm(&parts);
  if (at == static_cast<std::time_t>(-1)) return std::nullopt;
  return std::chrono::system_clock::from_time_t(at);
}

}  // namespace

std::chrono::milliseconds retry_after_wait(std::optional<std::string_view> value,
                                           std::chrono::system_clock::time_point now) {
  if (!value) return kUnsaid;
  const std::string text = trim_white_space(*value);
  std::uint32_t seconds = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (!text.empty() && ec == std::errc() && end == text.data() + text.size()) {
    return std::min<std::chrono::milliseconds>(std::chrono::seconds(seconds), kLongest);
  }
  if (auto at = imf_fixdate(text)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*at - now);
    return std::clamp<std::chrono::milliseconds>(left, std::chrono::milliseconds(0), kLongest);
  }
  return kUnsaid;
}

bool RetryBudget::take(std::chrono::milliseconds wait) {
  std::lock_guard lock(mutex_);
  if (wait > left_) return false;
  left_ -= wait;
  return true;
}

std::chrono::milliseconds RetryBudget::left() {
  std::lock_guard lock(mutex_);
  return left_;
}

std::expected<Response, Failure> perform_throttled(const Request& request, RetryBudget& budget) {
  constexpr int kRetries = 3;
  // A write answered 503 may have been done: only a read is sent again for it.
  const bool read = request.method == "GET" || request.method == "OPTIONS";
  for (int retry = 0;; ++retry) {
    auto response = perform(request);
    if (!response || retry == kRetries || (response->status != 429 && !(read && response->status == 503))) {
      return response;
    }
    const auto wait = retry_after_wait(response->header("Retry-After"), std::chrono::system_clock::now());
    if (!budget.take(wait)) return response;
    std::this_thread::sleep_for(wait);
  }
}

std::expected<Response, Failure> perform_throttled(const Request& request, std::chrono::milliseconds& budget) {
  RetryBudget kept(budget);
  auto response = perform_throttled(request, kept);
  budget = kept.left();
  return response;
}

}  // namespace kalvenor::http
