#include "shell/file_access.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "platform/files.hpp"

namespace kalvenor::shell {

namespace fs = std::filesystem;

namespace {

using files::is_below;
using files::real_path;

std::string io_error(std::string_view what, const fs::path& path, const std::error_code& ec) {
  return fmt::format("{} {} 失败: {}", what, path.string(), ec.message());
}

json entry_info(const fs::directory_entry& entry) {
  std::error_code ec;
  return json{{"name", entry.path().filename().string()},
              {"isDirectory", entry.is_directory(ec)},
              {"isFile", entry.is_regular_file(ec)},
              {"isSymlink", entry.is_symlink(ec)}};
}

}  // namespace

bool is_page_store_file(const fs::path& real_data_dir, const fs::path& real) {
  if (real.parent_path() != real_data_dir) return false;
  const std::string name = real.filename().string();
  return std::find(kPageStoreFiles.begin(), kPageStoreFiles.end(), name) != kPageStoreFiles.end();
}

FileAccess::FileAccess(fs::path data_dir, std::shared_ptr<PickedPaths> picked)
    : data_dir_(real_path(data_dir)), picked_(std::move(picked)) {}

void FileAccess::allow_file(const fs::path& path) { picked_->allow_file(path); }

void FileAccess::allow_directory(const fs::path& path) { picked_->allow_directory(path); }

bool FileAccess::in_scope(const fs::path& absolute) const {
  // Inside the data directory a pick grants nothing more: a folder picked above it must not open the core's files.
  if (absolute == data_dir_ || is_below(absolute, data_dir_)) return is_page_store_file(data_dir_, absolute);
  return picked_->contains(absolute);
}

Result<fs::path> FileAccess::resolve(const std::string& path) const {
  if (path.empty() || path.find('\0') != std::string::npos) return fail("文件路径无效");
  fs::path given(path);
  // Symbolic links are followed as far as they exist, so a link inside the scope cannot lead out of it.
  auto absolute = real_path(given.is_absolute() ? given : data_dir_ / given);
  if (!in_scope(absolute)) {
    return fail(fmt::format("不允许访问该路径: {}", path));
  }
  return absolute;
}

Result<fs::path> FileAccess::resolve_for_change(const std::string& path) const {
  auto target = resolve(path);
  if (!target) return target;
  if (target->parent_path() == data_dir_ && target->filename() == kDeviceListFile) {
    return fail(std::string(kDeviceListWriteRefused));
  }
  return target;
}

Result<std::string> FileAccess::read_file(const std::string& path) const {
  auto target = resolve(path);
  if (!target) return std::unexpected(target.error());
  return files::read_file(*target);
}

Result<void> FileAccess::write_file(const std::string& path, std::string_view bytes, bool append) const {
  auto target = resolve_for_change(path);
  if (!target) return std::unexpected(target.error());
  // Files of the data directory stay private; a file the operator saved elsewhere is an ordinary document.
  auto mode = fs::perms::owner_read | fs::perms::owner_write;
  if (!is_below(*target, data_dir_)) mode |= fs::perms::group_read | fs::perms::others_read;
  if (!append) return files::write_file_atomic(*target, bytes, mode);
  const int fd = ::open(target->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return fail(io_error("写入文件", *target, std::error_code(errno, std::generic_category())));
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const std::error_code ec(errno, std::generic_category());
      ::close(fd);
      return fail(io_error("写入文件", *target, ec));
    }
    written += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return fail(io_error("写入文件", *target, std::error_code(errno, std::generic_category())));
  return {};
}

Result<bool> FileAccess::exists(const std::string& path) const {
  auto target = resolve(path);
  if (!target) return std::unexpected(target.error());
  std::error_code ec;
  return fs::exists(*target, ec);
}

Result<void> FileAccess::mkdir(const std::string& path, bool recursive) const {
  auto target = resolve_for_change(path);
  if (!target) return std::unexpected(target.error());
  const bool private_dir = is_below(*target, data_dir_);
  std::error_code ec;
  if (recursive && private_dir) {
    if (auto made = files::create_private_directories(*target); !made) {
      return fail(fmt::format("创建目录 {} 失败: {}", target->string(), made.error().message));
    }
  } else if (recursive) {
    fs::create_directories(*target, ec);
  } else if (::mkdir(target->c_str(), private_dir ? 0700 : 0755) != 0) {
    ec = std::error_code(errno, std::generic_category());
  }
  if (ec) return fail(io_error("创建目录", *target, ec));
  return {};
}

Result<json> FileAccess::read_dir(const std::string& path) const {
  auto target = resolve(path);
  if (!target) return std::unexpected(target.error());
  std::error_code ec;
  json out = json::array();
  for (fs::directory_iterator it(*target, ec), end; !ec && it != end; it.increment(ec)) {
    out.push_back(entry_info(*it));
  }
  if (ec) return fail(io_error("读取目录", *target, ec));
  return out;
}

Result<void> FileAccess::remove(const std::string& path, bool recursive) const {
  auto target = resolve_for_change(path);
  if (!target) return std::unexpected(target.error());
  if (*target == data_dir_ || is_below(data_dir_, *target)) return fail("不允许删除应用数据目录");
  std::error_code ec;
  if (recursive) {
    if (fs::remove_all(*target, ec) == 0 && !ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
  } else if (!fs::remove(*target, ec) && !ec) {
    ec = std::make_error_code(std::errc::no_such_file_or_directory);
  }
  if (ec) return fail(io_error("删除", *target, ec));
  return {};
}

Result<void> FileAccess::rename(const std::string& from, const std::string& to) const {
  auto source = resolve_for_change(from);
  if (!source) return std::unexpected(source.error());
  auto target = resolve_for_change(to);
  if (!target) return std::unexpected(target.error());
  // Moving the data directory or a folder above it would carry the core's own files along.
  if (*source == data_dir_ || is_below(data_dir_, *source)) return fail("不允许移动应用数据目录");
  std::error_code ec;
  fs::rename(*source, *target, ec);
  if (ec) return fail(io_error("重命名", *source, ec));
  return {};
}

Result<void> FileAccess::copy_file(const std::string& from, const std::string& to) const {
  auto source = resolve(from);
  if (!source) return std::unexpected(source.error());
  auto target = resolve_for_change(to);
  if (!target) return std::unexpected(target.error());
  std::error_code ec;
  fs::copy_file(*source, *target, fs::copy_options::overwrite_existing, ec);
  if (ec) return fail(io_error("复制", *source, ec));
  // The copy takes the source's mode; inside the data directory it is private all the same.
  if (is_below(*target, data_dir_)) fs::permissions(*target, fs::perms::owner_read | fs::perms::owner_write, ec);
  if (ec) return fail(io_error("复制", *source, ec));
  return {};
}

Result<json> FileAccess::stat(const std::string& path) const {
  auto target = resolve(path);
  if (!target) return std::unexpected(target.error());
  struct ::stat info {};
  if (::lstat(target->c_str(), &info) != 0) {
    return fail(io_error("读取文件信息", *target, std::error_code(errno, std::generic_category())));
  }
  const auto millis = [](const timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
  };
  return json{{"size", static_cast<std::uint64_t>(info.st_size)},
              {"isFile", S_ISREG(info.st_mode)},
              {"isDirectory", S_ISDIR(info.st_mode)},
              {"isSymlink", S_ISLNK(info.st_mode)},
              {"mtime", millis(info.st_mtim)},
              {"readonly", (info.st_mode & S_IWUSR) == 0},
              {"mode", info.st_mode & 07777}};
}

Result<void> FileAccess::truncate(const std::string& path, std::uint64_t length) const {
  auto target = resolve_for_change(path);
  if (!target) return std::unexpected(target.error());
  std::error_code ec;
  fs::resize_file(*target, length, ec);
  if (ec) return fail(io_error("截断文件", *target, ec));
  return {};
}

}  // namespace kalvenor::shell
