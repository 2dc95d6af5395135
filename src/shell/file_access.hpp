// File-system access for the page, limited to the application data directory and to the files and folders the
// operator picked in a dialog during this run. A relative path is taken below the data directory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "platform/json.hpp"
#include "platform/result.hpp"

namespace kalvenor::shell {

// Whether `real` (a real path) is one of the files only the core touches: the credential key folder and what
// is below it, the credential vault with its SQLite companions, the credential migration journal. The page
// reaches none of them through any service.
bool is_core_only(const std::filesystem::path& real_data_dir, const std::filesystem::path& real);

class FileAccess {
 public:
  explicit FileAccess(std::filesystem::path data_dir);

  // Grants a path the operator picked: a file alone, or a folder with everything below it.
  void allow_file(const std::filesystem::path& path);
  void allow_directory(const std::filesystem::path& path);

  // The absolute path the page meant, or the refusal when it lies outside the scope.
  Result<std::filesystem::path> resolve(const std::string& path) const;

  Result<std::string> read_file(const std::string& path) const;  // raw bytes
  Result<void> write_file(const std::string& path, std::string_view bytes, bool append) const;
  Result<bool> exists(const std::string& path) const;
  Result<void> mkdir(const std::string& path, bool recursive) const;
  Result<json> read_dir(const std::string& path) const;
  Result<void> remove(const std::string& path, bool recursive) const;
  Result<void> rename(const std::string& from, const std::string& to) const;
  Result<void> copy_file(const std::string& from, const std::string& to) const;
  Result<json> stat(const std::string& path) const;
  Result<void> truncate(const std::string& path, std::uint64_t length) const;

 private:
  bool in_scope(const std::filesystem::path& absolute) const;

  std::filesystem::path data_dir_;
  mutable std::mutex mutex_;
  std::set<std::filesystem::path> files_;
  std::set<std::filesystem::path> directories_;
};

}  // namespace kalvenor::shell
