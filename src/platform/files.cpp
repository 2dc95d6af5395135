#include "platform/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <tuple>
#include <vector>

#include "platform/crypto.hpp"
#include "platform/encoding.hpp"
#include "platform/error_kinds.hpp"
#include "platform/kinded_lines.hpp"
#include "platform/log.hpp"
#include "platform/no_follow.hpp"
#include "platform/secret_members.hpp"

namespace kalvenor::files {

namespace fs = std::filesystem;

namespace {

// An atomic write's temp file: ".{name}.{12 hex}.tmp" beside the file it replaces.
constexpr std::size_t kTempRandomBytes = 6;
constexpr std::string_view kTempSuffix = ".tmp";

// Where that would not fit a name (NAME_MAX), it is ".{12 hex}.tmp", swept as the other.
fs::path temp_path_for(const fs::path& dir, const fs::path& file) {
  const std::string random = encoding::hex_encode(crypto::random_bytes(kTempRandomBytes));
  std::string name = fmt::format(".{}.{}{}", file.filename().string(), random, kTempSuffix);
  if (name.size() > NAME_MAX) name = fmt::format(".{}{}", random, kTempSuffix);
  return dir / name;
}

// An entry moved aside while a rename or removal checks it: ".{name}.{12 hex}.aside", a name the sweep of interrupted
// writes leaves alone; one that a crash or a failed put-back left there goes back at start-up (put_back_set_aside).
constexpr std::string_view kAsideSuffix = ".aside";
// Another's entry an act found in its way and could not give back: ".{name}.{12 hex}.kept", a name no sweep claims.
constexpr std::string_view kKeptSuffix = ".kept";
// The folder ".{entry}.{12 hex}.removing" an entry is moved into to be removed through its handle, and its name there.
constexpr std::string_view kRemovalSuffix = ".removing";
constexpr const char* kRemovalEntry = "entry";

// The aside names this process holds while its own renames and removals run: a sweep never puts one of those back
// from under the act that set it aside (the act puts it back itself, or removes it).
std::mutex in_flight_mutex;
std::set<std::string> in_flight_asides;

bool aside_in_flight(const std::string& aside) {
  std::lock_guard lock(in_flight_mutex);
  return in_flight_asides.contains(aside);
}

bool is_random_hex(std::string_view text) {
  return text.size() == kTempRandomBytes * 2 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Whether `name` is the short form ".{12 hex}{suffix}" a marked name takes where the long one would not fit.
bool is_short_marked(std::string_view name, std::string_view suffix) {
  return name.size() == 1 + kTempRandomBytes * 2 + suffix.size() && name.front() == '.' && name.ends_with(suffix) &&
         is_random_hex(name.substr(1, kTempRandomBytes * 2));
}

// Beside a short marked name, the file "{marked}.name" holds the name it stands for, so that a sweep after a crash
// can still put the entry back under it.
constexpr std::string_view kNameFileSuffix = ".name";

std::string name_file_of(std::string_view marked) { return fmt::format("{}{}", marked, kNameFileSuffix); }

// Writes the new file `name` of `dir` (never replacing one: EEXIST) with `content` and makes it durable, its bytes
// and its name in the folder, before the caller moves anything on the strength of it: a power cut after that move
// must not find the move without the file it relies on.
std::expected<void, int> write_new_durable_at(int dir, const std::string& name, std::string_view content) {
  UniqueFd file(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (file.get() < 0) return std::unexpected(errno);
  // Created here: whatever fails from now on, the file goes again, or nothing would ever remove it.
  const auto undone = [&](int error) -> std::expected<void, int> {
    ::unlinkat(dir, name.c_str(), 0);
    return std::unexpected(error);
  };
  if (auto written = write_all(file.get(), content); !written) return undone(written.error());
  if (::fdatasync(file.get()) != 0) return undone(errno);
  if (!sync_folder(dir)) return undone(EIO);
  return {};
}

// The name file of the short marked name `marked` of `dir` goes once nothing is left under the marked name.
void drop_name_file_if_done(int dir, const std::string& marked) {
  struct ::stat info {};
  if (::fstatat(dir, marked.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
    ::unlinkat(dir, name_file_of(marked).c_str(), 0);
  }
}

// A fresh name ".{name}.{12 hex}{suffix}" of the folder `dir` (an aside or a removal folder), held as in flight from
// before anything is moved there until the act is over. Where that would not fit a name (NAME_MAX), it is
// ".{12 hex}{suffix}", with the name it stands for written beside it first (a name file): every entry, whatever the
// length of its name, moves through a fresh name of its folder, is checked there, and goes back after a crash.
class MarkedName {
 public:
  MarkedName(int dir, const std::string& name, std::string_view suffix) : dir_(dir) {
    for (;;) {
      const std::string random = encoding::hex_encode(crypto::random_bytes(kTempRandomBytes));
      name_ = fmt::format(".{}.{}{}", name, random, suffix);
      const bool short_form = name_.size() > NAME_MAX;
      if (short_form) name_ = fmt::format(".{}{}", random, suffix);
      {
        std::lock_guard lock(in_flight_mutex);
        if (!in_flight_asides.insert(name_).second) continue;
      }
      if (!short_form) return;
      // Written once the name is held, outside the lock: a folder slow to sync stalls this act, never another's.
      const auto written = write_new_durable_at(dir, name_file_of(name_), name);
      if (written || written.error() != EEXIST) {
        // Without it the act still runs; only a crash in its midst would leave the entry under the short name.
        name_file_ = written.has_value();
        return;
      }
      std::lock_guard lock(in_flight_mutex);
      in_flight_asides.erase(name_);
    }
  }
  ~MarkedName() {
    // While an exception unwinds the act, what it marked may still lie under the marked name: the name file stays.
    if (name_file_ && std::uncaught_exceptions() == 0) drop_name_file_if_done(dir_, name_);
    std::lock_guard lock(in_flight_mutex);
    in_flight_asides.erase(name_);
  }
  MarkedName(const MarkedName&) = delete;
  MarkedName& operator=(const MarkedName&) = delete;
  const std::string& name() const { return name_; }

 private:
  int dir_;
  std::string name_;
  bool name_file_ = false;
};

// The name a temp or aside name ".{name}.{12 hex}{suffix}" stands for, or nothing for any other name.
std::optional<std::string_view> marked_original(std::string_view name, std::string_view suffix) {
  constexpr std::size_t hex = kTempRandomBytes * 2;
  // "." + at least one character + "." + hex + suffix
  if (name.size() < 3 + hex + suffix.size() || name.front() != '.' || !name.ends_with(suffix)) return std::nullopt;
  name.remove_suffix(suffix.size());
  const std::string_view random = name.substr(name.size() - hex);
  if (name[name.size() - hex - 1] != '.') return std::nullopt;
  if (!is_random_hex(random)) return std::nullopt;
  return name.substr(1, name.size() - hex - 2);
}

// Whether `name` is a marked name of either form.
bool is_marked(std::string_view name, std::string_view suffix) {
  return marked_original(name, suffix).has_value() || is_short_marked(name, suffix);
}

// The name the marked entry `marked` of `dir` stands for: from the long form itself, or from the name file kept
// beside the short form (this user's regular file holding one plain name); nothing where neither tells.
std::optional<std::string> kept_original(int dir, const std::string& marked, std::string_view suffix) {
  if (auto original = marked_original(marked, suffix)) return std::string(*original);
  if (!is_short_marked(marked, suffix)) return std::nullopt;
  auto file = open_regular_at(dir, name_file_of(marked), O_RDONLY);
  struct ::stat info {};
  if (!file || ::fstat(file->get(), &info) != 0 || info.st_uid != ::geteuid()) return std::nullopt;
  auto name = read_all(file->get(), NAME_MAX + 1);
  if (!name || name->empty() || name->size() > NAME_MAX || *name == "." || *name == ".." ||
      name->find_first_of(std::string_view("/\0", 2)) != std::string::npos) {
    return std::nullopt;
  }
  return *name;
}

// A temp name of either form: the short one is always a write of ours, never of a file holding secrets (their names
// are short).
bool is_temp_name(std::string_view name) { return is_marked(name, kTempSuffix); }

// Every entry of `root` and below that is not a link, bounded: deep or huge trees are not the data directory's
// shape, and the walk stops rather than run on.
void walk_bounded(const fs::path& root, const std::function<void(const fs::directory_entry&)>& visit) {
  constexpr int kMaxDepth = 8;
  constexpr std::size_t kMaxEntries = 200000;
  std::size_t seen = 0;
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
  for (const fs::recursive_directory_iterator end; !ec && it != end && seen < kMaxEntries; it.increment(ec)) {
    ++seen;
    const auto& entry = *it;
    std::error_code type_ec;
    if (entry.is_symlink(type_ec)) continue;
    if (entry.is_directory(type_ec) && it.depth() >= kMaxDepth) it.disable_recursion_pending();
    visit(entry);
  }
}

// The act as the core words it: one of the words the interface knows (coreErrors.words).
std::string_view act_word(FileAct act) {
  switch (act) {
    case FileAct::Read:
      return "读取文件";
    case FileAct::Write:
      return "写入文件";
    case FileAct::Inspect:
      return "读取文件信息";
    case FileAct::MakeFolder:
      return "创建目录";
    case FileAct::ListFolder:
      return "读取目录";
    case FileAct::Remove:
      return "删除";
    case FileAct::Rename:
      return "重命名";
    case FileAct::Copy:
      return "复制";
    case FileAct::Truncate:
      return "截断文件";
  }
  return "读取文件";
}

}  // namespace

std::optional<Error> disk_failure(int error) {
  switch (error) {
    case ENOSPC:
    case EDQUOT:
      return make_error(error_kind("diskFull"), {});
    case EIO:
      return make_error(error_kind("diskFailed"), {});
    default:
      return std::nullopt;
  }
}

Error io_failure(FileAct act, std::string_view path, int error) {
  if (auto disk = disk_failure(error)) return *disk;
  if (error == kChangedMeanwhile) return make_error(error_kind("pathRefused"), {{"path", std::string(path)}});
  ErrorParams params = {{"act", std::string(act_word(act))}, {"path", std::string(path)}};
  if (error == ENOENT || error == ENOTDIR) return make_error(error_kind("file.missing"), std::move(params));
  if (error == kNotRegular || (error == EISDIR && act == FileAct::Read)) {
    return make_error(error_kind("file.notRegular"), std::move(params));
  }
  if (error == EACCES || error == EPERM || error == EROFS)
    return make_error(error_kind("file.denied"), std::move(params));
  return error_with_cause(error_kind("file.failed"), std::move(params), "reason", system_failure(error));
}

Error system_failure(int error) {
  const auto worded = [](const ErrorKind& kind) { return make_error(kind, {}); };
  switch (error) {
    case EEXIST:
      return worded(error_kind("os.exists"));
    case ENOTEMPTY:
      return worded(error_kind("os.notEmpty"));
    case EISDIR:
      return worded(error_kind("os.isFolder"));
    case EBUSY:
    case ETXTBSY:
      return worded(error_kind("os.busy"));
    case EMFILE:
    case ENFILE:
      return worded(error_kind("os.tooManyOpen"));
    case ENAMETOOLONG:
      return worded(error_kind("os.nameTooLong"));
    case ELOOP:
      return worded(error_kind("os.linkLoop"));
    case EXDEV:
      return worded(error_kind("os.otherDevice"));
    case ENOMEM:
      return worded(error_kind("os.outOfMemory"));
    case EFBIG:
      return worded(error_kind("os.tooLarge"));
    case EACCES:
    case EPERM:
      return worded(error_kind("os.denied"));
    case ECONNREFUSED:
      return worded(error_kind("os.refused"));
    case ETIMEDOUT:
      return worded(error_kind("os.timedOut"));
    case ENETUNREACH:
    case ENETDOWN:
      return worded(error_kind("os.networkUnreachable"));
    case EHOSTUNREACH:
    case EHOSTDOWN:
      return worded(error_kind("os.hostUnreachable"));
    case ECONNRESET:
      return worded(error_kind("os.connectionReset"));
    case ECONNABORTED:
      return worded(error_kind("os.connectionAborted"));
    case EPIPE:
      return worded(error_kind("os.brokenPipe"));
    case EADDRINUSE:
      return worded(error_kind("os.addressInUse"));
    case EADDRNOTAVAIL:
      return worded(error_kind("os.addressUnavailable"));
    default: {
      // The code's symbolic name ("EPROTO") reads the same in every language.
      const char* name = ::strerrorname_np(error);
      return make_error(error_kind("os.error"),
                        {{"name", name ? std::string(name) : std::string("?")}, {"code", std::to_string(error)}});
    }
  }
}

Error not_regular_file(FileAct act, std::string_view path) {
  return make_error(error_kind("file.notRegular"), {{"act", std::string(act_word(act))}, {"path", std::string(path)}});
}

Result<std::filesystem::path> path_argument(std::string_view text, std::string_view label) {
  if (text.find('\0') != std::string_view::npos)
    return fail(error_kind("file.hasNul"), {{"label", std::string(label)}});
  std::filesystem::path path(text);
  if (!path.is_absolute()) {
    return fail(error_kind("file.notAbsolute"), {{"label", std::string(label)}, {"path", std::string(text)}});
  }
  return path;
}

Result<std::string> read_file(const std::filesystem::path& path) {
  // Looked at before it is opened, and read only as a regular file: a folder would read as an empty file, a pipe
  // would hold the read open forever, and opening a device may act on it. What was looked at is what is opened.
  UniqueFd at(::open(path.c_str(), O_PATH | O_CLOEXEC));
  if (at.get() < 0) return fail(io_failure(FileAct::Read, path.string(), errno));
  struct ::stat info {};
  if (::fstat(at.get(), &info) != 0) return fail(io_failure(FileAct::Read, path.string(), errno));
  if (!S_ISREG(info.st_mode)) return fail(io_failure(FileAct::Read, path.string(), kNotRegular));
  const auto held = std::filesystem::path("/proc/self/fd") / std::to_string(at.get());
  UniqueFd file(::open(held.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC));
  if (file.get() < 0) return fail(io_failure(FileAct::Read, path.string(), errno));
  auto content = read_all(file.get());
  if (!content) return fail(io_failure(FileAct::Read, path.string(), content.error()));
  return std::move(*content);
}

Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view content, std::filesystem::perms mode,
                               StaleCopies stale, const Renames& renames) {
  auto dir = path.parent_path();
  if (dir.empty()) dir = ".";
  UniqueFd held(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (held.get() < 0) return fail(io_failure(FileAct::Write, path.string(), errno));
  return write_file_atomic_at(held.get(), path.filename().string(), content, mode, path.string(), stale,
                              Decided::anything(), renames);
}

namespace {

std::expected<struct ::stat, int> entry_info(int dir, const std::string& name) {
  struct ::stat info {};
  if (::fstatat(dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(errno);
  return info;
}

bool holds(int dir, const std::string& name, const Decided& decided) {
  auto info = entry_info(dir, name);
  return info && decided.is(*info);
}

// Whether the entry `name` of `dir` is what `decided` says: ENOENT where it is gone, `kChangedMeanwhile` where it is
// something else, and the error of any other failure to look.
std::expected<void, int> holds_checked(int dir, const std::string& name, const Decided& decided) {
  auto info = entry_info(dir, name);
  if (!info) return std::unexpected(info.error());
  if (!decided.is(*info)) return std::unexpected(kChangedMeanwhile);
  return {};
}

// What a filesystem answers to renameat2 flags it does not know.
bool flags_unknown(int error) { return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP; }

// Moves `from` to `to`, never replacing an entry there (EEXIST). Without the flag, a file takes its new name as a
// hard link (which the kernel refuses over a taken name) before losing the old one; a folder, or a file on a
// filesystem without hard links, is moved by a plain rename once the name was found free. Any other refusal of the
// link (no room, too many links, an I/O error) moves nothing: the plain rename could replace an entry made meanwhile.
std::expected<void, int> move_no_replace(const Renames& renames, int from_dir, const std::string& from, int to_dir,
                                         const std::string& to) {
  if (renames.with_flags(from_dir, from.c_str(), to_dir, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (!flags_unknown(errno)) return std::unexpected(errno);
  if (renames.link(from_dir, from.c_str(), to_dir, to.c_str(), 0) == 0) {
    if (::unlinkat(from_dir, from.c_str(), 0) == 0) return {};
    const int error = errno;
    ::unlinkat(to_dir, to.c_str(), 0);
    return std::unexpected(error);
  }
  if (errno != EPERM && errno != EOPNOTSUPP) return std::unexpected(errno);
  auto taken = entry_info(to_dir, to);
  if (taken) return std::unexpected(EEXIST);
  if (taken.error() != ENOENT) return std::unexpected(taken.error());
  if (renames.plain(from_dir, from.c_str(), to_dir, to.c_str()) != 0) return std::unexpected(errno);
  return {};
}

// The entry held at `aside` of `aside_dir` back under `name` of `dir`; where that fails it stays at `aside`, and the
// log says where.
void put_back_aside(const Renames& renames, int aside_dir, const std::string& aside, int dir, const std::string& name) {
  // Gone from the aside name (removed by another meanwhile): nothing is kept there to speak of.
  if (auto back = move_no_replace(renames, aside_dir, aside, dir, name); !back && back.error() != ENOENT) {
    const fs::path folder = real_path("/proc/self/fd/" + std::to_string(dir));
    const fs::path kept_in = real_path("/proc/self/fd/" + std::to_string(aside_dir));
    log::info("Files", "{} could not be put back ({}); it is kept as {}", (folder / name).string(),
              std::strerror(back.error()), (kept_in / aside).string());
  }
}

void put_back_aside(const Renames& renames, int dir, const std::string& aside, const std::string& name) {
  put_back_aside(renames, dir, aside, dir, name);
}

// Takes the entry `from` of `dir` to the fresh name `aside` of the same folder and answers the object it holds there,
// once found to be what `decided` says; anything else goes back to `from`. An entry in transit is checked only under
// a name no one else knows, so the check and the moves after it concern one object.
std::expected<Decided, int> take_aside_checked(const Renames& renames, int dir, const std::string& from,
                                               const std::string& aside, const Decided& decided) {
  if (auto moved = move_no_replace(renames, dir, from, dir, aside); !moved) return std::unexpected(moved.error());
  auto info = entry_info(dir, aside);
  if (!info || (decided.kind == Decided::Kind::Object && !decided.is(*info))) {
    put_back_aside(renames, dir, aside, from);
    return std::unexpected(info ? kChangedMeanwhile : info.error());
  }
  return Decided::object(*info);
}

// Takes the entry `name` of `dir` to the fresh name `aside` of the same folder, never replacing anything; where that
// fails it stays (the log says so, as `act`, unless the entry was gone).
bool taken_aside(const Renames& renames, int dir, const std::string& name, const std::string& aside,
                 std::string_view act) {
  auto taken = move_no_replace(renames, dir, name, dir, aside);
  if (!taken && taken.error() != ENOENT) {
    log::info("Files", "{} could not be {} ({}); it stays there",
              (real_path("/proc/self/fd/" + std::to_string(dir)) / name).string(), act, std::strerror(taken.error()));
  }
  return taken.has_value();
}

// Undoes the move of the object `moved` from `from` to `to`: what `to` holds is first taken to a fresh name of its
// folder, and only where that is the object moved does it go on to `from`; anything else (swapped in under `to` since
// the move) goes back to `to`. Moving `to` back by its name would carry whatever took that name to `from`.
void move_back_checked(const Renames& renames, int to_dir, const std::string& to, int from_dir, const std::string& from,
                       const Decided& moved) {
  act_window("move back");
  const MarkedName held_back(to_dir, to, kAsideSuffix);
  const std::string& back = held_back.name();
  if (!taken_aside(renames, to_dir, to, back, "moved back")) return;
  if (!holds(to_dir, back, moved)) return put_back_aside(renames, to_dir, back, to);
  put_back_aside(renames, to_dir, back, from_dir, from);
}

// How the removal of an entry set aside ended: gone, swapped (the aside name held something else when it was taken,
// which stays there: another's entry) or failed (the decided entry is back at its aside name; errno in `error`, ENOENT
// where it is gone from there).
struct AsideRemoval {
  enum class Outcome { Gone, Swapped, Failed } outcome = Outcome::Gone;
  int error = 0;
};

// What a folder answers where a removal folder cannot be made in it or an entry cannot be moved into one: no room or
// no more links (a removal must not need room), a name too long to carry the marks, or a folder that cannot be moved
// (a read-only one, whose ".." cannot be updated).
bool no_removal_folder_here(int error) {
  return error == ENOSPC || error == EDQUOT || error == EMLINK || error == ENAMETOOLONG || error == EACCES ||
         error == EPERM;
}

// The removal by name, once the entry is checked: where no removal folder can be had.
AsideRemoval remove_checked(int dir, const std::string& aside, const Decided& decided, bool folder,
                            const RemoveTree& remove_tree) {
  if (auto held = holds_checked(dir, aside, decided); !held) {
    return {held.error() == kChangedMeanwhile ? AsideRemoval::Outcome::Swapped : AsideRemoval::Outcome::Failed,
            held.error()};
  }
  if (folder && remove_tree) {
    if (auto removed = remove_tree(dir, aside); !removed) return {AsideRemoval::Outcome::Failed, removed.error()};
  } else if (::unlinkat(dir, aside.c_str(), folder ? AT_REMOVEDIR : 0) != 0) {
    return {AsideRemoval::Outcome::Failed, errno};
  }
  return {};
}

// Whether the folder `bin` just made in `dir` can hold an entry to be removed: this user's, on the same filesystem as
// `dir`, and writable by no one else. A filesystem whose modes come from its mount options may have made it so;
// it is asked to make it owner-only first.
bool usable_removal_folder(int dir, int bin, struct ::stat& bin_info) {
  struct ::stat dir_info {};
  if (::fstat(dir, &dir_info) != 0 || ::fstat(bin, &bin_info) != 0) return false;
  if (bin_info.st_uid != ::geteuid() || bin_info.st_dev != dir_info.st_dev) return false;
  if ((bin_info.st_mode & 022) != 0 && (::fchmod(bin, 0700) != 0 || ::fstat(bin, &bin_info) != 0)) return false;
  return (bin_info.st_mode & 022) == 0;
}

// The name an entry under a marked name of `dir` (aside, temp or kept, of either form) stands for, else its own.
std::string standing_for(int dir, const std::string& entry) {
  for (const std::string_view suffix : {kAsideSuffix, kTempSuffix, kKeptSuffix}) {
    if (auto original = kept_original(dir, entry, suffix)) return *original;
  }
  return entry;
}

// The entry of the removal folder `bin` of `dir` (held as `held`, the object `bin_info`) that could not go back to
// `aside` (`error`): it is another's or one a removal failed on, and must stay, but the sweeps clear removal folders.
// It is kept under a fresh kept name of `dir`, which no sweep claims; where it cannot leave the folder, the folder
// takes that name. The log says where it is kept only once it is there. It is not emptied, even under the name of a
// file holding secrets: it is either not the file the act decided on (swapped in, not ours to empty) or that file
// left unremoved by a failed removal, which the act reports as failed; the folder's own modes guard it as they guard
// the live file.
void keep_out_of_removal_folder(const Renames& renames, int dir, const std::string& aside, const std::string& bin,
                                int held, const struct ::stat& bin_info, int error) {
  const fs::path folder = real_path("/proc/self/fd/" + std::to_string(dir));
  const MarkedName held_kept(dir, standing_for(dir, aside), kKeptSuffix);
  const std::string& kept = held_kept.name();
  // Said once on disk: a power cut must not bring the entry back into the removal folder the sweeps clear.
  const auto said_kept = [&](const fs::path& where) {
    if (sync_folder(dir)) {
      log::info("Files", "{} could not be handed back ({}); it is kept as {}", (folder / aside).string(),
                std::strerror(error), where.string());
    } else {
      log::info("Files",
                "{} could not be handed back ({}); it is kept as {}, not yet on disk (the folder could not be synced)",
                (folder / aside).string(), std::strerror(error), where.string());
    }
  };
  if (move_no_replace(renames, held, kRemovalEntry, dir, kept)) {
    if (holds(dir, bin, Decided::object(bin_info))) ::unlinkat(dir, bin.c_str(), AT_REMOVEDIR);
    return said_kept(folder / kept);
  }
  if (holds(dir, bin, Decided::object(bin_info)) && move_no_replace(renames, dir, bin, dir, kept)) {
    return said_kept(folder / kept / kRemovalEntry);
  }
  log::info("Files", "{} could not be handed back ({}) nor kept aside; it stays as {} until the folder's next sweep",
            (folder / aside).string(), std::strerror(error), (folder / bin / kRemovalEntry).string());
}

// Removes the entry `aside` of `dir`, set aside and found to be `decided`, through a held folder: it is moved
// (never replacing anything) into a fresh folder ".{aside}.{12 hex}.removing" made and opened here, writable by this
// user only, checked through that folder's handle and removed there. A swap of the aside name between its check and
// this call is moved into that folder, found not to be the decided entry and handed back to the aside name; nothing
// is removed by a name anyone else can reach. Where the folder cannot be made or used (see above), the entry is
// removed by its name once checked. One a crash left behind is cleared at start-up or by a picked folder's sweep.
AsideRemoval remove_aside(const Renames& renames, int dir, const std::string& aside, const Decided& decided,
                          bool folder, const RemoveTree& remove_tree = {}) {
  const auto failed = [](int error) { return AsideRemoval{AsideRemoval::Outcome::Failed, error}; };
  const auto by_name = [&] { return remove_checked(dir, aside, decided, folder, remove_tree); };
  const MarkedName held_bin(dir, aside, kRemovalSuffix);
  const std::string& bin = held_bin.name();
  if (::mkdirat(dir, bin.c_str(), 0700) != 0) return no_removal_folder_here(errno) ? by_name() : failed(errno);
  act_window("removal folder");
  UniqueFd held(::openat(dir, bin.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct ::stat bin_info {};
  if (held.get() < 0 || !usable_removal_folder(dir, held.get(), bin_info)) {
    // Removed as the empty folder it was made; where something else took its name, that stays.
    if (held.get() >= 0) {
      if (holds(dir, bin, Decided::object(bin_info))) ::unlinkat(dir, bin.c_str(), AT_REMOVEDIR);
    } else {
      ::unlinkat(dir, bin.c_str(), AT_REMOVEDIR);
    }
    return by_name();
  }
  const auto drop_bin = [&] {
    if (holds(dir, bin, Decided::object(bin_info))) ::unlinkat(dir, bin.c_str(), AT_REMOVEDIR);
  };
  act_window("remove");
  if (auto moved = move_no_replace(renames, dir, aside, held.get(), kRemovalEntry); !moved) {
    drop_bin();
    if (no_removal_folder_here(moved.error())) return by_name();
    return failed(moved.error());
  }
  const auto hand_back = [&](AsideRemoval answer) {
    if (auto back = move_no_replace(renames, held.get(), kRemovalEntry, dir, aside); !back) {
      keep_out_of_removal_folder(renames, dir, aside, bin, held.get(), bin_info, back.error());
      return answer;
    }
    drop_bin();
    return answer;
  };
  if (auto checked = holds_checked(held.get(), kRemovalEntry, decided); !checked) {
    return hand_back(checked.error() == kChangedMeanwhile
                         ? AsideRemoval{AsideRemoval::Outcome::Swapped, kChangedMeanwhile}
                         : failed(checked.error()));
  }
  if (folder && remove_tree) {
    if (auto removed = remove_tree(held.get(), kRemovalEntry); !removed) return hand_back(failed(removed.error()));
  } else if (::unlinkat(held.get(), kRemovalEntry, folder ? AT_REMOVEDIR : 0) != 0) {
    return hand_back(failed(errno));
  }
  drop_bin();
  return {};
}

// The decided old file, found at `temp` after an exchange that left `name` without the new file, back under `name`:
// by an exchange where the name holds an entry, by a no-replace move where it is empty. What the exchange brings to
// the temp name is another's (never the file written here, which the name lost): it is taken on to a fresh kept name
// of `name`, which no sweep claims, so the temp name holds nothing but the file written here and no
// sweep of interrupted writes takes another's entry for one.
void restore_exchanged_out(const Renames& renames, int dir, const std::string& temp, const Decided& fresh,
                           const std::string& name) {
  if (renames.with_flags(dir, temp.c_str(), dir, name.c_str(), RENAME_EXCHANGE) != 0) {
    if (errno == ENOENT) put_back_aside(renames, dir, temp, name);
    return;
  }
  act_window("exchanged back");
  const MarkedName held_other(dir, name, kKeptSuffix);
  const std::string& other = held_other.name();
  if (!taken_aside(renames, dir, temp, other, "set aside")) return;
  // Swapped back in at the temp name meanwhile, the file written here goes, through a held folder.
  if (holds(dir, other, fresh)) {
    (void)remove_aside(renames, dir, other, fresh, false);
    return;
  }
  log::info("Files", "{} held another entry while it was rewritten; that entry is kept as {}",
            (real_path("/proc/self/fd/" + std::to_string(dir)) / name).string(), other);
}

// The file `temp` (the object `fresh`) put in place of `name`, which must be the object `target`, in one exchange so
// that the name never lacks a file (a power cut leaves the old one or the new one); the old one, now at `temp`, goes
// once both names were checked. Where either held something else, the exchange is undone while `name` still holds
// `fresh`, and the answer is `kChangedMeanwhile`. `old_replaced` tells whether the old file lost its name, which a
// plain rename (no exchange here) does even when the check after it then fails.
std::expected<void, int> exchange_in(int dir, const std::string& temp, const Decided& fresh, const std::string& name,
                                     const Decided& target, const Renames& renames, bool& old_replaced) {
  old_replaced = false;
  auto old = entry_info(dir, name);
  if (!old) return std::unexpected(old.error());
  if (!target.is(*old)) return std::unexpected(kChangedMeanwhile);
  if (S_ISDIR(old->st_mode)) return std::unexpected(EISDIR);
  if (auto ready = holds_checked(dir, temp, fresh); !ready) return ready;
  act_window("exchange");
  if (renames.with_flags(dir, temp.c_str(), dir, name.c_str(), RENAME_EXCHANGE) != 0) {
    if (!flags_unknown(errno)) return std::unexpected(errno);
    // No exchange here: the plain rename over the name just found holding `target`.
    if (renames.plain(dir, temp.c_str(), dir, name.c_str()) != 0) return std::unexpected(errno);
    old_replaced = true;
    return holds_checked(dir, name, fresh);
  }
  act_window("exchanged");
  const auto fresh_in = holds_checked(dir, name, fresh);
  const auto target_out = holds_checked(dir, temp, target);
  if (!fresh_in) {
    // The name holds something else than the new file (swapped in at the temp name before the exchange, or at the
    // name since) or nothing: the decided entry, found at the temp name, goes back. The answer says what was found:
    // another object, no entry, or a look that failed.
    if (target_out) restore_exchanged_out(renames, dir, temp, fresh, name);
    return fresh_in;
  }
  if (!target_out) {
    // The name held something else at the moment of the exchange (swapped in meanwhile): it goes back once the new
    // file is found to have left the name, taken to a fresh name first, so that nothing swapped in under the name
    // since is moved to the temp name.
    const MarkedName held_fresh(dir, name, kAsideSuffix);
    const std::string& fresh_aside = held_fresh.name();
    auto taken = take_aside_checked(renames, dir, name, fresh_aside, fresh);
    if (!taken) return target_out;
    if (auto back = move_no_replace(renames, dir, temp, dir, name); !back) {
      put_back_aside(renames, dir, fresh_aside, name);
      return target_out;
    }
    put_back_aside(renames, dir, fresh_aside, temp);
    return target_out;
  }
  old_replaced = true;
  // The old file goes through a held folder: something swapped in at the temp name meanwhile is not removed (it
  // stays there, the new file being in place all the same).
  // One gone from the temp name meanwhile is gone all the same.
  const auto removal = remove_aside(renames, dir, temp, target, false);
  if (removal.outcome == AsideRemoval::Outcome::Failed && removal.error != ENOENT) {
    return std::unexpected(removal.error);
  }
  return {};
}

// The core's own enterprise files: the master's private key, the child's node secret and offline cache, and the
// enterprise record with the pairing codes that admit children.
constexpr std::array<std::string_view, 3> kEnterpriseSecretFiles = {"enterprise-mode.json", "enterprise-master-key.pem",
                                                                    "enterprise-child.json"};

// Another name in `dir` than `entry` (the name being dropped) of the file `info`, if any: a live file of the folder
// (a store file, a database, the very name an interrupted move left the file under) that emptying would empty too.
// A file with one link has no other name; the scan of the folder is bounded as the walk below.
std::optional<std::string> other_name_in(int dir, const std::string& entry, const struct ::stat& info) {
  if (info.st_nlink <= 1) return std::nullopt;
  constexpr std::size_t kMaxEntries = 200000;
  const int listing = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* stream = listing < 0 ? nullptr : ::fdopendir(listing);
  // A folder that cannot be read is taken as holding the file elsewhere: nothing is emptied on a guess.
  if (stream == nullptr) {
    if (listing >= 0) ::close(listing);
    return std::string("?");
  }
  std::optional<std::string> other;
  std::size_t seen = 0;
  while (const dirent* found = ::readdir(stream)) {
    if (++seen > kMaxEntries) {
      other = "?";
      break;
    }
    const std::string_view name = found->d_name;
    // Each name by its stat: a listing's inode numbers are not those of stat on every filesystem (overlays).
    if (name == "." || name == ".." || name == entry) continue;
    struct ::stat other_info {};
    if (::fstatat(dir, found->d_name, &other_info, AT_SYMLINK_NOFOLLOW) == 0 && other_info.st_dev == info.st_dev &&
        other_info.st_ino == info.st_ino) {
      other = std::string(name);
      break;
    }
  }
  ::closedir(stream);
  return other;
}

// The regular file `entry` of `dir`, held to be emptied once it has lost its name (shown as `shown_as`): only where
// it is the object `decided`, and not where any other name of the folder still is that file.
UniqueFd hold_to_empty(int dir, const std::string& entry, const Decided& decided, std::string_view shown_as) {
  auto opened = open_regular_at(dir, entry, O_RDWR);
  if (!opened) {
    if (opened.error() != ENOENT && opened.error() != kNotRegular) {
      log::info("Files", "{}: the replaced file could not be opened to be emptied ({}); other names of it keep it",
                shown_as, std::strerror(opened.error()));
    }
    return {};
  }
  struct ::stat info {};
  if (::fstat(opened->get(), &info) != 0) return {};
  if (decided.kind == Decided::Kind::Object && !decided.is(info)) return {};
  if (auto other = other_name_in(dir, entry, info)) {
    log::info("Files", "{} is the same file as {} in its folder: its content stays there", shown_as, *other);
    return {};
  }
  return std::move(*opened);
}

// The replaced file kept open until the new one is durable, then emptied where another name still leads to it.
std::expected<void, int> empty_if_linked(int old, std::string_view shown_as) {
  if (old < 0) return {};
  struct ::stat info {};
  if (::fstat(old, &info) != 0) return std::unexpected(errno);
  if (info.st_nlink == 0 || info.st_size == 0) return {};
  if (::ftruncate(old, 0) != 0 || ::fsync(old) != 0) return std::unexpected(errno);
  log::info("Files", "{}: the replaced file was emptied, another name still led to it", shown_as);
  return {};
}

// The held file `old` that lost its name in `dir`: once that is on disk (a power cut must not bring the name back
// to an emptied file), emptied where another name still leads to it.
std::expected<void, int> empty_once_gone(int dir, int old, std::string_view shown_as) {
  if (old < 0) return {};
  if (!sync_folder(dir)) return std::unexpected(EIO);
  return empty_if_linked(old, shown_as);
}

}  // namespace

bool holds_secrets_at_rest(std::string_view name) {
  return secret_members::holds_secrets(name) ||
         std::find(kEnterpriseSecretFiles.begin(), kEnterpriseSecretFiles.end(), name) != kEnterpriseSecretFiles.end();
}

Decided Decided::entry(int dir, const std::string& name) {
  auto info = entry_info(dir, name);
  if (info) return object(*info);
  return info.error() == ENOENT ? free() : anything();
}

std::expected<void, int> rename_decided(int from_dir, const std::string& from, const Decided& source, int to_dir,
                                        const std::string& to, const Decided& target, const Renames& renames,
                                        StaleCopies stale) {
  // Each look answers what it found: another object (`kChangedMeanwhile`), no entry (ENOENT) or its own failure.
  const auto at_name = [](int dir, const std::string& name, const Decided& decided) -> std::expected<void, int> {
    if (decided.kind != Decided::Kind::Object) return {};
    return holds_checked(dir, name, decided);
  };
  if (target.kind == Decided::Kind::Anything) {
    if (auto ready = at_name(from_dir, from, source); !ready) return ready;
    act_window("move");
    if (renames.plain(from_dir, from.c_str(), to_dir, to.c_str()) != 0) return std::unexpected(errno);
    // The source was checked just before: what `to` holds now when it is not the source came after the move (a
    // concurrent writer's new file, say). It stays; the move is reported as overtaken.
    return at_name(to_dir, to, source);
  }
  // The source goes through a fresh name of its folder, where it is checked, and from there to the target: the
  // source's name is never moved on unchecked. A source under a random name of its own already (a temp file) is
  // checked where it is.
  const MarkedName held_source(from_dir, from, kAsideSuffix);
  const bool via_transit = !is_temp_name(from);
  const std::string& in_transit = via_transit ? held_source.name() : from;
  const auto take_source = [&](const Decided& decided) -> std::expected<Decided, int> {
    if (via_transit) return take_aside_checked(renames, from_dir, from, in_transit, decided);
    auto info = entry_info(from_dir, from);
    if (!info) return std::unexpected(info.error());
    if (decided.kind == Decided::Kind::Object && !decided.is(*info)) return std::unexpected(kChangedMeanwhile);
    return Decided::object(*info);
  };
  // From where the source was checked to the target, never replacing anything; checked once there, or moved back
  // unless something else took the target meanwhile.
  const auto move_in = [&](const Decided& moved) -> std::expected<void, int> {
    if (auto into = move_no_replace(renames, from_dir, in_transit, to_dir, to); !into) {
      if (via_transit) put_back_aside(renames, from_dir, in_transit, from);
      return std::unexpected(into.error() == EEXIST ? kChangedMeanwhile : into.error());
    }
    act_window("landed");
    if (auto landed = holds_checked(to_dir, to, moved); !landed) {
      move_back_checked(renames, to_dir, to, from_dir, from, moved);
      return landed;
    }
    return {};
  };
  if (target.kind == Decided::Kind::Free) {
    act_window("move");
    auto moved = take_source(source);
    if (!moved) return std::unexpected(moved.error());
    return move_in(*moved);
  }
  // An object at the target: moved aside first (never replacing anything) and checked there, so that nothing but
  // the decided object leaves the target's name and the source's name never receives anything.
  auto old = entry_info(to_dir, to);
  if (!old) return std::unexpected(old.error());
  if (!target.is(*old)) return std::unexpected(kChangedMeanwhile);
  auto moving = entry_info(from_dir, from);
  if (!moving) return std::unexpected(moving.error());
  if (source.kind == Decided::Kind::Object && !source.is(*moving)) return std::unexpected(kChangedMeanwhile);
  // The same file under both names: nothing to do, as a plain rename would do nothing.
  if (moving->st_dev == old->st_dev && moving->st_ino == old->st_ino) return {};
  // What a plain rename refuses, refused alike.
  if (S_ISDIR(old->st_mode) && !S_ISDIR(moving->st_mode)) return std::unexpected(EISDIR);
  if (!S_ISDIR(old->st_mode) && S_ISDIR(moving->st_mode)) return std::unexpected(ENOTDIR);
  const MarkedName held_aside(to_dir, to, kAsideSuffix);
  const std::string& aside = held_aside.name();
  act_window("move");
  if (auto moved = move_no_replace(renames, to_dir, to, to_dir, aside); !moved) return moved;
  const auto put_back = [&](int error) -> std::expected<void, int> {
    put_back_aside(renames, to_dir, aside, to);
    return std::unexpected(error);
  };
  if (auto aside_holds = holds_checked(to_dir, aside, target); !aside_holds) return put_back(aside_holds.error());
  UniqueFd replaced;
  if (stale == StaleCopies::Emptied) replaced = hold_to_empty(to_dir, aside, target, to);
  auto moved = take_source(Decided::object(*moving));
  if (!moved) return put_back(moved.error());
  if (auto into = move_in(*moved); !into) return put_back(into.error());
  // The replaced entry goes; a folder only when empty, as with a rename (else the move is undone).
  // Where the aside name held something else by then, the move is undone and that goes back to the target's name,
  // as a swap found before the move would.
  if (const auto removal = remove_aside(renames, to_dir, aside, target, S_ISDIR(old->st_mode));
      removal.outcome != AsideRemoval::Outcome::Gone) {
    move_back_checked(renames, to_dir, to, from_dir, from, *moved);
    return put_back(removal.error);
  }
  return empty_once_gone(to_dir, replaced.get(), to);
}

std::expected<void, int> replace_decided(int dir, const std::string& temp, const Decided& fresh,
                                         const std::string& name, const Decided& target, const Renames& renames) {
  if (target.kind != Decided::Kind::Object) return rename_decided(dir, temp, fresh, dir, name, target, renames);
  bool old_replaced = false;
  return exchange_in(dir, temp, fresh, name, target, renames, old_replaced);
}

std::expected<void, int> remove_decided(int dir, const std::string& name, const Decided& decided,
                                        const RemoveTree& remove_tree, const Renames& renames, StaleCopies stale) {
  if (decided.kind != Decided::Kind::Object) return std::unexpected(EINVAL);
  const MarkedName held_aside(dir, name, kAsideSuffix);
  const std::string& aside = held_aside.name();
  act_window("move");
  if (auto moved = move_no_replace(renames, dir, name, dir, aside); !moved) return moved;
  auto info = entry_info(dir, aside);
  const auto put_back = [&](int error) -> std::expected<void, int> {
    put_back_aside(renames, dir, aside, name);
    return std::unexpected(error);
  };
  if (!info) return put_back(info.error());
  if (!decided.is(*info)) return put_back(kChangedMeanwhile);
  if (S_ISDIR(info->st_mode) && remove_tree) {
    const auto removal = remove_aside(renames, dir, aside, decided, true, remove_tree);
    return removal.outcome == AsideRemoval::Outcome::Gone ? std::expected<void, int>() : put_back(removal.error);
  }
  UniqueFd removed;
  if (stale == StaleCopies::Emptied && S_ISREG(info->st_mode)) removed = hold_to_empty(dir, aside, decided, name);
  // What was swapped in at the aside name by then goes back to the name, as a swap found before would.
  const auto removal = remove_aside(renames, dir, aside, decided, S_ISDIR(info->st_mode));
  if (removal.outcome != AsideRemoval::Outcome::Gone) return put_back(removal.error);
  return empty_once_gone(dir, removed.get(), name);
}

std::expected<void, int> empty_then_remove(int dir, const std::string& entry, const Decided& decided, int live_dir,
                                           StaleCopies stale, std::string_view shown_as) {
  if (decided.kind != Decided::Kind::Object) return std::unexpected(EINVAL);
  if (stale == StaleCopies::Emptied) {
    UniqueFd held = hold_to_empty(dir, entry, decided, shown_as);
    struct ::stat info {};
    if (held.get() >= 0 && ::fstat(held.get(), &info) == 0 && info.st_size > 0) {
      if (auto other = other_name_in(live_dir, "", info)) {
        log::info("Files", "{} is the same file as {}: its content stays there", shown_as, *other);
      } else if (info.st_nlink > 1) {
        if (::ftruncate(held.get(), 0) != 0 || ::fsync(held.get()) != 0) return std::unexpected(errno);
        log::info("Files", "{}: the replaced file was emptied, another name still led to it", shown_as);
      }
    }
  }
  if (auto held = holds_checked(dir, entry, decided); !held) return held;
  const auto removal = remove_aside(Renames{}, dir, entry, decided, false);
  if (removal.outcome == AsideRemoval::Outcome::Gone) return {};
  return std::unexpected(removal.error);
}

Result<void> write_file_atomic_at(int dir, const std::string& name, std::string_view content,
                                  std::filesystem::perms mode, std::string_view shown_as, StaleCopies stale,
                                  const Decided& replaces, const Renames& renames) {
  const std::string temp = temp_path_for("", name).string();
  const auto failed = [&](int err) { return fail(io_failure(FileAct::Write, shown_as, err)); };
  UniqueFd file(
      ::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode)));
  if (file.get() < 0) return failed(errno);
  struct ::stat written {};
  if (::fstat(file.get(), &written) != 0) {
    const int error = errno;
    ::unlinkat(dir, temp.c_str(), 0);
    return failed(error);
  }
  // The temp name goes only while it holds the file written here: after a refused replacement it may hold what
  // was swapped in, which stays.
  const auto discard = [&] {
    file.reset();
    if (holds(dir, temp, Decided::object(written)))
      (void)remove_aside(renames, dir, temp, Decided::object(written), false);
  };
  const auto cleanup = [&](int err) {
    discard();
    return failed(err);
  };
  if (auto written_all = write_all(file.get(), content); !written_all) return cleanup(written_all.error());
  // The mode as asked, whatever the umask would have cut from it.
  if (::fchmod(file.get(), static_cast<mode_t>(mode)) != 0) return cleanup(errno);
  if (auto synced = sync_fd(file.get()); !synced) {
    discard();
    return synced;
  }
  if (::close(file.release()) != 0) return cleanup(errno);
  // The file about to be replaced, held, and the replacement made only of that file: the one emptied below is the
  // one that lost its name here, never one swapped in or out meanwhile.
  UniqueFd old;
  Decided replaced = replaces;
  if (stale == StaleCopies::Emptied) {
    if (replaces.kind == Decided::Kind::Anything) replaced = Decided::entry(dir, name);
    if (replaced.kind == Decided::Kind::Object) old = hold_to_empty(dir, name, replaced, shown_as);
  }
  const Decided fresh = Decided::object(written);
  bool old_replaced = false;
  if (auto moved = replaced.kind == Decided::Kind::Object
                       ? exchange_in(dir, temp, fresh, name, replaced, renames, old_replaced)
                       : rename_decided(dir, temp, fresh, dir, name, replaced, renames);
      !moved) {
    // The old file lost its name all the same: its other names must not keep what it held.
    if (old_replaced && sync_folder(dir)) (void)empty_if_linked(old.get(), shown_as);
    return cleanup(moved.error());
  }
  // The rename itself is made durable through the folder; until then the write is not acknowledged.
  if (auto synced = sync_folder(dir); !synced) return synced;
  if (auto emptied = empty_if_linked(old.get(), shown_as); !emptied) return failed(emptied.error());
  return {};
}

namespace {
std::mutex g_observer_mutex;
std::function<void(const fs::path&)> g_sync_observer;
std::function<bool(const fs::path&)> g_sync_failing;

// Syncs `fd`, shown to the test hooks as `shown` (computed only while one is set).
Result<void> sync_open(int fd, const std::function<fs::path()>& shown) {
  const auto disk_failed = [] { return fail(error_kind("diskFailed")); };
  if (fd < 0 || ::fsync(fd) != 0) return disk_failed();
  std::lock_guard lock(g_observer_mutex);
  if (!g_sync_observer && !g_sync_failing) return {};
  const fs::path path = shown();
  if (g_sync_failing && g_sync_failing(path)) return disk_failed();
  if (g_sync_observer) g_sync_observer(path);
  return {};
}

fs::path path_of(int fd) { return real_path("/proc/self/fd/" + std::to_string(fd)); }
}  // namespace

namespace {
std::mutex g_act_window_mutex;
std::function<void(std::string_view)> g_act_window;
std::atomic<bool> g_act_window_watched{false};
}  // namespace

void watch_act_windows(std::function<void(std::string_view act)> hook) {
  std::lock_guard lock(g_act_window_mutex);
  g_act_window_watched = static_cast<bool>(hook);
  g_act_window = std::move(hook);
}

void act_window(std::string_view act) {
  if (!g_act_window_watched) return;
  std::function<void(std::string_view)> hook;
  {
    std::lock_guard lock(g_act_window_mutex);
    hook = g_act_window;
  }
  if (hook) hook(act);
}

void observe_syncs(std::function<void(const fs::path&)> observer) {
  std::lock_guard lock(g_observer_mutex);
  g_sync_observer = std::move(observer);
}

void fail_syncs(std::function<bool(const fs::path&)> failing) {
  std::lock_guard lock(g_observer_mutex);
  g_sync_failing = std::move(failing);
}

Result<void> sync_path(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  return sync_open(fd.get(), [&] { return path; });
}

Result<void> sync_fd(int fd) {
  return sync_open(fd, [&] { return path_of(fd); });
}

Result<void> sync_folder(int dir) {
  UniqueFd folder(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return sync_open(folder.get(), [&] { return path_of(folder.get()); });
}

namespace {

// The name whose file the entry of the removal folder `bin` of `dir` was: the entry's own name with the marks of an
// aside or a temp file taken off; empty where the folder does not tell.
std::string removed_entry_original(int dir, const std::string& bin) {
  const std::string entry = kept_original(dir, bin, kRemovalSuffix).value_or("");
  if (auto original = marked_original(entry, kAsideSuffix)) return std::string(*original);
  if (auto original = marked_original(entry, kTempSuffix)) return std::string(*original);
  return entry;
}

// The removal folder `bin` of `dir` (shown as `shown`) that a crash left behind in the data folder: the entry it
// holds was being removed and goes, a regular file whose name holds secrets emptied first where another name (a hard
// link made before) still leads to it, never where a name of `dir` is it; then the folder goes. Only a folder of
// this user's is touched.
bool clear_removal_folder(int dir, const std::string& bin, const fs::path& shown) {
  UniqueFd held(::openat(dir, bin.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct ::stat bin_info {};
  if (held.get() < 0 || ::fstat(held.get(), &bin_info) != 0 || bin_info.st_uid != ::geteuid()) return false;
  if (auto info = entry_info(held.get(), kRemovalEntry)) {
    UniqueFd copy;
    if (S_ISREG(info->st_mode) && holds_secrets_at_rest(removed_entry_original(dir, bin))) {
      auto opened = open_regular_at(held.get(), kRemovalEntry, O_RDWR);
      struct ::stat opened_info {};
      if (opened && ::fstat(opened->get(), &opened_info) == 0 && Decided::object(*info).is(opened_info)) {
        if (auto other = other_name_in(dir, "", opened_info)) {
          log::info("Files", "{} is the same file as {}: its content stays there", (shown / kRemovalEntry).string(),
                    *other);
        } else {
          copy = std::move(*opened);
        }
      }
    }
    if (S_ISDIR(info->st_mode)) {
      std::error_code ec;
      fs::remove_all(shown / kRemovalEntry, ec);
      if (ec) return false;
    } else if (::unlinkat(held.get(), kRemovalEntry, 0) != 0) {
      return false;
    }
    (void)empty_once_gone(held.get(), copy.get(), (shown / kRemovalEntry).string());
  } else if (info.error() != ENOENT) {
    return false;
  }
  if (!holds(dir, bin, Decided::object(bin_info)) || ::unlinkat(dir, bin.c_str(), AT_REMOVEDIR) != 0) return false;
  if (is_short_marked(bin, kRemovalSuffix)) drop_name_file_if_done(dir, bin);
  log::info("Files", "{}: cleared, an interrupted removal had left it", shown.string());
  return true;
}

bool is_removal_folder_name(std::string_view name) {
  const auto entry = marked_original(name, kRemovalSuffix);
  return (entry.has_value() && !entry->empty()) || is_short_marked(name, kRemovalSuffix);
}

}  // namespace

std::size_t remove_stale_temp_files(const fs::path& root) {
  std::vector<fs::path> found;
  std::vector<fs::path> removal_folders;
  std::vector<fs::path> name_files;
  walk_bounded(root, [&](const fs::directory_entry& entry) {
    std::error_code ec;
    const std::string name = entry.path().filename().string();
    if (entry.is_regular_file(ec) && is_temp_name(name)) found.push_back(entry.path());
    if (entry.is_directory(ec) && is_removal_folder_name(name)) removal_folders.push_back(entry.path());
    if (entry.is_regular_file(ec) && name.ends_with(kNameFileSuffix)) {
      const std::string_view marked = std::string_view(name).substr(0, name.size() - kNameFileSuffix.size());
      if (is_short_marked(marked, kAsideSuffix) || is_short_marked(marked, kRemovalSuffix)) {
        name_files.push_back(entry.path());
      }
    }
  });
  std::size_t removed = 0;
  for (const auto& bin : removal_folders) {
    const std::string name = bin.filename().string();
    if (aside_in_flight(name)) continue;
    UniqueFd dir(::open(bin.parent_path().c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.get() >= 0 && clear_removal_folder(dir.get(), name, bin)) ++removed;
  }
  for (const auto& path : found) {
    const std::string temp = path.filename().string();
    UniqueFd dir(::open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.get() < 0) continue;
    auto info = entry_info(dir.get(), temp);
    if (!info || !S_ISREG(info->st_mode)) continue;
    // The temp of a file holding secrets may be the old file a rewrite swapped out: emptied where another name (a
    // hard link made before) still holds it, as a replaced file is; never where a name of the folder still is it.
    UniqueFd held;
    if (holds_secrets_at_rest(marked_original(temp, kTempSuffix).value_or(""))) {
      held = hold_to_empty(dir.get(), temp, Decided::object(*info), path.string());
    }
    if (remove_aside(Renames{}, dir.get(), temp, Decided::object(*info), false).outcome !=
        AsideRemoval::Outcome::Gone) {
      continue;
    }
    ++removed;
    (void)empty_once_gone(dir.get(), held.get(), path.string());
  }
  // The name file of a short marked name goes once nothing is left under that name (put back, or removed above).
  for (const auto& path : name_files) {
    const std::string name = path.filename().string();
    const std::string marked = name.substr(0, name.size() - kNameFileSuffix.size());
    if (aside_in_flight(marked)) continue;
    UniqueFd dir(::open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.get() >= 0) drop_name_file_if_done(dir.get(), marked);
  }
  return removed;
}

std::size_t put_back_set_aside(const fs::path& root, const std::function<bool(const fs::path&)>& stale_copy) {
  // Gathered first: the walk does not see its own renames. A crash leaves one per interrupted act at most.
  constexpr std::size_t kMaxSetAside = 1000;
  std::vector<fs::path> found;
  walk_bounded(root, [&](const fs::directory_entry& entry) {
    if (found.size() < kMaxSetAside && is_marked(entry.path().filename().string(), kAsideSuffix)) {
      found.push_back(entry.path());
    }
  });
  std::size_t put_back = 0;
  for (const auto& aside_path : found) {
    const std::string aside = aside_path.filename().string();
    if (aside_in_flight(aside)) continue;
    UniqueFd dir(::open(aside_path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.get() < 0) continue;
    const auto kept_name = kept_original(dir.get(), aside, kAsideSuffix);
    if (!kept_name) {
      log::info("Files", "{}: the name it stands for is not known; it is kept", aside_path.string());
      continue;
    }
    const std::string& name = *kept_name;
    const fs::path original = aside_path.parent_path() / name;
    const auto done_with_name_file = [&] {
      if (is_short_marked(aside, kAsideSuffix)) drop_name_file_if_done(dir.get(), aside);
    };
    auto back = move_no_replace(Renames{}, dir.get(), aside, dir.get(), name);
    if (back) {
      done_with_name_file();
      log::info("Files", "{}: put back from {}, where an interrupted act had set it aside", original.string(), aside);
      ++put_back;
      continue;
    }
    auto info = entry_info(dir.get(), aside);
    if (back.error() == EEXIST && info && S_ISREG(info->st_mode) && stale_copy(original)) {
      // An old copy of secrets: removed, and emptied where another name (a hard link made before) still holds it.
      UniqueFd copy = hold_to_empty(dir.get(), aside, Decided::object(*info), aside_path.string());
      if (remove_aside(Renames{}, dir.get(), aside, Decided::object(*info), false).outcome ==
          AsideRemoval::Outcome::Gone) {
        log::info("Files", "{}: removed, an old copy of {}", aside_path.string(), original.string());
        (void)empty_once_gone(dir.get(), copy.get(), aside_path.string());
        done_with_name_file();
        continue;
      }
    }
    log::info("Files", "{} could not be put back as {} ({}); it is kept", aside_path.string(), name,
              std::strerror(back.error()));
  }
  return put_back;
}

namespace {

// Whether the sweep is yet to say that the entry `aside` of the folder `dir` could not be put back: said once per
// entry in a run, not at every sweep that finds it still there. The record is bounded; past it the entry said of
// longest ago is forgotten (and said again if it is found again).
bool first_report_of_kept(int dir, const std::string& aside) {
  constexpr std::size_t kMaxReported = 4096;
  static std::mutex mutex;
  static std::set<std::tuple<dev_t, ino_t, std::string>> reported;
  static std::deque<std::tuple<dev_t, ino_t, std::string>> order;
  struct ::stat info {};
  if (::fstat(dir, &info) != 0) return true;
  auto key = std::make_tuple(info.st_dev, info.st_ino, aside);
  std::lock_guard lock(mutex);
  if (!reported.insert(key).second) return false;
  order.push_back(std::move(key));
  if (order.size() > kMaxReported) {
    reported.erase(order.front());
    order.pop_front();
  }
  return true;
}

}  // namespace

namespace {

// The removal folder `bin` of the picked folder `dir` (shown as `folder`) that a crash left behind: its entry goes
// back under the name it had in `dir`, or, where that name holds the same file, loses this other name; anything else
// stays, logged. The folder goes once empty. Answers the name the entry went back under.
std::optional<std::string> restore_from_removal_folder(int dir, const std::string& bin, const fs::path& folder) {
  const auto kept_name = kept_original(dir, bin, kRemovalSuffix);
  if (!kept_name) return std::nullopt;
  const std::string& name = *kept_name;
  UniqueFd held(::openat(dir, bin.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct ::stat bin_info {};
  if (held.get() < 0 || ::fstat(held.get(), &bin_info) != 0 || bin_info.st_uid != ::geteuid()) return std::nullopt;
  std::optional<std::string> restored;
  if (auto info = entry_info(held.get(), kRemovalEntry)) {
    if (auto back = move_no_replace(Renames{}, held.get(), kRemovalEntry, dir, name); back) {
      log::info("Files", "{}: put back from {}, where an interrupted removal had left it", (folder / name).string(),
                bin);
      restored = name;
    } else {
      auto there = entry_info(dir, name);
      const bool same_file = back.error() == EEXIST && there && !S_ISDIR(info->st_mode) &&
                             there->st_dev == info->st_dev && there->st_ino == info->st_ino;
      if (!same_file || ::unlinkat(held.get(), kRemovalEntry, 0) != 0) {
        if (first_report_of_kept(dir, bin)) {
          log::info("Files", "{} could not be put back as {} ({}); it is kept", (folder / bin / kRemovalEntry).string(),
                    name, std::strerror(back.error()));
        }
        return std::nullopt;
      }
    }
  } else if (info.error() != ENOENT) {
    return std::nullopt;
  }
  if (holds(dir, bin, Decided::object(bin_info))) ::unlinkat(dir, bin.c_str(), AT_REMOVEDIR);
  if (is_short_marked(bin, kRemovalSuffix)) drop_name_file_if_done(dir, bin);
  (void)sync_folder(dir);
  return restored;
}

}  // namespace

std::size_t put_back_set_aside_in(int dir) {
  constexpr std::size_t kMaxEntries = 200000;
  constexpr std::size_t kMaxSetAside = 1000;
  std::vector<std::string> found;
  std::vector<std::string> removal_folders;
  {
    DIR* stream = ::fdopendir(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (stream == nullptr) return 0;
    std::size_t seen = 0;
    while (const dirent* entry = ::readdir(stream)) {
      if (++seen > kMaxEntries || found.size() + removal_folders.size() >= kMaxSetAside) break;
      if (is_marked(entry->d_name, kAsideSuffix)) found.emplace_back(entry->d_name);
      if (is_removal_folder_name(entry->d_name)) removal_folders.emplace_back(entry->d_name);
    }
    ::closedir(stream);
  }
  const fs::path folder = real_path("/proc/self/fd/" + std::to_string(dir));
  // What an interrupted removal left in its removal folder goes back under the name it had there (an aside name is
  // then put back below); where that name is taken by the same file, this other name of it goes.
  for (const auto& bin : removal_folders) {
    if (aside_in_flight(bin)) continue;
    if (auto restored = restore_from_removal_folder(dir, bin, folder)) {
      if (is_marked(*restored, kAsideSuffix)) found.push_back(*restored);
    }
  }
  std::size_t put_back = 0;
  for (const auto& aside : found) {
    // One of this process's acts is still at work on it, and puts it back or removes it itself.
    if (aside_in_flight(aside)) continue;
    const auto kept_name = kept_original(dir, aside, kAsideSuffix);
    if (!kept_name) {
      if (first_report_of_kept(dir, aside)) {
        log::info("Files", "{}: the name it stands for is not known; it is kept", (folder / aside).string());
      }
      continue;
    }
    const std::string& name = *kept_name;
    if (auto back = move_no_replace(Renames{}, dir, aside, dir, name); !back) {
      // Gone since the listing: the act that set it aside has finished with it.
      if (back.error() == ENOENT) continue;
      if (first_report_of_kept(dir, aside)) {
        log::info("Files", "{} could not be put back as {} ({}); it is kept", (folder / aside).string(), name,
                  std::strerror(back.error()));
      }
      continue;
    }
    log::info("Files", "{}: put back from {}, where an interrupted act had set it aside", (folder / name).string(),
              aside);
    if (is_short_marked(aside, kAsideSuffix)) drop_name_file_if_done(dir, aside);
    ++put_back;
  }
  if (put_back > 0) (void)sync_folder(dir);
  return put_back;
}

Result<void> create_private_directories(const fs::path& dir) {
  std::error_code ec;
  if (dir.empty() || fs::is_directory(dir, ec)) return {};
  if (auto parent = create_private_directories(dir.parent_path()); !parent) return parent;
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(io_failure(FileAct::MakeFolder, dir.string(), errno));
  }
  return {};
}

fs::path real_path(const fs::path& path) {
  std::error_code ec;
  auto resolved = fs::weakly_canonical(path, ec);
  return ec ? path.lexically_normal() : resolved;
}

bool is_below(const fs::path& path, const fs::path& root) {
  auto rel = path.lexically_relative(root);
  if (rel.empty() || rel == ".") return false;
  auto first = *rel.begin();
  return first != ".." && !rel.is_absolute();
}

}  // namespace kalvenor::files
