// One written form for every vault path (forward slashes whatever the platform), and the check that keeps a
// folder named from outside inside the vault.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/no_follow.hpp"
#include "platform/error_kinds.hpp"
#include "platform/result.hpp"

namespace kalvenor::knowledge_base {

// The folder name of the files at the top of the vault; a name, not a path.
inline constexpr std::string_view kVaultRootFolder = "根目录";

// The path as text (invalid UTF-8 replaced by U+FFFD) with every backslash turned into a slash; nothing trimmed.
std::string normalize_path_string(const std::filesystem::path& path);
// Trimmed, backslashes turned into slashes, then every "/" at both ends removed; may be empty.
std::string normalize_scope_path(std::string_view path);
// The folder of a vault-relative path, or kVaultRootFolder for a file at the top of the vault.
std::string parent_scope_from_relative_path(std::string_view relative_path);

// Whether `relative_dir` (already trimmed) names a folder inside the vault: not absolute (leading "/" or "\",
// or a drive letter and ":"), no ".." segment, and not leading out of the resolved vault root through a link
// anywhere along the part of it that exists. An empty text is the vault root itself.
bool stays_inside_vault(const std::filesystem::path& vault_root, std::string_view relative_dir);
// The first two of those tests, on the text alone.
bool names_folder_inside_vault(std::string_view relative_dir);

// How a vault path is taken: as the page names a folder it picked (links on the way followed as the system follows
// them), or as the settings store it, the real path the pick resolved to, which must still lead there without
// passing a link: a folder on the way swapped for a link since leads nowhere.
enum class VaultPath { Picked, Stored };

// The vault folder `root` opened once and decided on as it lies now: never the data directory, a folder inside it or
// one holding it, whose files are the page's stores and never notes; a folder stored by an earlier release that breaks
// this is refused at each use. A root that is no folder (or, stored, is reached through a link) answers
// `not_a_folder`; with `create`, a missing root is made first, though never inside the data directory.
Result<files::UniqueFd> open_vault_root(const std::string& root, const ErrorKind& not_a_folder, VaultPath how,
                                        bool create = false);
// Where the output folder `output_dir` lies inside the vault held open as `vault`, relative to it: found as the folders
// lie now (a link inside the vault that leads back into it counts), for the calls made below `vault` through no link.
// Nothing when it leads out of the vault or cannot be told.
std::optional<std::filesystem::path> output_folder_within(int vault, std::string_view output_dir);
// The real path of a folder held open: where a picked vault really lies, which the settings store.
std::filesystem::path held_folder_path(int dir);

}  // namespace kalvenor::knowledge_base
