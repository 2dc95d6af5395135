// Key-value store files: one JSON object per file in the application data directory. The interface keeps its
// settings, device inventory and scheduled tasks in them. Every operation reads the file afresh (the backup
// restore and the master service write some of these files too) and every change is written at once,
// atomically (temp file + rename), so a crash never leaves half a file.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <string>

#include "platform/json.hpp"
#include "platform/result.hpp"

namespace kalvenor::shell {

class StoreFiles {
 public:
  // `root` is the directory the store names are relative to (the application data directory).
  explicit StoreFiles(std::filesystem::path root);

  // Checks that the file is readable; `defaults` are what a missing file holds and what `reset` restores.
  Result<void> load(const std::string& name, const json& defaults = json::object());
  Result<json> get(const std::string& name, const std::string& key);
  Result<void> set(const std::string& name, const std::string& key, json value);
  Result<bool> has(const std::string& name, const std::string& key);
  Result<bool> remove(const std::string& name, const std::string& key);
  Result<void> clear(const std::string& name);
  Result<void> reset(const std::string& name);
  Result<json> keys(const std::string& name);
  Result<json> values(const std::string& name);
  Result<json> entries(const std::string& name);
  Result<std::size_t> length(const std::string& name);
  Result<void> save(const std::string& name);

 private:
  Result<std::filesystem::path> file_of(const std::string& name) const;
  Result<json> read_locked(const std::string& name);
  Result<void> write_locked(const std::string& name, const json& data);
  // Reads, lets `change` edit the object and writes it back when `change` says it changed something.
  template <class Change>
  Result<json> modify(const std::string& name, Change change);

  std::filesystem::path root_;
  std::mutex mutex_;
  std::map<std::string, json> defaults_;
};

}  // namespace kalvenor::shell
