// The files and folders the operator picked in a dialog during this run. The shell's file service grants them to
// the page, and the commands that read or write a path the page names (document parsing, the audit export) accept
// them; the shell registers the one instance as shared state.
#pragma once

#include <filesystem>
#include <mutex>
#include <set>

#include "platform/files.hpp"

namespace kalvenor {

class PickedPaths {
 public:
  // A file alone, or a folder with everything below it.
  void allow_file(const std::filesystem::path& path) {
    auto real = files::real_path(path);
    std::lock_guard lock(mutex_);
    files_.insert(std::move(real));
  }
  void allow_directory(const std::filesystem::path& path) {
    auto real = files::real_path(path);
    std::lock_guard lock(mutex_);
    directories_.insert(std::move(real));
  }

  // Whether a command may write `real` (a real path) for the page: picked, and outside the data directory
  // `real_data_dir`, since a folder picked above it opens none of the core's files.
  bool grants_write(const std::filesystem::path& real, const std::filesystem::path& real_data_dir) const {
    if (real == real_data_dir || files::is_below(real, real_data_dir)) return false;
    return contains(real);
  }

  // Whether `real` (a real path) is a picked file, a picked folder or below one.
  bool contains(const std::filesystem::path& real) const {
    std::lock_guard lock(mutex_);
    if (files_.contains(real)) return true;
    for (const auto& dir : directories_) {
      if (real == dir || files::is_below(real, dir)) return true;
    }
    return false;
  }

 private:
  mutable std::mutex mutex_;
  std::set<std::filesystem::path> files_;
  std::set<std::filesystem::path> directories_;
};

}  // namespace kalvenor
