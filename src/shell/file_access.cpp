#include "shell/file_access.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <optional>
#include <system_error>
#include <vector>

#include "platform/files.hpp"
#include "platform/no_follow.hpp"

namespace kalvenor::shell {

namespace fs = std::filesystem;

namespace {

using files::is_below;
using files::real_path;

// Every operation resolves the page's path to its real path, checks that against the scope, and then acts on that
// real path through folders held open from "/" without following any link: a folder swapped for a link after the
// check (to lead into the data directory, say) makes the act fail instead of reaching what the link points at.

std::string io_error(std::string_view what, const fs::path& path, int error) {
  const std::error_code code(error, std::generic_category());
  return fmt::format("{} {} 失败: {}", what, path.string(), code.message());
}

// A regular file opened without links; anything else (a pipe, whose open would wait for a writer, a device, a
// folder) is refused.
files::FdResult open_regular(const fs::path& target, int flags, mode_t mode = 0) {
  auto file = files::open_no_links(target, flags | O_NONBLOCK, mode);
  if (!file) return file;
  struct ::stat info {};
  if (::fstat(file->get(), &info) != 0) return std::unexpected(errno);
  if (!S_ISREG(info.st_mode)) return std::unexpected(S_ISDIR(info.st_mode) ? EISDIR : EINVAL);
  return file;
}

// What the entry `target` itself is (a link is told as a link).
std::expected<struct ::stat, int> lstat_entry(const fs::path& target) {
  auto entry = files::hold_entry(target);
  if (!entry) return std::unexpected(entry.error());
  struct ::stat info {};
  if (::fstatat(entry->dir.get(), entry->name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(errno);
  return info;
}

// The names in a folder opened for reading, with the folder still held for the calls on them.
struct Listing {
  files::UniqueFd dir;
  std::vector<std::string> names;
};
struct ListingError {
  int error;
};
std::expected<Listing, ListingError> entry_names(files::UniqueFd dir) {
  Listing listing;
  listing.dir = files::UniqueFd(::dup(dir.get()));
  if (listing.dir.get() < 0) return std::unexpected(ListingError{errno});
  DIR* stream = ::fdopendir(dir.release());
  if (stream == nullptr) return std::unexpected(ListingError{errno});
  errno = 0;
  while (const dirent* item = ::readdir(stream)) {
    const std::string_view name = item->d_name;
    if (name != "." && name != "..") listing.names.emplace_back(name);
    errno = 0;
  }
  const int error = errno;
  ::closedir(stream);
  if (error != 0) return std::unexpected(ListingError{error});
  return listing;
}

// Deep trees are not what a page saves: the removal stops rather than run on.
constexpr int kMaxRemoveDepth = 256;

// Removes the folder `name` of `parent` with everything below it, descending only through folders opened without
// links; a folder that is the data directory (`kept`) is never entered.
std::expected<void, int> remove_tree(int parent, const std::string& name, const std::optional<struct ::stat>& kept,
                                     int depth) {
  if (depth > kMaxRemoveDepth) return std::unexpected(ELOOP);
  files::UniqueFd dir(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0) return std::unexpected(errno);
  struct ::stat info {};
  if (::fstat(dir.get(), &info) != 0) return std::unexpected(errno);
  if (kept && info.st_dev == kept->st_dev && info.st_ino == kept->st_ino) return std::unexpected(EPERM);
  auto listing = entry_names(std::move(dir));
  if (!listing) return std::unexpected(listing.error().error);
  for (const auto& entry : listing->names) {
    struct ::stat own {};
    if (::fstatat(listing->dir.get(), entry.c_str(), &own, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(errno);
    if (S_ISDIR(own.st_mode)) {
      if (auto removed = remove_tree(listing->dir.get(), entry, kept, depth + 1); !removed) return removed;
    } else if (::unlinkat(listing->dir.get(), entry.c_str(), 0) != 0) {
      return std::unexpected(errno);
    }
  }
  if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0) return std::unexpected(errno);
  return {};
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
  auto file = open_regular(*target, O_RDONLY);
  if (!file) return fail(io_error("读取文件", *target, file.error()));
  auto content = files::read_all(file->get());
  if (!content) return fail(io_error("读取文件", *target, content.error()));
  return std::move(*content);
}

Result<void> FileAccess::write_file(const std::string& path, std::string_view bytes, bool append) const {
  auto target = resolve_for_change(path);
  if (!target) return std::unexpected(target.error());
  // Files of the data directory stay private; a file the operator saved elsewhere is an ordinary document.
  auto mode = fs::perms::owner_read | fs::perms::owner_write;
  if (!is_below(*target, data_dir_)) mode |= fs::perms::group_read | fs::perms::others_read;
  if (!append) {
    auto entry = files::hold_entry(*target);
    if (!entry) return fail(io_error("写入文件", *target, entry.error()));
    return files::write_file_atomic_at(entry->dir.get(), entry->name, bytes, mode, target->string());
  }
  auto file = open_regular(*target, O_WRONLY | O_APPEND | O_CREAT, static_cast<mode_t>(mode));
  if (!file) return fail(io_error("写入文件", *target, file.error()));
  if (auto written = files::write_all(file->get(), bytes); !written) {
    return fail(io_error("写入文件", *target, written.error()));
  }
  if (::close(file->release()) != 0) return fail(io_error("写入文件", *target, errno));
  return {};
}

Result<bool> FileAccess::exists(const std::string& path) const {
  auto target = resolve(path);
  if (!target) return std::unexpected(target.error());
  auto info = lstat_entry(*target);
  if (info) return true;
  if (info.error() == ENOENT || info.error() == ENOTDIR) return false;
  return fail(io_error("读取文件信息", *target, info.error()));
}

Result<void> FileAccess::mkdir(const std::string& path, bool recursive) const {
  auto target = resolve_for_change(path);
  if (!target) return std::unexpected(target.error());
  const bool private_dir = is_below(*target, data_dir_);
  if (recursive) {
    // Folders made inside the data directory are owner-only; elsewhere they follow the umask.
    files::UniqueFd root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    auto made = files::make_directories_beneath(root.get(), target->relative_path(), private_dir ? 0700 : 0777);
    if (!made) return fail(io_error("创建目录", *target, made.error()));
    return {};
  }
  auto entry = files::hold_entry(*target);
  if (!entry) return fail(io_error("创建目录", *target, entry.error()));
  if (::mkdirat(entry->dir.get(), entry->name.c_str(), private_dir ? 0700 : 0755) != 0) {
    return fail(io_error("创建目录", *target, errno));
  }
  return {};
}

Result<json> FileAccess::read_dir(const std::string& path) const {
  auto target = resolve(path);
  if (!target) return std::unexpected(target.error());
  auto dir = files::open_no_links(*target, O_RDONLY | O_DIRECTORY);
  if (!dir) return fail(io_error("读取目录", *target, dir.error()));
  auto names = entry_names(std::move(*dir));
  if (!names) return fail(io_error("读取目录", *target, names.error().error));
  json out = json::array();
  for (const auto& name : names->names) {
    // The kind of what a link leads to is told, as for any listing; nothing is opened through it.
    struct ::stat own {
    }, followed{};
    const bool listed = ::fstatat(names->dir.get(), name.c_str(), &own, AT_SYMLINK_NOFOLLOW) == 0;
    const bool reached = ::fstatat(names->dir.get(), name.c_str(), &followed, 0) == 0;
    out.push_back(json{{"name", name},
                       {"isDirectory", reached && S_ISDIR(followed.st_mode)},
                       {"isFile", reached && S_ISREG(followed.st_mode)},
                       {"isSymlink", listed && S_ISLNK(own.st_mode)}});
  }
  return out;
}

Result<void> FileAccess::remove(const std::string& path, bool recursive) const {
  auto target = resolve_for_change(path);
  if (!target) return std::unexpected(target.error());
  if (*target == data_dir_ || is_below(data_dir_, *target)) return fail("不允许删除应用数据目录");
  auto entry = files::hold_entry(*target);
  if (!entry) return fail(io_error("删除", *target, entry.error()));
  struct ::stat info {};
  if (::fstatat(entry->dir.get(), entry->name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    return fail(io_error("删除", *target, errno));
  }
  if (S_ISDIR(info.st_mode) && recursive) {
    struct ::stat data {};
    const auto kept = ::stat(data_dir_.c_str(), &data) == 0 ? std::optional(data) : std::nullopt;
    if (auto removed = remove_tree(entry->dir.get(), entry->name, kept, 0); !removed) {
      return fail(io_error("删除", *target, removed.error()));
    }
    return {};
  }
  if (::unlinkat(entry->dir.get(), entry->name.c_str(), S_ISDIR(info.st_mode) ? AT_REMOVEDIR : 0) != 0) {
    return fail(io_error("删除", *target, errno));
  }
  return {};
}

Result<void> FileAccess::rename(const std::string& from, const std::string& to) const {
  auto source = resolve_for_change(from);
  if (!source) return std::unexpected(source.error());
  auto target = resolve_for_change(to);
  if (!target) return std::unexpected(target.error());
  // Moving the data directory or a folder above it would carry the core's own files along.
  if (*source == data_dir_ || is_below(data_dir_, *source)) return fail("不允许移动应用数据目录");
  auto held_source = files::hold_entry(*source);
  if (!held_source) return fail(io_error("重命名", *source, held_source.error()));
  auto held_target = files::hold_entry(*target);
  if (!held_target) return fail(io_error("重命名", *source, held_target.error()));
  if (::renameat(held_source->dir.get(), held_source->name.c_str(), held_target->dir.get(),
                 held_target->name.c_str()) != 0) {
    return fail(io_error("重命名", *source, errno));
  }
  return {};
}

Result<void> FileAccess::copy_file(const std::string& from, const std::string& to) const {
  auto source = resolve(from);
  if (!source) return std::unexpected(source.error());
  auto target = resolve_for_change(to);
  if (!target) return std::unexpected(target.error());
  auto in = open_regular(*source, O_RDONLY);
  if (!in) return fail(io_error("复制", *source, in.error()));
  struct ::stat info {};
  if (::fstat(in->get(), &info) != 0) return fail(io_error("复制", *source, errno));
  // The copy takes the source's mode; inside the data directory it is private all the same.
  const mode_t mode = is_below(*target, data_dir_) ? 0600 : (info.st_mode & 07777);
  auto out = open_regular(*target, O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (!out) return fail(io_error("复制", *source, out.error()));
  auto content = files::read_all(in->get());
  if (!content) return fail(io_error("复制", *source, content.error()));
  if (auto written = files::write_all(out->get(), *content); !written) {
    return fail(io_error("复制", *source, written.error()));
  }
  if (::fchmod(out->get(), mode) != 0 || ::close(out->release()) != 0) return fail(io_error("复制", *source, errno));
  return {};
}

Result<json> FileAccess::stat(const std::string& path) const {
  auto target = resolve(path);
  if (!target) return std::unexpected(target.error());
  auto found = lstat_entry(*target);
  if (!found) return fail(io_error("读取文件信息", *target, found.error()));
  const struct ::stat& info = *found;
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
  if (length > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    return fail(io_error("截断文件", *target, EFBIG));
  }
  auto file = open_regular(*target, O_WRONLY);
  if (!file) return fail(io_error("截断文件", *target, file.error()));
  if (::ftruncate(file->get(), static_cast<off_t>(length)) != 0) return fail(io_error("截断文件", *target, errno));
  return {};
}

}  // namespace kalvenor::shell
