#include "app_data_migration/app_data_migration.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "platform/crypto.hpp"
#include "platform/files.hpp"
#include "platform/error_kinds.hpp"
#include "platform/kinded_lines.hpp"

namespace kalvenor::app_data_migration {

namespace fs = std::filesystem;

namespace {

constexpr const char* kOldDirName = "com.kalvenor.app";
// Deeper trees than this are not application data; the bound keeps the recursion off the end of the stack.
constexpr int kMaxDepth = 64;

using files::FileAct;

// A file act of the migration that the system refused, said by what it was doing and where.
std::unexpected<Error> failed(FileAct act, const fs::path& path, const std::error_code& ec) {
  return fail(files::io_failure(act, path.string(), ec.value()));
}

bool has_parent(const fs::path& path) {
  const auto parent = path.parent_path();
  return !parent.empty() && parent != path;
}

fs::path staging_dir(const fs::path& data_dir) {
  std::string name = data_dir.filename().string();
  // A name that cannot be shown (empty, or not UTF-8) gets a fixed stand-in.
  bool valid = !name.empty();
  for (std::size_t i = 0; valid && i < name.size();) {
    const auto c = static_cast<unsigned char>(name[i]);
    const std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > name.size()) valid = false;
    for (std::size_t k = 1; valid && k < len; ++k) valid = (static_cast<unsigned char>(name[i + k]) >> 6) == 0x2;
    i += len ? len : 1;
  }
  if (!valid) name = "kalvenor";
  return data_dir.parent_path() / fmt::format(".{}.migration.tmp", name);
}

Result<void> copy_tree(const fs::path& from, const fs::path& to, int depth) {
  std::error_code ec;
  if (depth > kMaxDepth)
    return fail(error_kind("migration.tooDeep"), {{"limit", std::to_string(kMaxDepth)}, {"path", from.string()}});
  fs::create_directories(to, ec);
  if (ec) return failed(FileAct::MakeFolder, to, ec);
  fs::directory_iterator it(from, ec);
  if (ec) return failed(FileAct::ListFolder, from, ec);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path source = it->path();
    const fs::path target = to / source.filename();
    const auto type = it->symlink_status(ec).type();
    if (ec) return failed(FileAct::Inspect, source, ec);
    if (type == fs::file_type::regular) {
      fs::copy_file(source, target, fs::copy_options::none, ec);
      if (ec) return failed(FileAct::Copy, source, ec);
      if (auto synced = files::sync_path(target); !synced) return synced;
    } else if (type == fs::file_type::directory) {
      if (auto copied = copy_tree(source, target, depth + 1); !copied) return copied;
      fs::permissions(target, fs::status(source, ec).permissions(), ec);
      if (ec) return failed(FileAct::Copy, source, ec);
    } else {
      return fail(error_kind("migration.linkNotCopied"), {{"path", source.string()}});
    }
  }
  if (ec) return failed(FileAct::ListFolder, from, ec);
  // The copy is on the disk, names included, before it is renamed into place.
  return files::sync_path(to);
}

Result<void> collect(const fs::path& root, const fs::path& dir, std::vector<ManifestEntry>& entries, int depth) {
  std::error_code ec;
  if (depth > kMaxDepth)
    return fail(error_kind("migration.tooDeep"), {{"limit", std::to_string(kMaxDepth)}, {"path", dir.string()}});
  fs::directory_iterator it(dir, ec);
  if (ec) return failed(FileAct::ListFolder, dir, ec);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path path = it->path();
    const auto type = it->symlink_status(ec).type();
    if (ec) return failed(FileAct::Inspect, path, ec);
    ManifestEntry entry;
    entry.relative_path = path.lexically_relative(root);
    if (type == fs::file_type::directory) {
      entry.directory = true;
      entries.push_back(std::move(entry));
      if (auto nested = collect(root, path, entries, depth + 1); !nested) return nested;
    } else if (type == fs::file_type::regular) {
      entry.size = fs::file_size(path, ec);
      if (ec) return failed(FileAct::Inspect, path, ec);
      auto digest = hash_file(path);
      if (!digest) return std::unexpected(digest.error());
      entry.digest = *digest;
      entries.push_back(std::move(entry));
    } else {
      return fail(error_kind("migration.linkNotChecked"), {{"path", path.string()}});
    }
  }
  if (ec) return failed(FileAct::ListFolder, dir, ec);
  return {};
}

bool component_less(const ManifestEntry& a, const ManifestEntry& b) {
  return std::lexicographical_compare(a.relative_path.begin(), a.relative_path.end(), b.relative_path.begin(),
                                      b.relative_path.end(),
                                      [](const fs::path& x, const fs::path& y) { return x.native() < y.native(); });
}

}  // namespace

Error migration_error(const fs::path& old_dir, const fs::path& new_dir, const Error& cause) {
  return error_with_cause(error_kind("migration.failed"), {{"old", old_dir.string()}, {"new", new_dir.string()}},
                          "reason", cause);
}

Result<void> copy_directory_tree(const fs::path& from, const fs::path& to) { return copy_tree(from, to, 0); }

Result<void> collect_manifest(const fs::path& root, const fs::path& dir, std::vector<ManifestEntry>& entries) {
  return collect(root, dir, entries, 0);
}

Result<std::vector<ManifestEntry>> build_manifest(const fs::path& root) {
  std::vector<ManifestEntry> entries;
  if (auto collected = collect_manifest(root, root, entries); !collected) return std::unexpected(collected.error());
  std::stable_sort(entries.begin(), entries.end(), component_less);
  return entries;
}

Result<Digest> hash_file(const fs::path& path) {
  auto hashed = crypto::sha256_file(path);
  if (!hashed) return std::unexpected(hashed.error());
  Digest digest{};
  std::copy_n(hashed->begin(), digest.size(), digest.begin());
  return digest;
}

Result<MigrationOutcome> migrate_legacy_app_data(const fs::path& data_dir,
                                                 const std::function<void(const fs::path&)>& after_copy) {
  if (!has_parent(data_dir)) return fail(error_kind("migration.noParent"), {{"path", data_dir.string()}});
  const fs::path old_dir = data_dir.parent_path() / kOldDirName;

  std::error_code ec;
  const auto new_status = fs::status(data_dir, ec);
  const bool new_exists = !ec && fs::exists(new_status);
  if (new_exists) {
    if (!fs::is_directory(new_status)) return fail(error_kind("migration.notDirectory"), {{"path", data_dir.string()}});
    fs::directory_iterator it(data_dir, ec);
    if (ec) {
      return fail(error_with_cause(error_kind("migration.unreadable"), {{"path", data_dir.string()}}, "reason",
                                   files::io_failure(FileAct::ListFolder, data_dir.string(), ec.value())));
    }
    if (it != fs::directory_iterator()) return MigrationOutcome::Skipped;
  }

  // Only a missing old directory means there is nothing to move; any other failure to look at it must stop
  // the start, or fresh databases would be created beside data that was never moved.
  struct stat old_stat {};
  if (::stat(old_dir.c_str(), &old_stat) != 0) {
    if (errno == ENOENT) return MigrationOutcome::NothingToMigrate;
    return fail(migration_error(old_dir, data_dir, files::io_failure(FileAct::Inspect, old_dir.string(), errno)));
  }
  if (!S_ISDIR(old_stat.st_mode)) return fail(error_kind("migration.oldNotDirectory"), {{"path", old_dir.string()}});

  // Said by what was being done where, with the system's reason kinded (a full disk is a full disk in any language).
  const auto refused = [&](FileAct act, const fs::path& path) {
    return fail(migration_error(old_dir, data_dir, files::io_failure(act, path.string(), ec.value())));
  };
  fs::create_directories(data_dir.parent_path(), ec);
  if (ec) return refused(FileAct::MakeFolder, data_dir.parent_path());

  const fs::path staging = staging_dir(data_dir);
  if (fs::exists(fs::symlink_status(staging, ec))) {
    fs::remove_all(staging, ec);
    if (ec) return refused(FileAct::Remove, staging);
  }

  auto copy_and_verify = [&]() -> Result<void> {
    // The staging directory becomes the data directory: owner-only from the start.
    fs::create_directories(staging, ec);
    if (ec) return failed(FileAct::MakeFolder, staging, ec);
    fs::permissions(staging, fs::perms::owner_all, ec);
    if (ec) return failed(FileAct::MakeFolder, staging, ec);
    if (auto copied = copy_directory_tree(old_dir, staging); !copied) return copied;
    if (after_copy) after_copy(staging);
    auto old_manifest = build_manifest(old_dir);
    if (!old_manifest) return std::unexpected(old_manifest.error());
    auto new_manifest = build_manifest(staging);
    if (!new_manifest) return std::unexpected(new_manifest.error());
    if (*old_manifest != *new_manifest) return fail(error_kind("migration.copyMismatch"));
    return {};
  };
  if (auto verified = copy_and_verify(); !verified) {
    std::error_code ignored;
    fs::remove_all(staging, ignored);
    return fail(migration_error(old_dir, data_dir, verified.error()));
  }

  if (new_exists) {
    fs::remove(data_dir, ec);
    if (ec) return refused(FileAct::Remove, data_dir);
  }
  fs::rename(staging, data_dir, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove_all(staging, ignored);
    return refused(FileAct::Rename, staging);
  }
  // The rename lasts only once the parent folder is synced; until then a power cut may bring back the empty folder.
  if (auto synced = files::sync_path(data_dir.parent_path()); !synced) {
    return fail(migration_error(old_dir, data_dir, synced.error()));
  }
  return MigrationOutcome::Migrated;
}

}  // namespace kalvenor::app_data_migration
