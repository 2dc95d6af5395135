// File helpers: whole-file reads and atomic replacement (temp file in the same folder, fsync, rename), so a
// crash or a failed write never leaves half a file where a good one was.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace kalvenor::files {

// A file path a command was handed. Refused: a NUL byte (the system calls would silently cut the path there)
// and a relative path (it would resolve against whatever the process's working directory happens to be).
// `label` names the argument in the error text, e.g. "Local path".
Result<std::filesystem::path> path_argument(std::string_view text, std::string_view label);

Result<std::string> read_file(const std::filesystem::path& path);
// `mode` is applied to the new file before it replaces the old one.
Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view content,
                               std::filesystem::perms mode = std::filesystem::perms::owner_read |
                                                             std::filesystem::perms::owner_write);

}  // namespace kalvenor::files
