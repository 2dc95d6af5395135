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

#include "platform/crypto.hpp"
#include "platform/error_kinds.hpp"
#include "platform/files.hpp"
#include "platform/log.hpp"
#include "platform/secret_members.hpp"
#include "platform/no_follow.hpp"
#include "platform/picked_paths.hpp"
#include "shell/store_policy.hpp"

namespace kalvenor::shell {

namespace fs = std::filesystem;

namespace {

using files::real_path;
using files::UniqueFd;

using files::FileAct;
using files::io_failure;

// Deep trees are not what a page saves or names: walks up and removals stop rather than run on.
constexpr int kMaxDepth = 256;

std::expected<struct ::stat, int> stat_of(int fd) {
  struct ::stat info {};
  if (::fstat(fd, &info) != 0) return std::unexpected(errno);
  return info;
}

// The start of the file held as `fd`, read from its first byte whatever its offset: at most `limit` + 1 bytes (that
// many, the file is larger than `limit`). The buffer is sized once, so no outgrown copy of the content is released
// unwiped; a file that grew past its size while read is refused as changed meanwhile.
std::expected<std::string, int> read_start(int fd, std::size_t limit) {
  auto info = stat_of(fd);
  if (!info) return std::unexpected(info.error());
  const auto size = std::min(static_cast<std::size_t>(std::max<off_t>(info->st_size, 0)), limit) + 1;
  std::string out(size, '\0');
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::pread(fd, out.data() + got, size - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      crypto::secure_zero(out);
      return std::unexpected(error);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got == size && size <= limit) {
    crypto::secure_zero(out);
    return std::unexpected(files::kChangedMeanwhile);
  }
  out.resize(got);
  return out;
}

// The entry `name` of the folder `dir` itself (a link is told as a link).
std::expected<struct ::stat, int> entry_stat(int dir, const std::string& name) {
  struct ::stat info {};
  if (::fstatat(dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(errno);
  return info;
}

// The names in a folder opened for reading, with the folder still held for the calls on them.
struct Listing {
  UniqueFd dir;
  std::vector<std::string> names;
};
struct ListingError {
  int error;
};
std::expected<Listing, ListingError> entry_names(UniqueFd dir) {
  Listing listing;
  listing.dir = UniqueFd(::dup(dir.get()));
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

// Removes the folder `name` of `parent` with everything below it, descending only through folders opened without
// links; a folder that is the data directory (`kept`) is never entered.
std::expected<void, int> remove_tree(int parent, const std::string& name, const std::optional<FolderId>& kept,
                                     int depth) {
  if (depth > kMaxDepth) return std::unexpected(ELOOP);
  UniqueFd dir(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0) return std::unexpected(errno);
  auto info = stat_of(dir.get());
  if (!info) return std::unexpected(info.error());
  if (kept && FolderId::of(*info) == *kept) return std::unexpected(EPERM);
  auto listing = entry_names(std::move(dir));
  if (!listing) return std::unexpected(listing.error().error);
  for (const auto& entry : listing->names) {
    auto own = entry_stat(listing->dir.get(), entry);
    if (!own) return std::unexpected(own.error());
    if (S_ISDIR(own->st_mode)) {
      if (auto removed = remove_tree(listing->dir.get(), entry, kept, depth + 1); !removed) return removed;
    } else if (::unlinkat(listing->dir.get(), entry.c_str(), 0) != 0) {
      return std::unexpected(errno);
    }
  }
  if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0) return std::unexpected(errno);
  return {};
}

bool is_store_name(std::string_view name) {
  return std::find(kPageStoreFiles.begin(), kPageStoreFiles.end(), name) != kPageStoreFiles.end();
}

}  // namespace

bool is_page_store_file(const fs::path& real_data_dir, const fs::path& real) {
  return real.parent_path() == real_data_dir && is_store_name(real.filename().string());
}

// What a page path led to: the folder holding the entry, held open, and the entry's name in it. Where folders on
// the way do not exist yet, `dir` is the deepest one that does and `missing` names the others (only a recursive
// mkdir creates them; every other act fails as for a missing file).
struct FileAccess::Reached {
  UniqueFd dir;
  std::vector<std::string> missing;
  std::string name;
  // The page's store file the entry is: named directly in the data directory, or one of them under another name
  // (a hard link), told by its device and inode.
  std::optional<std::string> store_file;
  // What the entry was when it was decided on: the acts that work on it by name act on that object only.
  files::Decided decided = files::Decided::free();
  UniqueFd held_entry;
  // Whether the entry's folder is the data directory itself.
  bool in_data_dir = false;
  // The entry's folder where a folder pick covers it (a picked folder or one below it): swept of what acts cut short
  // left set aside once the call is admitted. Never the folder around a picked file or a picked folder.
  std::optional<FolderId> to_sweep;
  // That folder's modification time when it was reached (`PickedPaths::due_for_sweep`).
  std::chrono::nanoseconds folder_changed{};
  // The data directory, held, and the folders from it up to the root, as they were when the path was reached.
  UniqueFd data;
  std::vector<FolderId> data_dir_and_above;

  // The folder holding the entry, for the acts that need the entry's folder to be there.
  std::expected<int, int> folder() const {
    if (!missing.empty()) return std::unexpected(ENOENT);
    return dir.get();
  }
  // The entry decided on, opened once as a regular file without following a link, for every act that reads or
  // writes it: what is judged and what is acted on are then one object. A name that holds another object by now
  // (swapped meanwhile) answers `kChangedMeanwhile`; a name free when decided is created only where `flags` asks it
  // (exclusively, so that nothing made there meanwhile is taken for it) and is `kChangedMeanwhile` if taken since.
  files::FdResult open_decided(int flags, mode_t mode = 0) const {
    auto in = folder();
    if (!in) return std::unexpected(in.error());
    if (decided.kind == files::Decided::Kind::Free) {
      const bool create = (flags & O_CREAT) != 0;
      auto made = files::open_regular_at(*in, name, create ? flags | O_EXCL : flags, mode);
      if (!made) return std::unexpected(made.error() == EEXIST ? files::kChangedMeanwhile : made.error());
      if (!create) return std::unexpected(files::kChangedMeanwhile);
      return made;
    }
    auto opened = files::open_regular_at(*in, name, flags & ~O_CREAT, mode);
    if (!opened || decided.kind != files::Decided::Kind::Object) return opened;
    auto info = stat_of(opened->get());
    if (!info) return std::unexpected(info.error());
    if (!decided.is(*info)) return std::unexpected(files::kChangedMeanwhile);
    return opened;
  }
  // Whether the entry is the data directory or a folder above it, which are never removed or moved.
  bool holds_data_dir() const {
    if (!missing.empty()) return false;
    auto info = entry_stat(dir.get(), name);
    if (!info || !S_ISDIR(info->st_mode)) return false;
    const FolderId id = FolderId::of(*info);
    return std::find(data_dir_and_above.begin(), data_dir_and_above.end(), id) != data_dir_and_above.end();
  }
};

FileAccess::FileAccess(fs::path data_dir, std::shared_ptr<PickedPaths> picked)
    : data_dir_(real_path(data_dir)), picked_(std::move(picked)) {}

void FileAccess::allow_file(const fs::path& path) { picked_->allow_file(path); }

void FileAccess::allow_directory(const fs::path& path) { picked_->allow_directory(path); }

void FileAccess::sweep(const Reached& reached) const {
  // What an act cut short left set aside here goes back where its name is free: after a call that was admitted and
  // acted, whenever the folder changed since it was last swept.
  if (!reached.to_sweep || !reached.missing.empty()) return;
  sweep_folder_if_due(*picked_, *reached.to_sweep, reached.dir.get(), reached.folder_changed);
}

Result<void> FileAccess::swept(Result<void> done, const Reached& reached) const {
  if (done) sweep(reached);
  return done;
}

Result<FileAccess::Reached> FileAccess::reach(const std::string& path, std::optional<StoreUse> use,
                                              const StoreGate& gate) const {
  if (path.empty() || path.find('\0') != std::string::npos) return fail(error_kind("file.badPath"));
  const auto refused = [&] { return fail(error_kind("pathRefused"), {{"path", std::string(path)}}); };
  const fs::path given(path);
  std::vector<std::string> parts;
  for (const auto& part : (given.is_absolute() ? given : data_dir_ / given).relative_path()) {
    if (!part.empty() && part != ".") parts.push_back(part.string());
  }
  if (parts.empty() || parts.back() == "..") return refused();
  Reached reached;
  reached.name = parts.back();
  parts.pop_back();
  // The deepest folder on the way that exists, opened once: links and ".." there are followed as the system follows
  // them, and the decision below is made on the folder reached, not on the path.
  std::size_t existing = parts.size();
  for (;; --existing) {
    fs::path folder = "/";
    for (std::size_t i = 0; i < existing; ++i) folder /= parts[i];
    reached.dir = UniqueFd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (reached.dir.get() >= 0) break;
    if (errno != ENOENT || existing == 0) return refused();
  }
  // Below it nothing exists to follow: ".." there steps back over the names before it.
  for (std::size_t i = existing; i < parts.size(); ++i) {
    if (parts[i] != "..") {
      reached.missing.push_back(parts[i]);
    } else if (!reached.missing.empty()) {
      reached.missing.pop_back();
    } else {
      reached.dir = UniqueFd(::openat(reached.dir.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (reached.dir.get() < 0) return refused();
    }
  }
  auto above = folders_up_from(reached.dir.get());
  if (!above) return refused();
  reached.data = UniqueFd(::open(data_dir_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (reached.data.get() >= 0) {
    if (auto data_above = folders_up_from(reached.data.get())) reached.data_dir_and_above = std::move(*data_above);
  }
  const auto is_data_dir = [&](const FolderId& id) {
    return !reached.data_dir_and_above.empty() && id == reached.data_dir_and_above.front();
  };
  // Inside the data directory only the page's store files directly in it; a pick there grants nothing more.
  reached.in_data_dir = is_data_dir(above->front());
  if (reached.in_data_dir) {
    if (!reached.missing.empty() || !is_store_name(reached.name)) return refused();
    // A store name that is anything but the file itself (a link onto a core file, say) leads nowhere.
    if (auto info = entry_stat(reached.dir.get(), reached.name); info && !S_ISREG(info->st_mode)) return refused();
    reached.store_file = reached.name;
  } else if (std::any_of(above->begin(), above->end(), is_data_dir)) {
    return refused();
  } else {
    // A picked folder or below one, a picked folder itself (or what is made below it), or a picked file.
    const std::string& first = reached.missing.empty() ? reached.name : reached.missing.front();
    const bool picked = picked_->grants(*above, first, reached.missing.empty());
    if (!picked) return refused();
    if (picked_->covers(*above)) {
      auto folder = stat_of(reached.dir.get());
      if (!folder) return refused();
      reached.to_sweep = above->front();
      reached.folder_changed = PickedPaths::changed_at(*folder);
    }
    // The data directory itself, reached from a folder picked above it.
    if (reached.missing.empty()) {
      if (auto info = entry_stat(reached.dir.get(), reached.name);
          info && S_ISDIR(info->st_mode) && is_data_dir(FolderId::of(*info))) {
        return refused();
      }
    }
  }
  // The entry as the file it is: a store file or a core file of the data directory under a name out here is that
  // file (a hard link has no folder of its own).
  if (reached.missing.empty()) {
    // Held from here to the act (a link as the link), so that its inode cannot be freed and passed on to something
    // made at its name meanwhile, which would then pass for the object decided on.
    reached.held_entry = UniqueFd(::openat(reached.dir.get(), reached.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    auto info = reached.held_entry.get() >= 0 ? stat_of(reached.held_entry.get())
                                              : std::expected<struct ::stat, int>(std::unexpected(errno));
    if (info) {
      if (reached.in_data_dir && !S_ISREG(info->st_mode)) return refused();
      auto judged = store_file_of(reached, *info, path);
      if (!judged) return std::unexpected(judged.error());
      reached.store_file = std::move(*judged);
      reached.decided = files::Decided::object(*info);
    } else if (info.error() != ENOENT) {
      reached.decided = files::Decided::anything();
    }
  }
  if (use && reached.store_file) {
    if (auto allowed = admit_store(*reached.store_file, *use, gate); !allowed) return std::unexpected(allowed.error());
  }
  return reached;
}

Result<std::optional<std::string>> FileAccess::store_file_of(const Reached& reached, const struct ::stat& info,
                                                             const std::string& path) const {
  const auto refused = [&] { return fail(error_kind("pathRefused"), {{"path", path}}); };
  if (!S_ISREG(info.st_mode) || info.st_nlink <= 1) return reached.store_file;
  if (reached.data.get() < 0) return refused();
  auto names = data_dir_names_of(info, reached.data.get());
  if (!names) return refused();
  if (names->empty()) {
    // Named in the data directory when reached, and no longer: not the file that was decided on.
    if (reached.store_file) return refused();
    return std::nullopt;
  }
  // One name there, and that a store file: anything else of the data directory is the core's.
  if (names->size() != 1 || !is_store_name(names->front())) return refused();
  return names->front();
}

Result<void> FileAccess::admit_store(const std::string& file, StoreUse use, const StoreGate& gate) const {
  if (use == StoreUse::Change && file == kDeviceListFile) return fail(kDeviceListWriteRefused);
  if (gate) return gate(use, file);
  return {};
}

Result<void> FileAccess::admit_content(const Reached& target, const std::string& path, std::optional<int> held,
                                       const std::function<std::string(std::string_view stored)>& next) const {
  if (!target.store_file || !store_policy::whole_content_checked(*target.store_file)) return {};
  constexpr std::size_t kLimit = store_policy::kMaxCheckedContentBytes;
  std::string stored;
  crypto::WipeOnExit wipe_stored(stored);
  const auto read_stored = [&](int fd) -> Result<void> {
    auto content = read_start(fd, kLimit);
    if (!content) return fail(io_failure(FileAct::Read, path, content.error()));
    stored = crypto::take_secret(*content);
    return {};
  };
  if (held) {
    if (auto read = read_stored(*held); !read) return read;
  } else if (target.folder()) {
    if (auto file = target.open_decided(O_RDONLY)) {
      if (auto read = read_stored(file->get()); !read) return read;
    } else if (file.error() != ENOENT) {
      return fail(io_failure(FileAct::Read, path, file.error()));
    }
  }
  std::string made = next(stored);
  crypto::WipeOnExit wipe_made(made);
  if (made.size() > kLimit) return fail(io_failure(FileAct::Write, path, EFBIG));
  // A stored file past the bound is one no sender reads: nothing in it may stay on its account.
  const std::string_view kept = stored.size() > kLimit ? std::string_view() : std::string_view(stored);
  return store_policy::admit_whole_content(*target.store_file, kept, made);
}

Result<void> FileAccess::admit_opened(const Reached& reached, int fd, StoreUse use, const StoreGate& gate,
                                      const std::string& path) const {
  auto info = stat_of(fd);
  if (!info) return fail(error_kind("pathRefused"), {{"path", path}});
  auto judged = store_file_of(reached, *info, path);
  if (!judged) return std::unexpected(judged.error());
  // The entry was replaced by another name of a store file since it was reached: that file's say is asked too.
  if (*judged && *judged != reached.store_file) return admit_store(**judged, use, gate);
  return {};
}

Result<FileAccess::OpenedFile> FileAccess::open_file(const std::string& path, const StoreGate& gate) const {
  auto target = reach(path, StoreUse::Read, gate);
  if (!target) return std::unexpected(target.error());
  auto dir = target->folder();
  if (!dir) return fail(io_failure(FileAct::Read, path, dir.error()));
  auto file = target->open_decided(O_RDONLY);
  if (!file) return fail(io_failure(FileAct::Read, path, file.error()));
  if (auto admitted = admit_opened(*target, file->get(), StoreUse::Read, gate, path); !admitted) {
    return std::unexpected(admitted.error());
  }
  sweep(*target);
  return OpenedFile{std::move(*file), target->name};
}

Result<std::string> FileAccess::read_file(const std::string& path, const StoreGate& gate) const {
  auto file = open_file(path, gate);
  if (!file) return std::unexpected(file.error());
  auto content = files::read_all(file->fd.get());
  if (!content) return fail(io_failure(FileAct::Read, path, content.error()));
  return std::move(*content);
}

Result<void> FileAccess::write_file(const std::string& path, std::string_view bytes, bool append,
                                    const StoreGate& gate) const {
  auto target = reach(path, StoreUse::Change, gate);
  if (!target) return std::unexpected(target.error());
  auto dir = target->folder();
  if (!dir) return fail(io_failure(FileAct::Write, path, dir.error()));
  // Files of the data directory stay private; a file the operator saved elsewhere is an ordinary document.
  const auto mode = target->store_file ? fs::perms::owner_read | fs::perms::owner_write : files::kDocumentMode;
  // A rewrite of a store file holding secrets leaves no copy of its old content under a hard link made before.
  const auto stale = target->in_data_dir ? files::stale_copies_for(target->name) : files::StaleCopies::Kept;
  const auto appended = [&](std::string_view stored) {
    // Made whole in one buffer: a buffer outgrown would be released holding the file's secrets unwiped.
    std::string made;
    made.reserve(stored.size() + bytes.size());
    made.append(stored);
    made.append(bytes);
    return made;
  };
  if (!append) {
    if (auto admitted =
            admit_content(*target, path, std::nullopt, [&](std::string_view) { return std::string(bytes); });
        !admitted) {
      return admitted;
    }
    return swept(files::write_file_atomic_at(*dir, target->name, bytes, mode, path, stale, target->decided), *target);
  }
  if (target->decided.kind == files::Decided::Kind::Free) {
    if (auto admitted = admit_content(*target, path, std::nullopt, appended); !admitted) return admitted;
  }
  // Opened once: the file judged, the content checked (read through it) and the bytes appended are one object.
  // A name free when decided was checked above with nothing stored and is created now, only if still free.
  const bool checked = target->store_file && store_policy::whole_content_checked(*target->store_file);
  auto file = target->open_decided((checked ? O_RDWR : O_WRONLY) | O_APPEND | O_CREAT, static_cast<mode_t>(mode));
  if (!file) return fail(io_failure(FileAct::Write, path, file.error()));
  if (auto admitted = admit_opened(*target, file->get(), StoreUse::Change, gate, path); !admitted) return admitted;
  if (target->decided.kind != files::Decided::Kind::Free) {
    if (auto admitted = admit_content(*target, path, file->get(), appended); !admitted) return admitted;
  }
  if (auto written = files::write_all(file->get(), bytes); !written) {
    return fail(io_failure(FileAct::Write, path, written.error()));
  }
  // The bytes, and the file's name where the append made it.
  if (auto synced = files::sync_fd(file->get()); !synced) return synced;
  if (::close(file->release()) != 0) return fail(io_failure(FileAct::Write, path, errno));
  return swept(files::sync_folder(*dir), *target);
}

Result<bool> FileAccess::exists(const std::string& path) const {
  auto target = reach(path);
  if (!target) return std::unexpected(target.error());
  if (!target->missing.empty()) return false;
  auto info = entry_stat(target->dir.get(), target->name);
  if (info || info.error() == ENOENT || info.error() == ENOTDIR) {
    sweep(*target);
    return info.has_value();
  }
  return fail(io_failure(FileAct::Inspect, path, info.error()));
}

Result<void> FileAccess::mkdir(const std::string& path, bool recursive, const StoreGate& gate) const {
  auto target = reach(path, StoreUse::Change, gate);
  if (!target) return std::unexpected(target.error());
  // The data directory holds the page's store files, and they are files.
  if (target->store_file) return fail(error_kind("pathRefused"), {{"path", std::string(path)}});
  if (recursive) {
    fs::path below;
    for (const auto& name : target->missing) below /= name;
    auto made = files::make_directories_beneath(target->dir.get(), below / target->name, 0777);
    if (!made) return fail(io_failure(FileAct::MakeFolder, path, made.error()));
    // Each folder made is named in the one above it: those are synced, from the deepest that was there down.
    if (auto synced = files::sync_folder(target->dir.get()); !synced) return synced;
    UniqueFd folder(::dup(target->dir.get()));
    for (const auto& name : target->missing) {
      folder = UniqueFd(::openat(folder.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (folder.get() < 0) return fail(io_failure(FileAct::MakeFolder, path, errno));
      if (auto synced = files::sync_folder(folder.get()); !synced) return synced;
    }
    sweep(*target);
    return {};
  }
  auto dir = target->folder();
  if (!dir) return fail(io_failure(FileAct::MakeFolder, path, dir.error()));
  if (::mkdirat(*dir, target->name.c_str(), 0755) != 0) {
    return fail(io_failure(FileAct::MakeFolder, path, errno));
  }
  return swept(files::sync_folder(*dir), *target);
}

Result<json> FileAccess::read_dir(const std::string& path) const {
  auto target = reach(path);
  if (!target) return std::unexpected(target.error());
  auto parent = target->folder();
  if (!parent) return fail(io_failure(FileAct::ListFolder, path, parent.error()));
  UniqueFd dir(::openat(*parent, target->name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0) return fail(io_failure(FileAct::ListFolder, path, errno));
  sweep(*target);
  // The folder listed is used as well: swept before its names are told, where a folder pick covers it.
  if (auto own = stat_of(dir.get());
      own && !target->in_data_dir && (target->to_sweep || picked_->is_picked_folder(FolderId::of(*own)))) {
    sweep_folder_if_due(*picked_, FolderId::of(*own), dir.get(), PickedPaths::changed_at(*own));
  }
  auto names = entry_names(std::move(dir));
  if (!names) return fail(io_failure(FileAct::ListFolder, path, names.error().error));
  json out = json::array();
  for (const auto& name : names->names) {
    // The kind of what a link leads to is told, as for any listing; nothing is opened through it.
    struct ::stat followed {};
    const auto own = entry_stat(names->dir.get(), name);
    const bool reached = ::fstatat(names->dir.get(), name.c_str(), &followed, 0) == 0;
    out.push_back(json{{"name", name},
                       {"isDirectory", reached && S_ISDIR(followed.st_mode)},
                       {"isFile", reached && S_ISREG(followed.st_mode)},
                       {"isSymlink", own && S_ISLNK(own->st_mode)}});
  }
  return out;
}

Result<void> FileAccess::remove(const std::string& path, bool recursive, const StoreGate& gate) const {
  auto target = reach(path, StoreUse::Change, gate);
  if (!target) return std::unexpected(target.error());
  if (target->holds_data_dir()) return fail(error_kind("file.dataDirNotRemoved"));
  auto dir = target->folder();
  if (!dir) return fail(io_failure(FileAct::Remove, path, dir.error()));
  if (target->decided.kind != files::Decided::Kind::Object) {
    return fail(io_failure(FileAct::Remove, path, target->decided.kind == files::Decided::Kind::Free ? ENOENT : EIO));
  }
  // Only the entry decided on goes, with what lies below it when asked; anything swapped in meanwhile stays.
  const auto kept =
      target->data_dir_and_above.empty() ? std::nullopt : std::optional(target->data_dir_and_above.front());
  files::RemoveTree tree;
  if (recursive) tree = [&](int folder, const std::string& name) { return remove_tree(folder, name, kept, 0); };
  // A store file holding secrets leaves no copy under a hard link made before.
  const auto stale = target->in_data_dir ? files::stale_copies_for(target->name) : files::StaleCopies::Kept;
  if (auto removed = files::remove_decided(*dir, target->name, target->decided, tree, {}, stale); !removed) {
    return fail(io_failure(FileAct::Remove, path, removed.error()));
  }
  return swept(files::sync_folder(*dir), *target);
}

Result<void> FileAccess::rename(const std::string& from, const std::string& to, const StoreGate& gate) const {
  auto source = reach(from, StoreUse::Change, gate);
  if (!source) return std::unexpected(source.error());
  auto target = reach(to, StoreUse::Change, gate);
  if (!target) return std::unexpected(target.error());
  // Moving the data directory or a folder above it would carry the core's own files along.
  if (source->holds_data_dir()) return fail(error_kind("file.dataDirNotMoved"));
  auto source_dir = source->folder();
  if (!source_dir) return fail(io_failure(FileAct::Rename, from, source_dir.error()));
  auto target_dir = target->folder();
  if (!target_dir) return fail(io_failure(FileAct::Rename, from, target_dir.error()));
  if (source->decided.kind != files::Decided::Kind::Object) {
    return fail(io_failure(FileAct::Rename, from, source->decided.kind == files::Decided::Kind::Free ? ENOENT : EIO));
  }
  if (target->store_file && store_policy::whole_content_checked(*target->store_file)) {
    return move_checked(*source, *source_dir, from, *target, *target_dir, to);
  }
  // What moves is the source decided on, onto the target as decided (a free name, or the entry replaced): a name
  // swapped for another object meanwhile on either side is put back and the move refused.
  // A store file holding secrets that another file replaces leaves no copy under a hard link made before.
  const auto stale = target->in_data_dir ? files::stale_copies_for(target->name) : files::StaleCopies::Kept;
  if (auto moved = files::rename_decided(*source_dir, source->name, source->decided, *target_dir, target->name,
                                         target->decided, {}, stale);
      !moved) {
    return fail(io_failure(FileAct::Rename, from, moved.error()));
  }
  // The new name and the old one's going are each written in their own folder.
  if (auto synced = files::sync_folder(*target_dir); !synced) return synced;
  if (auto synced = files::sync_folder(*source_dir); !synced) return synced;
  sweep(*source);
  sweep(*target);
  return {};
}

Result<void> FileAccess::move_checked(const Reached& source, int source_dir, const std::string& from,
                                      const Reached& target, int target_dir, const std::string& to) const {
  // The bytes checked are the bytes that land: read once from the file decided on, held open, and written in as a
  // copy is; a rename would install whatever that file holds by then, through any other name of it.
  auto in = source.open_decided(O_RDONLY);
  if (!in) return fail(io_failure(FileAct::Rename, from, in.error()));
  auto content = read_start(in->get(), store_policy::kMaxCheckedContentBytes);
  if (!content) return fail(io_failure(FileAct::Rename, from, content.error()));
  crypto::WipeOnExit wipe_content(*content);
  if (auto admitted = admit_content(target, to, std::nullopt, [&](std::string_view) { return *content; }); !admitted) {
    return admitted;
  }
  if (auto existing = entry_stat(target_dir, target.name); existing && !S_ISREG(existing->st_mode)) {
    return fail(io_failure(FileAct::Rename, from,
                           S_ISDIR(existing->st_mode)   ? EISDIR
                           : S_ISLNK(existing->st_mode) ? ELOOP
                                                        : EINVAL));
  }
  const auto stale = target.in_data_dir ? files::stale_copies_for(target.name) : files::StaleCopies::Kept;
  if (auto written = files::write_file_atomic_at(
          target_dir, target.name, *content, fs::perms::owner_read | fs::perms::owner_write, to, stale, target.decided);
      !written) {
    return swept(std::move(written), target);
  }
  // The moved file's old name goes once its content is durable under the new one.
  const auto source_stale = source.in_data_dir ? files::stale_copies_for(source.name) : files::StaleCopies::Kept;
  if (auto removed = files::remove_decided(source_dir, source.name, source.decided, {}, {}, source_stale); !removed) {
    return fail(io_failure(FileAct::Rename, from, removed.error()));
  }
  if (auto synced = files::sync_folder(source_dir); !synced) return synced;
  sweep(source);
  sweep(target);
  return {};
}

Result<void> FileAccess::copy_file(const std::string& from, const std::string& to, const StoreGate& gate) const {
  auto source = reach(from, StoreUse::Read, gate);
  if (!source) return std::unexpected(source.error());
  auto target = reach(to, StoreUse::Change, gate);
  if (!target) return std::unexpected(target.error());
  auto source_dir = source->folder();
  if (!source_dir) return fail(io_failure(FileAct::Copy, from, source_dir.error()));
  auto target_dir = target->folder();
  if (!target_dir) return fail(io_failure(FileAct::Copy, from, target_dir.error()));
  auto in = source->open_decided(O_RDONLY);
  if (!in) return fail(io_failure(FileAct::Copy, from, in.error()));
  if (auto admitted = admit_opened(*source, in->get(), StoreUse::Read, gate, from); !admitted) return admitted;
  auto info = stat_of(in->get());
  if (!info) return fail(io_failure(FileAct::Copy, from, info.error()));
  // The copy takes the source's mode; inside the data directory it is private all the same.
  const mode_t mode = target->store_file ? 0600 : (info->st_mode & 07777);
  auto content = files::read_all(in->get());
  if (!content) return fail(io_failure(FileAct::Copy, from, content.error()));
  if (auto admitted = admit_content(*target, to, std::nullopt, [&](std::string_view) { return *content; }); !admitted) {
    return admitted;
  }
  // A copy lands on a file or on a free name: a link, folder or device there stays as it is.
  if (auto existing = entry_stat(*target_dir, target->name); existing && !S_ISREG(existing->st_mode)) {
    return fail(io_failure(FileAct::Copy, from,
                           S_ISDIR(existing->st_mode)   ? EISDIR
                           : S_ISLNK(existing->st_mode) ? ELOOP
                                                        : EINVAL));
  }
  // Replaced whole, as a write is: a failure midway leaves the old target as it was.
  const auto stale = target->in_data_dir ? files::stale_copies_for(target->name) : files::StaleCopies::Kept;
  auto copied = files::write_file_atomic_at(*target_dir, target->name, *content, static_cast<fs::perms>(mode), to,
                                            stale, target->decided);
  if (copied) sweep(*source);
  return swept(std::move(copied), *target);
}

Result<json> FileAccess::stat(const std::string& path) const {
  auto target = reach(path);
  if (!target) return std::unexpected(target.error());
  auto dir = target->folder();
  if (!dir) return fail(io_failure(FileAct::Inspect, path, dir.error()));
  auto found = entry_stat(*dir, target->name);
  if (!found) return fail(io_failure(FileAct::Inspect, path, found.error()));
  sweep(*target);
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

Result<void> FileAccess::truncate(const std::string& path, std::uint64_t length, const StoreGate& gate) const {
  auto target = reach(path, StoreUse::Change, gate);
  if (!target) return std::unexpected(target.error());
  if (length > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    return fail(io_failure(FileAct::Truncate, path, EFBIG));
  }
  auto dir = target->folder();
  if (!dir) return fail(io_failure(FileAct::Truncate, path, dir.error()));
  // Read and write: the content checked is read through the file that is cut.
  auto file = target->open_decided(O_RDWR);
  if (!file) return fail(io_failure(FileAct::Truncate, path, file.error()));
  if (auto admitted = admit_opened(*target, file->get(), StoreUse::Change, gate, path); !admitted) return admitted;
  if (auto admitted = admit_content(*target, path, file->get(),
                                    [&](std::string_view stored) { return std::string(stored.substr(0, length)); });
      !admitted) {
    return admitted;
  }
  if (::ftruncate(file->get(), static_cast<off_t>(length)) != 0)
    return fail(io_failure(FileAct::Truncate, path, errno));
  return swept(files::sync_fd(file->get()), *target);
}

}  // namespace kalvenor::shell
