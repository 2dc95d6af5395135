// Opening paths from a folder held open, without following a symbolic link at any step and without leaving the
// folder: a path checked first and acted on after cannot be redirected in between by swapping one of its folders
// for a link, because the act never looks at a link. openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS where the
// kernel has it, otherwise one openat with O_NOFOLLOW per component.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <functional>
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

// The error of an act refused because a name no longer held what the caller decided on (someone swapped it
// meanwhile); `io_failure` answers it as a refused path. Outside every errno value, so that no failure the system
// reports (ESTALE of a network filesystem among them) passes for a swap.
inline constexpr int kChangedMeanwhile = 1 << 20;

// The error of an open refused because the name holds no regular file (a folder, a pipe, a socket, a device);
// `io_failure` answers it as such. Outside every errno value, like `kChangedMeanwhile`.
inline constexpr int kNotRegular = (1 << 20) + 1;

// Tests: `hook` runs at each point where an act by name follows the check of what the name holds, with the act's
// word ("move", "remove"), so that a test can swap the name in exactly that window; an empty one ends the watch.
void watch_act_windows(std::function<void(std::string_view act)> hook);
// Called by the acts at that point.
void act_window(std::string_view act);

// What a caller decided an entry of a held folder is before acting on it by name: whatever the name holds (no
// decision), nothing (a free name), or one object, told by its device and inode.
struct Decided {
  enum class Kind { Anything, Free, Object };
  Kind kind = Kind::Anything;
  dev_t device = 0;
  ino_t inode = 0;

  static Decided anything() { return {}; }
  static Decided free() { return {Kind::Free}; }
  static Decided object(const struct ::stat& info) { return {Kind::Object, info.st_dev, info.st_ino}; }
  // The entry as found: a free name where it is missing (ENOENT), no decision where it could not be looked at.
  static Decided entry(int dir, const std::string& name);
  bool is(const struct ::stat& info) const { return info.st_dev == device && info.st_ino == inode; }
};

// Whether a file that loses its name to a rewrite, a move over it or a removal is emptied where it keeps another
// name: a hard link made before would otherwise still hold the old content (old secrets) under that name. Emptied,
// it is held from the moment it is decided on, so that the file emptied is the one that lost its name; it is kept as
// it is where another name of it in the same folder is a file holding secrets too (its content is live there).
enum class StaleCopies { Kept, Emptied };

// Whether a file of that name in the data directory holds secrets (the secrets table's files and the core's own
// enterprise files), so that no old copy of it may outlive a rewrite, move or removal.
bool holds_secrets_at_rest(std::string_view name);
// How the file `name` treats the file it replaces or loses: Emptied for a file holding secrets, else Kept.
inline StaleCopies stale_copies_for(std::string_view name) {
  return holds_secrets_at_rest(name) ? StaleCopies::Emptied : StaleCopies::Kept;
}

// How entries are moved by name within held folders: `with_flags` is the kernel's renameat2 (exchange, no-replace),
// `plain` its renameat. Filesystems that know no flags (NFS, SMB, 9p, ecryptfs, many FUSE ones; exFAT for the
// exchange) answer EINVAL, ENOSYS or EOPNOTSUPP; the moves then fall back to the plain forms after the same checks
// (a no-replace move as a hard link and an unlink where the filesystem has them), accepting a small window in which
// an entry made meanwhile under the target name is replaced; `link` is the kernel's linkat, whose refusal only for
// want of hard links (EPERM, EOPNOTSUPP) leads there. Tests pass their own to take those paths.
struct Renames {
  using WithFlags = int (*)(int from_dir, const char* from, int to_dir, const char* to, unsigned flags);
  using Plain = int (*)(int from_dir, const char* from, int to_dir, const char* to);
  using Link = int (*)(int from_dir, const char* from, int to_dir, const char* to, int flags);
  WithFlags with_flags = &::renameat2;
  Plain plain = &::renameat;
  Link link = &::linkat;
};

// Moves the entry `from` of `from_dir` to `to` of `to_dir`, acting only on what was decided: the source must be the
// object `source` and the target name hold what `target` says (a free name is kept free until the move; an object
// there is first moved aside to a fresh name of its folder, checked there, and removed only once the source took its
// place). Where either name held something else, what was moved is put back and the answer is `kChangedMeanwhile`;
// with nothing decided about the target, a target found changed after the move is another writer's and stays. A name
// found empty answers ENOENT and a look that failed its own errno (EACCES, EIO, ...), never `kChangedMeanwhile`.
// The replaced entry is removed through a held folder (see `remove_decided`). The source travels through a fresh name
// of its folder, checked there; a move undone takes the target's entry to a fresh name first and moves on only the
// object moved, so nothing swapped in under either name meanwhile is carried to the other. What remains: an entry
// put back to its own name may find that name taken again, and then keeps its fresh name (the log says which).
// With `stale` Emptied, a regular file that loses the target's name is emptied, as a rewrite empties the file it
// replaces (`write_file_atomic_at`).
std::expected<void, int> rename_decided(int from_dir, const std::string& from, const Decided& source, int to_dir,
                                        const std::string& to, const Decided& target, const Renames& renames = {},
                                        StaleCopies stale = StaleCopies::Kept);

// Puts the file `temp` of `dir` (the object `fresh`) in place of the entry `name`, which must be what `target` says:
// an object is exchanged with the new file in one step (the name never lacks a file, a power cut leaves the old or
// the new one) and goes once both names were checked after the exchange; a free name is kept free until the move.
// Where either name held something else, nothing stays replaced and the answer is `kChangedMeanwhile`; a name found
// empty or a failed look answers as `rename_decided` does.
std::expected<void, int> replace_decided(int dir, const std::string& temp, const Decided& fresh,
                                         const std::string& name, const Decided& target, const Renames& renames = {});

// Removes the regular file or link `entry` of `dir`, which must be the object `decided`: a replaced file no one reads
// any more. With `stale` Emptied, a regular file is emptied first where another name (a hard link made before) still
// leads to it, so that a kill between the two leaves nothing of it behind; never where another name of `dir` or of
// `live_dir` (the folder whose live files it could be) is that file, which then only loses this name.
std::expected<void, int> empty_then_remove(int dir, const std::string& entry, const Decided& decided, int live_dir,
                                           StaleCopies stale, std::string_view shown_as);

// Removes the entry `name` of `dir` only if it is the object `decided`: it is first moved aside to a fresh name of
// the same folder (never replacing anything), checked there, and put back where it is something else
// (`kChangedMeanwhile`). A folder is removed by `remove_tree` where given (called with the held folder it was moved
// into and its name there), otherwise only when empty; with `stale` Emptied, a regular file removed is emptied where it
// keeps another name. The removal itself moves the aside entry into a fresh owner-only folder held open, checks it
// through that handle and removes it there: whatever was swapped in at the aside name meanwhile goes back to `name`.
using RemoveTree = std::function<std::expected<void, int>(int dir, const std::string& name)>;
std::expected<void, int> remove_decided(int dir, const std::string& name, const Decided& decided,
                                        const RemoveTree& remove_tree = {}, const Renames& renames = {},
                                        StaleCopies stale = StaleCopies::Kept);

// The atomic replacement of files.hpp for the entry `name` of the folder `dir` held open: the temp file beside it,
// fsync, rename, nothing followed through a link. `shown_as` names the file in the error text. With `replaces`
// decided, only that is replaced (else refused as a changed path, nothing written); with `stale` Emptied the
// replaced file, still held, is truncated and synced once the new one is durable if it has names left elsewhere.
Result<void> write_file_atomic_at(int dir, const std::string& name, std::string_view content,
                                  std::filesystem::perms mode, std::string_view shown_as,
                                  StaleCopies stale = StaleCopies::Kept, const Decided& replaces = Decided::anything(),
                                  const Renames& renames = {});

// Every byte of `bytes` to `fd`; the errno value of a failure.
std::expected<void, int> write_all(int fd, std::string_view bytes);
// Everything `fd` reads until its end, or its first `limit` bytes.
std::expected<std::string, int> read_all(int fd, std::size_t limit = std::string::npos);

// The regular file `name` of the folder `dir`, opened without following a link; anything else (a pipe, whose open
// would wait for a writer, a device, a folder) is refused as `kNotRegular`.
FdResult open_regular_at(int dir, const std::string& name, int flags, mode_t mode = 0);

}  // namespace kalvenor::files
