#include "knowledge_base/vault_paths.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "platform/error_kinds.hpp"
#include "platform/paths.hpp"
#include "platform/picked_paths.hpp"
#include "platform/text.hpp"

namespace kalvenor::knowledge_base {

std::string normalize_path_string(const std::filesystem::path& path) {
  std::string text = valid_utf8(path.native());
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

std::string normalize_scope_path(std::string_view path) {
  std::string text = trim_white_space(path);
  std::replace(text.begin(), text.end(), '\\', '/');
  std::size_t begin = text.find_first_not_of('/');
  if (begin == std::string::npos) return {};
  std::size_t end = text.find_last_not_of('/');
  return text.substr(begin, end - begin + 1);
}

std::string parent_scope_from_relative_path(std::string_view relative_path) {
  std::string scope = normalize_scope_path(relative_path);
  std::size_t slash = scope.rfind('/');
  if (scope.empty() || slash == std::string::npos || slash == 0) return std::string(kVaultRootFolder);
  // Repeated slashes before the name belong to the separator, as a path's parent drops them.
  std::size_t end = scope.find_last_not_of('/', slash);
  if (end == std::string::npos) return std::string(kVaultRootFolder);
  return normalize_path_string(scope.substr(0, end + 1));
}

bool names_folder_inside_vault(std::string_view relative_dir) {
  if (relative_dir.starts_with('/') || relative_dir.starts_with('\\')) return false;
  if (relative_dir.size() >= 2 && relative_dir[1] == ':' &&
      ((relative_dir[0] >= 'A' && relative_dir[0] <= 'Z') || (relative_dir[0] >= 'a' && relative_dir[0] <= 'z'))) {
    return false;
  }
  for (std::size_t start = 0; start <= relative_dir.size();) {
    std::size_t end = relative_dir.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = relative_dir.size();
    if (relative_dir.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

bool stays_inside_vault(const std::filesystem::path& vault_root, std::string_view relative_dir) {
  if (!names_folder_inside_vault(relative_dir)) return false;
  std::error_code ec;
  auto root = std::filesystem::canonical(vault_root, ec);
  if (ec) return false;
  // The existing part of the path is resolved with its links followed; the rest cannot hold a link yet.
  auto target = std::filesystem::weakly_canonical(root / std::filesystem::path(relative_dir), ec);
  if (ec) return false;
  auto [root_end, target_at] = std::mismatch(root.begin(), root.end(), target.begin(), target.end());
  return root_end == root.end();
}

Result<files::UniqueFd> open_vault_root(const std::string& root, const ErrorKind& not_a_folder, VaultPath how,
                                        bool create) {
  const auto touches = [&] { return fail(error_kind("vaultTouchesDataFolder"), {{"path", root}}); };
  const auto open_folder = [how](const std::filesystem::path& path) {
    if (how == VaultPath::Picked) return files::UniqueFd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    auto opened = files::open_no_links(path, O_PATH | O_DIRECTORY);
    if (opened) return std::move(*opened);
    errno = opened.error();
    return files::UniqueFd();
  };
  if (root.empty() || root.find('\0') != std::string::npos) return fail(not_a_folder);
  const std::filesystem::path path(root);
  auto held = open_folder(path);
  if (held.get() < 0 && errno == ENOENT && create && path.is_absolute()) {
    // The deepest folder that exists decides where the missing ones would be made.
    auto existing = path.parent_path();
    files::UniqueFd above;
    for (int depth = 0; depth < 256 && (above = open_folder(existing)).get() < 0 && errno == ENOENT; ++depth) {
      existing = existing.parent_path();
    }
    if (above.get() < 0) return fail(not_a_folder);
    auto up = folders_up_from(above.get());
    auto data_dir = paths::data_dir();
    const auto data = data_dir ? FolderId::of(*data_dir) : std::nullopt;
    if (!up || !data || std::find(up->begin(), up->end(), *data) != up->end()) return touches();
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    held = open_folder(path);
  }
  if (held.get() < 0) return fail(not_a_folder);
  if (touches_data_dir(held.get())) return touches();
  return held;
}

std::optional<std::filesystem::path> output_folder_within(int vault, std::string_view output_dir) {
  std::error_code ec;
  const auto real_root = std::filesystem::canonical(std::filesystem::path("/proc/self/fd") / std::to_string(vault), ec);
  if (ec || !stays_inside_vault(real_root, output_dir)) return std::nullopt;
  const auto inside = files::real_path(real_root / std::filesystem::path(output_dir)).lexically_relative(real_root);
  if (inside.empty() || *inside.begin() == "..") return std::nullopt;
  return inside;
}

std::filesystem::path held_folder_path(int dir) { return files::real_path("/proc/self/fd/" + std::to_string(dir)); }

}  // namespace kalvenor::knowledge_base
