#include "platform/no_follow.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <vector>

namespace kalvenor::files {

namespace fs = std::filesystem;

namespace {

// Cleared once the kernel answers that it has no openat2; the walk takes over from then on.
std::atomic<bool> g_have_openat2{true};

// The components of `relative`, "." dropped; EXDEV for an absolute path or "..", as openat2 answers them.
std::expected<std::vector<std::string>, int> components_of(const fs::path& relative) {
  if (relative.is_absolute() || relative.has_root_name()) return std::unexpected(EXDEV);
  std::vector<std::string> parts;
  for (const auto& part : relative) {
    const std::string name = part.string();
    if (name.empty() || name == ".") continue;
    if (name == "..") return std::unexpected(EXDEV);
    parts.push_back(name);
  }
  return parts;
}

FdResult opened(int fd) {
  if (fd < 0) return std::unexpected(errno);
  return UniqueFd(fd);
}

// One openat with O_NOFOLLOW per component; the folders on the way are opened O_PATH | O_DIRECTORY, so a link
// there fails (ENOTDIR) as the last component does (ELOOP).
FdResult walk(int dir, const std::vector<std::string>& parts, int flags, mode_t mode) {
  if (parts.empty()) return opened(::openat(dir, ".", flags | O_CLOEXEC, mode));
  UniqueFd current;
  int at = dir;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    auto next = opened(::openat(at, parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return next;
    current = std::move(*next);
    at = current.get();
  }
  return opened(::openat(at, parts.back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
}

}  // namespace

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

FdResult open_beneath(int dir, const fs::path& relative, int flags, mode_t mode) {
  auto parts = components_of(relative);
  if (!parts) return std::unexpected(parts.error());
  if (g_have_openat2.load(std::memory_order_relaxed)) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_NOFOLLOW | O_CLOEXEC);
    how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    const std::string text = relative.string();
    const char* path = text.empty() ? "." : text.c_str();
    const long fd = ::syscall(SYS_openat2, dir, path, &how, sizeof how);
    if (fd >= 0) return UniqueFd(static_cast<int>(fd));
    // Without the call (an old kernel) or denied it by a sandbox's filter, the walk does the same work.
    if (errno == ENOSYS) g_have_openat2.store(false, std::memory_order_relaxed);
    if (errno != ENOSYS && errno != EPERM && errno != E2BIG) return std::unexpected(errno);
  }
  return walk(dir, *parts, flags, mode);
}

FdResult open_beneath_stepwise(int dir, const fs::path& relative, int flags, mode_t mode) {
  auto parts = components_of(relative);
  if (!parts) return std::unexpected(parts.error());
  return walk(dir, *parts, flags, mode);
}

FdResult open_no_links(const fs::path& absolute, int flags, mode_t mode) {
  if (!absolute.is_absolute()) return std::unexpected(EINVAL);
  UniqueFd root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (root.get() < 0) return std::unexpected(errno);
  return open_beneath(root.get(), absolute.relative_path(), flags, mode);
}

std::expected<HeldEntry, int> hold_entry(const fs::path& path) {
  const std::string name = path.filename().string();
  if (!path.is_absolute() || name.empty() || name == "." || name == "..") return std::unexpected(EINVAL);
  auto dir = open_no_links(path.parent_path(), O_PATH | O_DIRECTORY);
  if (!dir) return std::unexpected(dir.error());
  return HeldEntry{std::move(*dir), name};
}

FdResult make_directories_beneath(int dir, const fs::path& relative, mode_t mode) {
  auto parts = components_of(relative);
  if (!parts) return std::unexpected(parts.error());
  auto current = opened(::openat(dir, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  for (const auto& name : *parts) {
    if (!current) return current;
    const int at = current->get();
    const auto step = [&] { return opened(::openat(at, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)); };
    auto next = step();
    if (!next && next.error() == ENOENT) {
      if (::mkdirat(at, name.c_str(), mode) != 0 && errno != EEXIST) return std::unexpected(errno);
      next = step();
    }
    current = std::move(next);
  }
  return current;
}

std::expected<void, int> write_all(int fd, std::string_view bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(n < 0 ? errno : EIO);
    written += static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<std::string, int> read_all(int fd, std::size_t limit) {
  std::string content;
  std::array<char, 65536> buffer{};
  while (content.size() < limit) {
    const ssize_t n = ::read(fd, buffer.data(), std::min(buffer.size(), limit - content.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno);
    if (n == 0) return content;
    content.append(buffer.data(), static_cast<std::size_t>(n));
  }
  return content;
}

FdResult open_regular_at(int dir, const std::string& name, int flags, mode_t mode) {
  UniqueFd file(::openat(dir, name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode));
  if (file.get() < 0) {
    const int error = errno;
    // A folder opened to be written is refused by the open itself.
    if (error == EISDIR) return std::unexpected(kNotRegular);
    // A link is never followed here; one whose target is gone names no file at all.
    struct ::stat target {};
    if (error == ELOOP && ::fstatat(dir, name.c_str(), &target, 0) != 0 && errno == ENOENT) {
      return std::unexpected(ENOENT);
    }
    return std::unexpected(error);
  }
  struct ::stat info {};
  if (::fstat(file.get(), &info) != 0) return std::unexpected(errno);
  if (!S_ISREG(info.st_mode)) return std::unexpected(kNotRegular);
  return file;
}

}  // namespace kalvenor::files
