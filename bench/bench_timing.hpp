// Timing and failure helpers shared by the benchmarks.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kalvenor::bench {

// Median of `runs` timings of fn, in milliseconds.
inline double median_ms(int runs, const std::function<void()>& fn) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    fn();
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::ranges::sort(times);
  return times[times.size() / 2];
}

// Wall time of one run of fn, in seconds.
template <class F>
double seconds(F fn) {
  const auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The system's load averages over 1, 5 and 15 minutes, as /proc/loadavg gives them: printed beside every figure.
inline std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return fmt::format("{} {} {}", one, five, fifteen);
}

// Prints "program: message" to standard error; answers the exit status 1.
inline int fail_with(std::string_view program, const std::string& message) {
  fmt::print(stderr, "{}: {}\n", program, message);
  return 1;
}

}  // namespace kalvenor::bench
