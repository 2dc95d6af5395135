// The files and folders the operator picked in a dialog during this run. The shell's file service grants them to
// the page, and the commands that read or write a path the page names (document parsing, the audit export) accept
// them; the shell registers the one instance as shared state. Each pick is also kept as what it was when picked (the
// folder's device and inode, and the folder holding it with its name), so a caller that holds a folder open decides
// on that folder itself rather than on a path that may lead elsewhere by the time it is used.
#pragma once

#include <sys/stat.h>

#include <compare>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "platform/files.hpp"

namespace kalvenor {

// A folder as the file system knows it, whatever the path it was reached by.
struct FolderId {
  dev_t device = 0;
  ino_t inode = 0;
  auto operator<=>(const FolderId&) const = default;

  static FolderId of(const struct ::stat& info) { return FolderId{info.st_dev, info.st_ino}; }
  static std::optional<FolderId> of(const std::filesystem::path& path) {
    struct ::stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return std::nullopt;
    return of(info);
  }
};

class PickedPaths {
 public:
  enum class Kind { File, Folder };

  // A file alone, or a folder with everything below it.
  void allow_file(const std::filesystem::path& path) { allow(path, Kind::File); }
  void allow_directory(const std::filesystem::path& path) { allow(path, Kind::Folder); }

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

  // Whether `folder` is a picked folder itself.
  bool is_picked_folder(const FolderId& folder) const {
    std::lock_guard lock(mutex_);
    return folders_.contains(folder);
  }
  // What was picked as the entry `name` of the folder `parent`, if anything.
  std::optional<Kind> picked_entry(const FolderId& parent, const std::string& name) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find({parent, name});
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  }

 private:
  void allow(const std::filesystem::path& path, Kind kind) {
    auto real = files::real_path(path);
    const auto folder = kind == Kind::Folder ? FolderId::of(real) : std::nullopt;
    const auto parent = FolderId::of(real.parent_path());
    std::lock_guard lock(mutex_);
    (kind == Kind::Folder ? directories_ : files_).insert(real);
    if (folder) folders_.insert(*folder);
    if (parent && real.has_filename()) entries_[{*parent, real.filename().string()}] = kind;
  }

  mutable std::mutex mutex_;
  std::set<std::filesystem::path> files_;
  std::set<std::filesystem::path> directories_;
  std::set<FolderId> folders_;
  std::map<std::pair<FolderId, std::string>, Kind> entries_;
};

}  // namespace kalvenor
