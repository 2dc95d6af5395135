// The application data directory: the per-user data directory ($XDG_DATA_HOME, else ~/.local/share) plus the
// bundle identifier. Every database and file of the core lives below it.
#pragma once

#include <filesystem>
#include <optional>

#include "platform/result.hpp"

namespace kalvenor::paths {

inline constexpr const char* kBundleIdentifier = "com.kalvenor.desktop";

// The per-user data directory that holds the application directories ($XDG_DATA_HOME or ~/.local/share).
std::filesystem::path user_data_root();
// The application data directory; created (mode 0700) when missing.
Result<std::filesystem::path> data_dir();
// Used by the test bridge and the tests to put the data directory elsewhere; nullopt restores the default.
void set_data_dir_override(std::optional<std::filesystem::path> dir);

}  // namespace kalvenor::paths
