// Time: one overridable clock for the whole core (tests move it instead of sleeping), RFC 3339 and
// pattern formatting.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kalvenor::timeutil {

using TimePoint = std::chrono::system_clock::time_point;

TimePoint now();
std::int64_t unix_seconds();
std::int64_t unix_millis();
inline std::int64_t to_unix_seconds(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}
inline std::int64_t to_unix_millis(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// "2026-12-14T08:51:26Z", with `fraction_digits` (0, 3, 6 or 9) digits of the second when asked, and
// "+00:00" in place of "Z" when `z_suffix` is false.
std::string rfc3339_utc(TimePoint t, int fraction_digits = 0, bool z_suffix = true);
// Local time with its offset, for example "2026-12-14T16:51:26+08:00".
std::string rfc3339_local(TimePoint t, int fraction_digits = 0);
// Local time with the fewest of 0, 3, 6 or 9 fraction digits that show the time exactly.
std::string rfc3339_local_exact(TimePoint t);
// A duration in whole milliseconds, truncated.
inline std::uint64_t whole_millis(std::chrono::nanoseconds elapsed) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}
// strftime pattern ("%Y-%m-%d %H:%M:%S") in local time or UTC.
std::string format_local(TimePoint t, std::string_view pattern);
std::string format_utc(TimePoint t, std::string_view pattern);
// Accepts "YYYY-MM-DDTHH:MM:SS[.fraction](Z|±HH:MM)", also with a space in place of the "T".
std::optional<TimePoint> parse_rfc3339(std::string_view text);

// While alive, now() answers the given time (and follows advance()); for tests only.
class ScopedClockOverride {
 public:
  explicit ScopedClockOverride(TimePoint fixed);
  ~ScopedClockOverride();
  ScopedClockOverride(const ScopedClockOverride&) = delete;
  ScopedClockOverride& operator=(const ScopedClockOverride&) = delete;
  void advance(std::chrono::milliseconds by);
  void set(TimePoint to);
};

}  // namespace kalvenor::timeutil
