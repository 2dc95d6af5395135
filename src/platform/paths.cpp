#include "platform/paths.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <mutex>
#include <system_error>

#include "platform/files.hpp"

namespace kalvenor::paths {

namespace {
std::mutex g_mutex;
std::optional<std::filesystem::path> g_override;
}  // namespace

std::filesystem::path user_data_root() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg && xdg[0] == '/') return xdg;
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home && *home ? home : "/tmp") / ".local" / "share";
}

Result<std::filesystem::path> data_dir() {
  std::filesystem::path dir;
  {
    std::lock_guard lock(g_mutex);
    dir = g_override ? *g_override : user_data_root() / kBundleIdentifier;
  }
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) {
    std::filesystem::create_directories(dir, ec);
    if (ec) return fail(files::io_failure(files::FileAct::MakeFolder, dir.string(), ec.value()));
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
  }
  return dir;
}

void set_data_dir_override(std::optional<std::filesystem::path> dir) {
  std::lock_guard lock(g_mutex);
  g_override = std::move(dir);
}

}  // namespace kalvenor::paths
