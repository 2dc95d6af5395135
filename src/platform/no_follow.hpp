// Opening paths from a folder held open, without following a symbolic link at any step and without leaving the
// folder: a path checked first and acted on after cannot be redirected in between by swapping one of its folders
// for a link, because the act never looks at a link. openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS where the
// kernel has it, otherwise one openat with O_NOFOLLOW per component.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "platform/result.hpp"

namespace kalvenor::files {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Failures carry the errno value: ELOOP (or ENOTDIR) where a link stood in the way, EXDEV for "..".
using FdResult = std::expected<UniqueFd, int>;

// Opens `relative` below the folder `dir` with `flags` (O_NOFOLLOW and O_CLOEXEC added). Refused: an absolute
// path, a ".." component and a link anywhere, the last component included. An empty path or "." opens `dir`.
FdResult open_beneath(int dir, const std::filesystem::path& relative, int flags, mode_t mode = 0);

// The same, always one openat per component: what `open_beneath` falls back to where the kernel lacks openat2.
FdResult open_beneath_stepwise(int dir, const std::filesystem::path& relative, int flags, mode_t mode = 0);

// `open_beneath` from "/" for an absolute path that holds no link (a real path).
FdResult open_no_links(const std::filesystem::path& absolute, int flags, mode_t mode = 0);

// The folder holding the absolute, link-free `path` (opened read-only without links) and the name of the entry in
// it, for the calls that act on the entry itself: unlinkat, renameat, mkdirat, fstatat with AT_SYMLINK_NOFOLLOW.
struct HeldEntry {
  UniqueFd dir;
  std::string name;
};
std::expected<HeldEntry, int> hold_entry(const std::filesystem::path& path);

// Creates the missing folders of `relative` below `dir` with `mode` (the umask applies), one step at a time
// without following links, and answers the last folder opened.
FdResult make_directories_beneath(int dir, const std::filesystem::path& relative, mode_t mode);

// The atomic replacement of files.hpp for the entry `name` of the folder `dir` held open: the temp file beside it,
// fsync, rename, nothing followed through a link. `shown_as` names the file in the error text.
Result<void> write_file_atomic_at(int dir, const std::string& name, std::string_view content,
                                  std::filesystem::perms mode, std::string_view shown_as);

// Every byte of `bytes` to `fd`; the errno value of a failure.
std::expected<void, int> write_all(int fd, std::string_view bytes);
// Everything `fd` reads until its end, or its first `limit` bytes.
std::expected<std::string, int> read_all(int fd, std::size_t limit = std::string::npos);

// The regular file `name` of the folder `dir`, opened without following a link; anything else (a pipe, whose open
// would wait for a writer, a device, a folder) is refused: EISDIR for a folder, EINVAL for the rest.
FdResult open_regular_at(int dir, const std::string& name, int flags, mode_t mode = 0);

}  // namespace kalvenor::files
