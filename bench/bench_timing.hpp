// Timing and failure helpers shared by the benchmarks.
#pragma once

#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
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

// The spread of one side's samples, taken round by round.
struct Spread {
  double min = 0, median = 0, max = 0;
};

inline Spread spread(std::vector<double> samples) {
  if (samples.empty()) return {};
  std::ranges::sort(samples);
  return {samples.front(), samples[samples.size() / 2], samples.back()};
}

// One line: "  label: min … median … max …" with `unit` after each figure, then `tail`.
inline void print_spread(std::string_view label, const Spread& s, std::string_view unit, std::string_view tail = {},
                         int label_width = 36) {
  fmt::print("  {:<{}}: min {:8.2f}{}  median {:8.2f}{}  max {:8.2f}{}{}\n", label, label_width, s.min, unit, s.median,
             unit, s.max, unit, tail);
}

// The machine's load averages over 1, 5 and 15 minutes, as /proc/loadavg gives them.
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

// Runs a reference program with its output thrown away and no input; answers its exit status (-1 when it was
// killed, 126/127 when it could not start).
inline int run_quietly(const std::vector<std::string>& argv) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (!std::freopen("/dev/null", "w", stdout) || !std::freopen("/dev/null", "w", stderr) ||
        !std::freopen("/dev/null", "r", stdin)) {
      _exit(126);
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace kalvenor::bench
