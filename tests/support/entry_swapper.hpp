// Swaps two entries of a folder (a subfolder and a link beside it) back and forth, atomically, on a thread of its
// own, as fast as it can: the race a check made on a path and an act made on it later would lose. Bounded; it stops
// when told or when it goes out of scope.
#pragma once

#include <fcntl.h>
#include <stdio.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

namespace kalvenor::test {

class EntrySwapper {
 public:
  EntrySwapper(const std::filesystem::path& one, const std::filesystem::path& other)
      : thread_([this, one = one.string(), other = other.string()] {
          for (long i = 0; i < 50'000'000 && !stop_.load(); ++i) {
            if (::renameat2(AT_FDCWD, one.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE) == 0) swaps_.fetch_add(1);
          }
        }) {}
  EntrySwapper(const EntrySwapper&) = delete;
  EntrySwapper& operator=(const EntrySwapper&) = delete;
  ~EntrySwapper() { stop(); }

  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  long swaps() const { return swaps_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<long> swaps_{0};
  std::thread thread_;
};

}  // namespace kalvenor::test
