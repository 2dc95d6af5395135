#include "platform/time.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <atomic>
#include <charconv>
#include <ctime>

namespace kalvenor::timeutil {

namespace {
// Milliseconds since the epoch of the overriding clock, or INT64_MIN when the real clock is used.
std::atomic<std::int64_t> g_override_ns{INT64_MIN};

std::string fraction(TimePoint t, int digits) {
  if (digits <= 0) return {};
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count() % 1000000000;
  if (ns < 0) ns += 1000000000;
  std::string text = fmt::format("{:09d}", ns);
  return "." + text.substr(0, static_cast<std::size_t>(digits > 9 ? 9 : digits));
}

std::tm to_tm_utc(TimePoint t) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  return tm;
}

std::tm to_tm_local(TimePoint t) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&seconds, &tm);
  return tm;
}

TimePoint floor_seconds(TimePoint t) { return std::chrono::floor<std::chrono::seconds>(t); }

std::string strftime_text(const std::tm& tm, std::string_view pattern) {
  char buffer[256];
  std::string fmt_pattern(pattern);
  std::size_t n = std::strftime(buffer, sizeof buffer, fmt_pattern.c_str(), &tm);
  return std::string(buffer, n);
}
}  // namespace

TimePoint now() {
  auto ns = g_override_ns.load();
  if (ns != INT64_MIN) return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::nanoseconds(ns)));
  return std::chrono::system_clock::now();
}

std::int64_t unix_seconds() { return to_unix_seconds(now()); }
std::int64_t unix_millis() { return to_unix_millis(now()); }

std::string rfc3339_utc(TimePoint t, int fraction_digits, bool z_suffix) {
  std::tm tm = to_tm_utc(floor_seconds(t));
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}{}{}", tm, fraction(t, fraction_digits), z_suffix ? "Z" : "+00:00");
}

std::string rfc3339_local(TimePoint t, int fraction_digits) {
  std::tm tm = to_tm_local(floor_seconds(t));
  long offset = tm.tm_gmtoff;
  char sign = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}{}{}{:02d}:{:02d}", tm, fraction(t, fraction_digits), sign, offset / 3600,
                     (offset % 3600) / 60);
}

std::string rfc3339_local_exact(TimePoint t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count() % 1000000000;
  if (ns < 0) ns += 1000000000;
  const int digits = ns == 0 ? 0 : ns % 1000000 == 0 ? 3 : ns % 1000 == 0 ? 6 : 9;
  return rfc3339_local(t, digits);
}

std::string format_local(TimePoint t, std::string_view pattern) { return strftime_text(to_tm_local(t), pattern); }

std::string format_utc(TimePoint t, std::string_view pattern) { return strftime_text(to_tm_utc(t), pattern); }

std::optional<TimePoint> parse_rfc3339(std::string_view s) {
  auto number = [&](std::size_t pos, std::size_t len, int& out) {
    if (pos + len > s.size()) return false;
    auto [p, ec] = std::from_chars(s.data() + pos, s.data() + pos + len, out);
    return ec == std::errc() && p == s.data() + pos + len;
  };
  int year, month, day, hour, minute, second;
  if (s.size() < 19 || s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || s[13] != ':' ||
      s[16] != ':')
    return std::nullopt;
  if (!number(0, 4, year) || !number(5, 2, month) || !number(8, 2, day) || !number(11, 2, hour) ||
      !number(14, 2, minute) || !number(17, 2, second))
    return std::nullopt;
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  std::size_t pos = 19;
  std::int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    int digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (digits < 9) {
        nanos = nanos * 10 + (s[pos] - '0');
        ++digits;
      }
      ++pos;
    }
    if (digits == 0) return std::nullopt;
    for (; digits < 9; ++digits) nanos *= 10;
  }
  int offset_seconds = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (pos + 6 > s.size() || s[pos + 3] != ':' || !number(pos + 1, 2, oh) || !number(pos + 4, 2, om))
      return std::nullopt;
    offset_seconds = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  using namespace std::chrono;
  auto date = year_month_day{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                             std::chrono::day{static_cast<unsigned>(day)}};
  if (!date.ok()) return std::nullopt;
  auto tp = sys_days{date} + hours{hour} + minutes{minute} + seconds{second} - seconds{offset_seconds};
  return time_point_cast<TimePoint::duration>(tp + nanoseconds{nanos});
}

ScopedClockOverride::ScopedClockOverride(TimePoint fixed) { set(fixed); }
ScopedClockOverride::~ScopedClockOverride() { g_override_ns.store(INT64_MIN); }
void ScopedClockOverride::set(TimePoint to) {
  g_override_ns.store(std::chrono::duration_cast<std::chrono::nanoseconds>(to.time_since_epoch()).count());
}
void ScopedClockOverride::advance(std::chrono::milliseconds by) {
  g_override_ns.fetch_add(std::chrono::duration_cast<std::chrono::nanoseconds>(by).count());
}

}  // namespace kalvenor::timeutil
