// The encrypted configuration backup: roles and the interface's store files in one password-protected ZIP.
//
// An import checks everything first and then changes everything or nothing, even when the process is killed in
// the middle: see the restore journal below.
#include <fmt/format.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <system_error>

#include "commercial/commercial.hpp"
#include "commercial/internal.hpp"
#include "commercial/store_secrets.hpp"
#include "platform/kinded_lines.hpp"
#include "platform/encoding.hpp"
#include "platform/error_kinds.hpp"
#include "platform/files.hpp"
#include "platform/log.hpp"
#include "platform/no_follow.hpp"
#include "platform/paths.hpp"
#include "platform/secret_members.hpp"
#include "platform/record_reader.hpp"
#include "platform/uuid.hpp"
#include "platform/zip_reader.hpp"

namespace kalvenor::commercial {

namespace fs = std::filesystem;

namespace {

constexpr const char* kMemberName = "backup.json.enc";
constexpr const char* kDataMigrate = "data.migrate";
constexpr int kIterations = 100000;
constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;
constexpr std::size_t kMinPasswordChars = 8;

constexpr const ErrorKind& kPasswordTooShort = error_kind("backupPasswordTooShort");
constexpr const ErrorKind& kEncryptFailed = error_kind("backupEncryptFailed");
constexpr const ErrorKind& kBadMember = error_kind("backupBadMember");
constexpr const ErrorKind& kBadCiphertext = error_kind("backupBadCiphertext");
constexpr const ErrorKind& kWrongPassword = error_kind("backupWrongPassword");
constexpr const ErrorKind& kNoData = error_kind("backupNoData");
constexpr const ErrorKind& kArchiveTooLarge = error_kind("backupArchiveTooLarge");
constexpr const ErrorKind& kMemberTooLarge = error_kind("backupMemberTooLarge");
constexpr const ErrorKind& kMemberInflatesTooFar = error_kind("backupInflatesTooFar");
constexpr const ErrorKind& kNothingToRestore = error_kind("backupNothingInIt");
constexpr const char* kRolesSection = "users_roles";
// A backup's one member is encrypted bytes in Base64, which deflate shrinks by a quarter at most: a member that
// inflates to more than twice the archive (plus room for the envelope's few texts) is no backup of ours, and
// reading stops there instead of inflating it whole.
constexpr std::size_t kInflationFactor = 2;
constexpr std::size_t kEnvelopeSlack = 64 * 1024;
// The archive is sealed, but what it holds is the installation's whole configuration: its owner's alone.
constexpr auto kArchiveMode = fs::perms::owner_read | fs::perms::owner_write;

// The store files of the interface that a backup carries whole, by section name.
const std::map<std::string, std::string, std::less<>>& store_files() {
  static const std::map<std::string, std::string, std::less<>> files = {
      {"devices", "devices.json"},
      {"ipam_config", "ipam_sources.json"},
      {"app_settings", "app-settings.json"},
      {"model_config", "model-config.json"},
      {"scheduled_backups", "scheduled-backups.json"},
  };
  return files;
}

std::optional<std::string> store_file_name(std::string_view section) {
  auto found = store_files().find(section);
  if (found == store_files().end()) return std::nullopt;
  return found->second;
}

// Sorted keys (the object keeps them in byte order); texts that are not UTF-8 are replaced, never thrown on.
std::string compact(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }
std::string pretty(const json& value) { return value.dump(2, ' ', false, json::error_handler_t::replace); }

Result<void> check_password(std::string_view password) {
  if (detail::code_point_count(password) < kMinPasswordChars) return fail(kPasswordTooShort);
  return {};
}

// RFC 3339 in UTC with "+00:00" and as many fraction digits (0, 3, 6 or 9) as the time needs.
std::string created_at_text(timeutil::TimePoint when) {
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count() % 1'000'000'000;
  int digits = nanos == 0 ? 0 : nanos % 1'000'000 == 0 ? 3 : nanos % 1'000 == 0 ? 6 : 9;
  return timeutil::rfc3339_utc(when, digits, false);
}

// DOS date and time of `when` in UTC; outside 1980 to 2107 the earliest DOS time.
std::pair<zip_uint16_t, zip_uint16_t> dos_time(timeutil::TimePoint when) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  if (!gmtime_r(&t, &tm) || tm.tm_year < 80 || tm.tm_year > 207) {
    return {0, static_cast<zip_uint16_t>((0 << 9) | (1 << 5) | 1)};
  }
  auto time = static_cast<zip_uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
  auto date = static_cast<zip_uint16_t>(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
  return {time, date};
}

crypto::Bytes uuid_bytes(std::size_t count) {
  // A version-4 UUID's text without its hyphens is 32 hex digits.
  auto text = uuid_v4();
  std::erase(text, '-');
  auto bytes = encoding::hex_decode(text).value_or(crypto::Bytes(16));
  bytes.resize(count);
  return bytes;
}

// A file read whole, refused past `limit` bytes before anything is read.
Result<std::string> read_bounded(const fs::path& path, std::size_t limit, const ErrorKind& too_large) {
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  if (ec) return fail(files::io_failure(files::FileAct::Inspect, path.string(), ec.value()));
  if (size > limit) return fail(too_large);
  return files::read_file(path);
}

// ---- ZIP reading ------------------------------------------------------------------------------------------------

Result<std::string> read_backup_member(const std::string& archive_bytes) {
  auto archive = zip_reader::Archive::open(archive_bytes);
  if (!archive) return std::unexpected(archive.error());
  auto index = archive->locate(kMemberName);
  if (!index) return std::unexpected(index.error());
  const std::size_t bound = archive_bytes.size() * kInflationFactor + kEnvelopeSlack;
  auto member = archive->read(*index, std::min(bound, kMaxBackupMemberBytes));
  if (member) return std::move(*member);
  if (member.error().fault == zip_reader::EntryFault::too_large) {
    return fail(bound < kMaxBackupMemberBytes ? kMemberInflatesTooFar : kMemberTooLarge);
  }
  const Error unreadable = error_with_cause(error_kind("zip.unreadable"), {}, "reason", member.error().reason);
  return fail(error_with_cause(error_kind("backupContentMalformed"), {}, "reason", unreadable));
}

// ---- Decryption -------------------------------------------------------------------------------------------------

std::optional<crypto::Bytes> decode_member(const json& envelope, const char* name) {
  std::string text;
  if (envelope.is_object()) {
    auto found = envelope.find(name);
    if (found != envelope.end() && found->is_string()) text = found->get<std::string>();
  }
  return encoding::base64_decode(text);
}

Result<crypto::SecretBytes> decrypt_envelope(std::string_view password, const json& envelope) {
  auto salt = decode_member(envelope, "salt");
  if (!salt) return fail(kBadMember, {{"member", "salt"}});
  auto nonce = decode_member(envelope, "nonce");
  if (!nonce || nonce->size() != kNonceBytes) return fail(kBadMember, {{"member", "nonce"}});
  auto sealed = decode_member(envelope, "ciphertext");
  if (!sealed) return fail(kBadCiphertext);
  if (sealed->size() < kTagBytes) return fail(kWrongPassword);
  auto key = derive_backup_key(password, *salt);
  crypto::Bytes tag(sealed->end() - static_cast<std::ptrdiff_t>(kTagBytes), sealed->end());
  sealed->resize(sealed->size() - kTagBytes);
  auto plain = crypto::aes256_gcm_decrypt(key.bytes(), *nonce, *sealed, tag);
  if (!plain) return fail(kWrongPassword);
  return std::move(*plain);
}

// ---- Restoring ----------------------------------------------------------------------------------------------------

// A device's merge key: its id when that is a text, else its ip when that is a text; empty when neither is usable.
std::string device_key(const json& device) {
  if (!device.is_object()) return {};
  for (const char* member : {"id", "ip"}) {
    auto found = device.find(member);
    if (found != device.end() && found->is_string()) return found->get<std::string>();
  }
  return {};
}

// The merged content of "devices.json": current devices first, then backed-up ones whose key is new.
json merged_devices(const fs::path& path, json backup) {
  auto current = read_json_file(path);
  if (!current || !current->is_object()) current = json{{"devices", {{"devices", json::array()}}}};
  json merged = json::array();
  std::set<std::string> seen;
  auto take = [&](json& list) {
    for (auto& device : list) {
      auto key = device_key(device);
      if (!key.empty() && !seen.insert(key).second) continue;
      merged.push_back(std::move(device));
    }
  };
  json* current_list = detail::device_list_of(*current);
  if (current_list) take(*current_list);
  if (json* backup_list = detail::device_list_of(backup)) take(*backup_list);
  if (current_list) {
    *current_list = std::move(merged);
  } else {
    auto& devices = (*current)["devices"];
    if (!devices.is_object()) devices = json::object();
    devices["devices"] = std::move(merged);
  }
  return std::move(*current);
}

// The installation keeps its own passphrases: a restored "app-settings.json" carries them over, and every secret
// the backup brings is sealed again under them. The backup's secrets are opened with the passphrases its own
// settings name; a backup without settings is tried with this installation's and the defaults. A secret that
// opens under none refuses the restore before anything is written.
Result<void> reseal_backup_secrets(json& data, const std::vector<std::string>& sections, const fs::path& dir) {
  const auto local_settings = read_json_file(dir / "app-settings.json").value_or(json());
  const auto local = passphrases_of(local_settings);
  std::vector<Reseal> store_first;
  auto backed_up = data.find("app_settings");
  if (backed_up != data.end() && backed_up->is_object()) {
    const auto theirs = passphrases_of(*backed_up);
    store_first = {{theirs.store, local.store}, {theirs.model, local.model}};
  } else {
    const auto defaults = passphrases_of(json());
    store_first = {{local.store, local.store},
                   {defaults.store, local.store},
                   {local.model, local.model},
                   {defaults.model, local.model}};
  }
  std::vector<Reseal> model_first = store_first;
  std::ranges::stable_partition(model_first, [&](const Reseal& r) { return r.to == local.model; });

  const std::set<std::string> restored(sections.begin(), sections.end());
  for (const auto& section : restored) {
    auto content = data.find(section);
    if (!store_file_name(section) || content == data.end()) continue;
    const bool settings = section == "app_settings";
    const auto skip = settings ? std::vector<std::string_view>{kStorePassphraseKey, kModelPassphraseKey}
                               : std::vector<std::string_view>{};
    if (auto resealed =
            reseal_store_secrets(*content, section == "model_config" ? model_first : store_first, section, skip);
        !resealed) {
      return resealed;
    }
    if (!settings || !content->is_object()) continue;
    for (const auto key : {kStorePassphraseKey, kModelPassphraseKey}) {
      auto own = local_settings.is_object() ? local_settings.find(key) : local_settings.end();
      if (local_settings.is_object() && own != local_settings.end()) {
        (*content)[std::string(key)] = *own;
      } else {
        content->erase(std::string(key));
      }
    }
  }
  return {};
}

bool is_known_section(std::string_view section) {
  return section == kRolesSection || store_file_name(section).has_value();
}

// A request names at least one section, and only sections a backup knows.
Result<void> check_requested_sections(const std::vector<std::string>& sections, const ErrorKind& nothing_chosen) {
  if (sections.empty()) return fail(nothing_chosen);
  for (const auto& section : sections) {
    if (!is_known_section(section)) return fail(error_kind("backupUnknownSection"), {{"section", section}});
  }
  return {};
}

// The live store file at `path` as an object; an empty one where it is missing or unreadable.
json live_store_value(const fs::path& path) {
  if (auto text = files::read_file(path)) {
    crypto::WipeOnExit wipe_text(*text);
    if (auto parsed = parse_json(*text); parsed && parsed->is_object()) return std::move(*parsed);
  }
  return json::object();
}

// A restored store file meets the template checks a member write meets: each member's webhook templates within what
// a send compares a body with, unless the live file's member was already past those bounds (an older file keeps it,
// as a member write lets it stay; a send refuses it). Tasks, restored and live alike, are judged against `settings`,
// the settings file as it will stand after the restore (the one restored with them, or the live one). Checked
// before anything is written.
Result<void> check_restored_templates(const fs::path& live_path, const json& incoming, const json* settings) {
  if (!incoming.is_object()) return {};
  const std::string file = live_path.filename().string();
  std::optional<json> live;
  for (const auto& [key, value] : incoming.items()) {
    auto within = check_webhook_templates(file, key, value, settings);
    if (within) continue;
    if (!live) live = live_store_value(live_path);
    const auto current = live->find(key);
    if (current != live->end() && !check_webhook_templates(file, key, *current, settings)) continue;
    return within;
  }
  return {};
}

// What a section must hold for its store to read it after the restore: the store files are JSON objects, the
// device list a list, the roles a list. Checked for every restored section before anything is written.
Result<void> check_section_shape(std::string_view section, const json& value) {
  auto wrong = [&](const ErrorKind& what) { return fail(what, {{"section", std::string(section)}}); };
  if (!value.is_object()) return wrong(error_kind("backupSectionNotObject"));
  if (section == kRolesSection) {
    auto roles = value.find("roles");
    if (roles == value.end() || !roles->is_array()) return wrong(error_kind("backupRolesNotList"));
  } else if (section == "devices") {
    if (value.contains("devices") && !detail::device_list_of(value)) return wrong(error_kind("backupDevicesNotList"));
  }
  return {};
}

// The requested sections the backup holds, each once in the order first asked for, after checking their shape.
// Unknown names and a restore that would restore nothing are refused.
Result<std::vector<std::string>> sections_to_restore(const std::vector<std::string>& requested, const json& data) {
  std::vector<std::string> restored;
  for (const auto& section : requested) {
    if (std::ranges::find(restored, section) != restored.end() || !data.contains(section)) continue;
    if (auto shaped = check_section_shape(section, data.at(section)); !shaped) return std::unexpected(shaped.error());
    restored.push_back(section);
  }
  if (restored.empty()) return fail(kNothingToRestore);
  return restored;
}

// Every backed-up role, read completely before any is written.
Result<std::vector<RoleRecord>> backed_up_roles(const json& users_roles) {
  std::vector<RoleRecord> roles;
  if (!users_roles.is_object()) return roles;
  auto list = users_roles.find("roles");
  if (list == users_roles.end() || !list->is_array()) return roles;
  for (const auto& item : *list) {
    try {
      roles.push_back(item.get<RoleRecord>());
    } catch (const json::exception&) {
      const Error role = make_error(error_kind("backup.badRole"), {{"index", std::to_string(roles.size() + 1)}});
      return fail(error_with_cause(error_kind("backupContentMalformed"), {}, "reason", role));
    }
  }
  return roles;
}

// Writes the roles inside `store`'s open transaction. An existing role keeps its name, built-in flag and creation
// time; the administrator role keeps every permission; at least one enabled user manager must remain.
Result<void> write_roles(CommercialDatabase& store, const std::vector<RoleRecord>& roles) {
  auto now = detail::now_ts();
  for (const auto& role : roles) {
    const auto& permissions = role.id == kAdminRoleId ? all_permissions() : role.permissions;
    auto saved = store.db().execute(
        "INSERT INTO roles (id, name, description, permissions_json, builtin, created_at, updated_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?) "
        "ON CONFLICT(id) DO UPDATE SET description = excluded.description, "
        "permissions_json = excluded.permissions_json, updated_at = excluded.updated_at",
        role.id, role.name, role.description, detail::permissions_to_json(permissions), role.builtin, role.created_at,
        now);
    if (!saved) return std::unexpected(saved.error());
  }
  return detail::ensure_admin_capable_user(store);
}

// ---- The restore journal ------------------------------------------------------------------------------------------
//
// A restore stages every new file in the staging folder first, then commits the roles together with the journal
// row that lists the staged files in one transaction of commercial.db: that commit is the moment the restore
// happens. Only after it are the staged files renamed over the live ones. Whoever finds the staging folder
// (the next restore, or the next start after a kill) finishes the renames when the journal row exists and
// throws the staged files away when it does not, so the data is all old or all new.

constexpr const char* kStagingDirName = ".restore-staging";

std::function<void(std::string_view)>& step_hook() {
  static std::function<void(std::string_view)> hook;
  return hook;
}

void reached(std::string_view step) {
  if (const auto& hook = step_hook()) hook(step);
}

// The staged file names of a committed restore; nothing when no restore was committed. Only store file names
// count: the row never makes a rename reach anything else.
Result<std::optional<std::vector<std::string>>> read_journal(CommercialDatabase& store) {
  auto row = store.db().query("SELECT files_json FROM restore_journal WHERE id = 1");
  if (!row) return std::unexpected(row.error());
  auto found = row->step();
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::optional<std::vector<std::string>>();
  std::vector<std::string> names;
  auto listed = parse_json(row->text(0));
  for (const auto& name : listed && listed->is_array() ? *listed : json::array()) {
    if (!name.is_string()) continue;
    const auto& text = name.get_ref<const std::string&>();
    if (std::ranges::any_of(store_files(), [&](const auto& entry) { return entry.second == text; })) {
      names.push_back(text);
    }
  }
  return std::optional<std::vector<std::string>>(std::move(names));
}

void discard_staging(const fs::path& staging) {
  std::error_code ec;
  fs::remove_all(staging, ec);
}

// The name in the staging folder under which the live file a staged one replaces stays until it is emptied.
std::string replaced_name(const std::string& name) { return name + ".replaced"; }

// The file that the staged `name` replaced, still named in the staging folder: removed, and emptied first where it
// held secrets and another name (a hard link made before the restore) still leads to it. Where it is still the live
// file (a kill came before the staged file took its place), only that second name goes.
Result<void> drop_replaced(int staged, int data, const std::string& name, const fs::path& staging) {
  const std::string held = replaced_name(name);
  struct ::stat old {};
  if (::fstatat(staged, held.c_str(), &old, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return fail(files::io_failure(files::FileAct::Inspect, (staging / held).string(), errno));
  }
  struct ::stat live {};
  const bool still_live = ::fstatat(data, name.c_str(), &live, AT_SYMLINK_NOFOLLOW) == 0 && live.st_dev == old.st_dev &&
                          live.st_ino == old.st_ino;
  const auto stale = S_ISREG(old.st_mode) && !still_live ? files::stale_copies_for(name) : files::StaleCopies::Kept;
  if (auto removed =
          files::empty_then_remove(staged, held, files::Decided::object(old), data, stale, (staging / held).string());
      !removed && removed.error() != ENOENT) {
    return fail(files::io_failure(files::FileAct::Remove, (staging / held).string(), removed.error()));
  }
  return {};
}

// Puts each staged file that is still there in place of the live one, then clears the journal and the staging
// folder. The live name is taken as whatever it holds at that moment (a save made meanwhile is replaced as well):
// the file there first gets a second name in the staging folder, the staged file is renamed over the live name (which
// never lacks a file), and once that is on disk the old file is emptied where it held secrets and a hard link made
// before still leads to it, then removed. Nothing is read or copied, so nothing can fail for want of room or size.
// Every step can run again after a kill: a staged file already moved is simply no longer staged, and an old file
// still named in the staging folder is dropped whenever it is found.
Result<void> roll_forward(CommercialDatabase& store, const fs::path& data_dir, const std::vector<std::string>& names) {
  const auto staging = data_dir / kStagingDirName;
  files::UniqueFd data(::open(data_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (data.get() < 0) return fail(files::io_failure(files::FileAct::Write, data_dir.string(), errno));
  files::UniqueFd staged(::openat(data.get(), kStagingDirName, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (staged.get() < 0 && errno != ENOENT) {
    return fail(files::io_failure(files::FileAct::Read, staging.string(), errno));
  }
  for (const auto& name : staged.get() < 0 ? std::vector<std::string>() : names) {
    const auto staged_path = (staging / name).string();
    const auto live_path = (data_dir / name).string();
    const std::string held = replaced_name(name);
    // What an earlier run left named beside the staged file goes first.
    if (auto dropped = drop_replaced(staged.get(), data.get(), name, staging); !dropped) return dropped;
    struct ::stat incoming {};
    if (::fstatat(staged.get(), name.c_str(), &incoming, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return fail(files::io_failure(files::FileAct::Inspect, staged_path, errno));
    } else {
      if (!S_ISREG(incoming.st_mode)) return fail(files::not_regular_file(files::FileAct::Rename, staged_path));
      struct ::stat live {};
      if (::fstatat(data.get(), name.c_str(), &live, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISDIR(live.st_mode)) {
          // A folder where a store file belongs is nobody's file: kept beside, out of the way, and logged.
          const std::string kept = "." + name + ".folder";
          if (::renameat2(data.get(), name.c_str(), data.get(), kept.c_str(), RENAME_NOREPLACE) != 0) {
            return fail(files::io_failure(files::FileAct::Rename, live_path, errno));
          }
          log::info("Backup", "{}: a folder stood where the restored file belongs; it is kept as {}", live_path, kept);
        } else if (::linkat(data.get(), name.c_str(), staged.get(), held.c_str(), 0) != 0 && errno != ENOENT &&
                   errno != EPERM && errno != EOPNOTSUPP) {
          // Without hard links (EPERM, EOPNOTSUPP) no link made before can keep the old file either.
          return fail(files::io_failure(files::FileAct::Rename, live_path, errno));
        }
      } else if (errno != ENOENT) {
        return fail(files::io_failure(files::FileAct::Inspect, live_path, errno));
      }
      reached("held " + name);
      if (::renameat(staged.get(), name.c_str(), data.get(), name.c_str()) != 0) {
        return fail(files::io_failure(files::FileAct::Rename, live_path, errno));
      }
      reached("moved " + name);
    }
    // The new file is on disk under its name before the old one is emptied.
    if (auto synced = files::sync_folder(data.get()); !synced) return synced;
    if (auto dropped = drop_replaced(staged.get(), data.get(), name, staging); !dropped) return dropped;
    reached("dropped " + name);
  }
  if (auto synced = files::sync_folder(data.get()); !synced) return synced;
  if (auto cleared = store.db().execute("DELETE FROM restore_journal WHERE id = 1"); !cleared) {
    return std::unexpected(cleared.error());
  }
  reached("cleared");
  discard_staging(staging);
  return {};
}

// The live file must be a regular file or missing: a rename would replace a link itself, not what it leads to.
Result<void> check_replaceable(const fs::path& path) {
  std::error_code ec;
  auto status = fs::symlink_status(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return fail(files::io_failure(files::FileAct::Inspect, path.string(), ec.value()));
  }
  if (fs::exists(status) && !fs::is_regular_file(status)) {
    return fail(files::not_regular_file(files::FileAct::Write, path.string()));
  }
  return {};
}

// Wipes a text that held a secret or a plaintext when the scope ends.
struct WipeOnExit {
  std::string& text;
  ~WipeOnExit() { crypto::secure_zero(text); }
};

}  // namespace

void from_json(const json& j, BackupExportRequest& r) {
  RecordReader read(j, "BackupExportRequest", 3);
  r.outputPath = read.text("outputPath");
  r.password = read.text("password");
  r.sections = read.texts("sections");
  read.finish();
}

void from_json(const json& j, BackupImportRequest& r) {
  RecordReader read(j, "BackupImportRequest", 4);
  r.inputPath = read.text("inputPath");
  r.password = read.text("password");
  r.sections = read.texts("sections");
  r.strategy = read.text("strategy");
  read.finish();
}

crypto::SecretBytes derive_backup_key(std::string_view password, const crypto::Bytes& salt) {
  return crypto::SecretBytes(crypto::pbkdf2_hmac_sha256(password, salt, kIterations, kKeyBytes));
}

Result<json> encrypt_backup(std::string_view password, std::string_view payload) {
  auto salt = uuid_bytes(kSaltBytes);
  auto nonce = uuid_bytes(kNonceBytes);
  auto key = derive_backup_key(password, salt);
  auto sealed = crypto::aes256_gcm_encrypt(key.bytes(), nonce, payload);
  if (!sealed) return fail(kEncryptFailed);
  sealed->ciphertext.insert(sealed->ciphertext.end(), sealed->tag.begin(), sealed->tag.end());
  return json{{"ciphertext", encoding::base64_encode(sealed->ciphertext)},
              {"iterations", kIterations},
              {"kdf", "pbkdf2-sha256"},
              {"nonce", encoding::base64_encode(nonce)},
              {"salt", encoding::base64_encode(salt)}};
}

std::unexpected<Error> zip_failed(const zip_error_t* error) {
  return fail(error_with_cause(error_kind("backupZipFailed"), {}, "reason",
                               zip_reader::failure(zip_error_code_zip(error), zip_error_code_system(error))));
}

Result<std::string> create_backup_zip(const json& envelope, timeutil::TimePoint when) {
  const std::string member = pretty(envelope);
  zip_error_t error;
  zip_error_init(&error);
  auto failed = [&error](const zip_error_t* why) {
    auto failure = zip_failed(why);
    zip_error_fini(&error);
    return failure;
  };
  zip_source_t* target = zip_source_buffer_create(nullptr, 0, 0, &error);
  if (!target) return failed(&error);
  zip_t* archive = zip_open_from_source(target, ZIP_TRUNCATE, &error);
  if (!archive) {
    zip_source_free(target);
    return failed(&error);
  }
  // The archive's bytes stay in `target` after zip_close.
  zip_source_keep(target);
  std::unique_ptr<zip_source_t, decltype(&zip_source_free)> owned(target, zip_source_free);
  auto [dos_time_value, dos_date] = dos_time(when);
  zip_source_t* data = zip_source_buffer(archive, member.data(), member.size(), 0);
  zip_int64_t index = data ? zip_file_add(archive, kMemberName, data, ZIP_FL_ENC_GUESS) : -1;
  if (index < 0 && data) zip_source_free(data);
  auto at = static_cast<zip_uint64_t>(index);
  bool ok = index >= 0 && zip_set_file_compression(archive, at, ZIP_CM_DEFLATE, 0) == 0 &&
            zip_file_set_external_attributes(archive, at, 0, ZIP_OPSYS_UNIX, (0100644u) << 16) == 0 &&
            zip_file_set_dostime(archive, at, dos_time_value, dos_date, 0) == 0;
  if (!ok || zip_close(archive) != 0) {
    auto failure = failed(zip_get_error(archive));
    zip_discard(archive);
    return failure;
  }
  zip_error_fini(&error);

  if (zip_source_open(target) != 0) return zip_failed(zip_source_error(target));
  std::string bytes;
  std::array<char, 64 * 1024> chunk{};
  while (true) {
    auto n = zip_source_read(target, chunk.data(), chunk.size());
    if (n < 0) {
      auto failure = zip_failed(zip_source_error(target));
      zip_source_close(target);
      return failure;
    }
    if (n == 0) break;
    bytes.append(chunk.data(), static_cast<std::size_t>(n));
  }
  zip_source_close(target);
  return bytes;
}

std::optional<json> read_json_file(const fs::path& path) {
  auto text = read_bounded(path, kMaxBackupMemberBytes, kMemberTooLarge);
  if (!text) return std::nullopt;
  auto value = parse_json(*text);
  if (!value) return std::nullopt;
  return std::move(*value);
}

Result<BackupResult> export_backup(BackupExportRequest request, const PickedPaths* picked) {
  WipeOnExit wipe_password{request.password};
  auto session = require_permission(kDataMigrate);
  if (!session) return std::unexpected(session.error());
  if (auto chosen = check_requested_sections(request.sections, error_kind("backupNothingToExport")); !chosen) {
    return std::unexpected(chosen.error());
  }
  // A section carries its file whole, secrets and all: only for who may see every secret in it.
  const auto holds = [&](std::string_view permission) {
    return std::ranges::find(session->permissions, permission) != session->permissions.end();
  };
  for (const auto& section : request.sections) {
    auto file = store_file_name(section);
    auto right = file ? secret_members::missing_right(*file, holds) : std::nullopt;
    if (!right) continue;
    if (auto allowed = require_permission(*right); !allowed) return std::unexpected(allowed.error());
  }
  if (auto valid = check_password(request.password); !valid) return std::unexpected(valid.error());
  // Only where the operator picked, outside the data directory, decided and written on the one held folder.
  auto target = reach_picked_target(request.outputPath, "outputPath", picked);
  if (!target) return std::unexpected(target.error());
  auto dir = paths::data_dir();
  if (!dir) return std::unexpected(dir.error());
  auto store = CommercialDatabase::open();
  if (!store) return std::unexpected(store.error());

  json data = json::object();
  for (const auto& section : request.sections) {
    if (section == kRolesSection) {
      auto roles = list_roles(*store);
      if (!roles) return std::unexpected(roles.error());
      auto users = list_users(*store);
      if (!users) return std::unexpected(users.error());
      data[section] = json{{"roles", *roles}, {"users", *users}};
    } else if (auto file = store_file_name(section)) {
      if (auto content = read_json_file(*dir / *file)) data[section] = std::move(*content);
    }
  }

  // The answer names what the archive carries: each section that yielded content, once, in the order asked.
  std::vector<std::string> written_sections;
  for (const auto& section : request.sections) {
    if (data.contains(section) && std::ranges::find(written_sections, section) == written_sections.end()) {
      written_sections.push_back(section);
    }
  }
  auto when = timeutil::now();
  json payload{{"created_at", created_at_text(when)},
               {"data", std::move(data)},
               {"product", "Kalvenor"},
               {"sections", request.sections},
               {"version", 1}};
  std::string plaintext = compact(payload);
  WipeOnExit wipe_plaintext{plaintext};
  payload = nullptr;
  // Base64 makes the envelope a third larger than the payload; refuse what the import would refuse.
  if (plaintext.size() / 3 * 4 + 1024 > kMaxBackupMemberBytes) return fail(kMemberTooLarge);
  auto envelope = encrypt_backup(request.password, plaintext);
  if (!envelope) return std::unexpected(envelope.error());
  auto archive = create_backup_zip(*envelope, when);
  if (!archive) return std::unexpected(archive.error());
  if (auto written = write_granted_file(*target, *archive, kArchiveMode, request.outputPath); !written) {
    return std::unexpected(written.error());
  }
  sweep_after_act(*target, picked);

  (void)record_audit("system", "backup.exported", "data_backup", {{"path", request.outputPath}});
  return BackupResult{true, request.outputPath, std::move(written_sections), "配置备份已导出"};
}

void set_restore_step_hook(std::function<void(std::string_view)> hook) { step_hook() = std::move(hook); }

Result<void> complete_interrupted_restore() {
  auto dir = paths::data_dir();
  if (!dir) return std::unexpected(dir.error());
  const auto staging = *dir / kStagingDirName;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(staging, ec))) return {};
  auto store = CommercialDatabase::open();
  if (!store) return std::unexpected(store.error());
  auto journal = read_journal(*store);
  if (!journal) return std::unexpected(journal.error());
  if (!*journal) {
    discard_staging(staging);
    return {};
  }
  return roll_forward(*store, *dir, **journal);
}

Result<BackupResult> import_backup(BackupImportRequest request, const PickedPaths* picked) {
  WipeOnExit wipe_password{request.password};
  if (auto allowed = require_permission(kDataMigrate); !allowed) return std::unexpected(allowed.error());
  if (auto chosen = check_requested_sections(request.sections, error_kind("backupNothingChosen")); !chosen) {
    return std::unexpected(chosen.error());
  }
  // Restoring roles rewrites permissions: only a user manager may do it.
  bool restores_roles = std::ranges::find(request.sections, kRolesSection) != request.sections.end();
  if (restores_roles) {
    if (auto allowed = require_permission(detail::kUserManage); !allowed) return std::unexpected(allowed.error());
  }
  if (auto valid = check_password(request.password); !valid) return std::unexpected(valid.error());
  // Only a file the operator picked, outside the data directory, read through the one held folder.
  auto input = reach_picked_file(request.inputPath, "inputPath", picked);
  if (!input) return std::unexpected(input.error());

  auto archive = read_granted_file(*input, kMaxBackupArchiveBytes, request.inputPath, kArchiveTooLarge);
  if (!archive) return std::unexpected(archive.error());
  auto member = read_backup_member(*archive);
  if (!member) return std::unexpected(member.error());
  auto envelope = parse_json(*member);
  if (!envelope) return std::unexpected(envelope.error());
  auto plaintext = decrypt_envelope(request.password, *envelope);
  if (!plaintext) return std::unexpected(plaintext.error());
  auto payload = parse_json(std::string_view(reinterpret_cast<const char*>(plaintext->data()), plaintext->size()));
  if (!payload) return fail(error_with_cause(error_kind("backupContentMalformed"), {}, "reason", payload.error()));
  if (!payload->is_object() || !payload->contains("data") || !payload->at("data").is_object()) return fail(kNoData);
  json& data = payload->at("data");
  auto dir = paths::data_dir();
  if (!dir) return std::unexpected(dir.error());
  auto sections = sections_to_restore(request.sections, data);
  if (!sections) return std::unexpected(sections.error());
  // A restore that an earlier run left half done is finished before this one reads the files it merges with.
  if (auto finished = complete_interrupted_restore(); !finished) return std::unexpected(finished.error());

  if (auto resealed = reseal_backup_secrets(data, *sections, *dir); !resealed) {
    return std::unexpected(resealed.error());
  }

  // Everything is checked and prepared before the first write.
  std::optional<std::vector<RoleRecord>> roles;
  std::map<fs::path, std::string> contents;
  // Settings and tasks restored together are judged as they will stand: the tasks against the restored channels.
  const json* settings_after =
      std::ranges::find(*sections, "app_settings") != sections->end() ? &data.at("app_settings") : nullptr;
  for (const auto& section : *sections) {
    if (section == kRolesSection) {
      auto read = backed_up_roles(data.at(section));
      if (!read) return std::unexpected(read.error());
      roles = std::move(*read);
    } else if (auto file = store_file_name(section)) {
      auto path = *dir / *file;
      if (auto within = check_restored_templates(path, data.at(section), settings_after); !within) {
        return std::unexpected(within.error());
      }
      contents[path] = section == "devices" && request.strategy == "merge"
                           ? pretty(merged_devices(path, data.at(section)))
                           : pretty(data.at(section));
    }
  }
  // Settings restored without the tasks: the live tasks will notify the restored channels, and are judged so.
  if (settings_after != nullptr && std::ranges::find(*sections, "scheduled_backups") == sections->end()) {
    const auto tasks_path = *dir / *store_file_name("scheduled_backups");
    const json live_tasks = live_store_value(tasks_path);
    for (const auto& [key, value] : live_tasks.items()) {
      if (auto within = check_webhook_templates(tasks_path.filename().string(), key, value, settings_after); !within) {
        return std::unexpected(within.error());
      }
    }
  }
  for (const auto& [path, content] : contents) {
    if (auto replaceable = check_replaceable(path); !replaceable) return std::unexpected(replaceable.error());
    if (content.size() > kMaxBackupMemberBytes) return fail(kMemberTooLarge);
  }

  const auto staging = *dir / kStagingDirName;
  if (auto created = files::create_private_directories(staging); !created) return std::unexpected(created.error());
  std::vector<std::string> names;
  for (const auto& [path, content] : contents) {
    const auto name = path.filename().string();
    if (auto staged = files::write_file_atomic(staging / name, content); !staged) {
      discard_staging(staging);
      return std::unexpected(staged.error());
    }
    names.push_back(name);
    reached("staged " + name);
  }

  auto store = CommercialDatabase::open();
  auto committed = [&]() -> Result<void> {
    if (!store) return std::unexpected(store.error());
    auto tx = sqlite::Transaction::begin(store->db());
    if (!tx) return std::unexpected(tx.error());
    if (roles) {
      if (auto written = write_roles(*store, *roles); !written) return written;
    }
    auto journal =
        store->db().execute("INSERT OR REPLACE INTO restore_journal (id, files_json, created_at) VALUES (1, ?, ?)",
                            compact(json(names)), detail::now_ts());
    if (!journal) return std::unexpected(journal.error());
    return tx->commit();
  }();
  if (!committed) {
    discard_staging(staging);
    return std::unexpected(committed.error());
  }
  reached("committed");
  // Restored from here on: a failed rename is finished by the next start.
  if (auto moved = roll_forward(*store, *dir, names); !moved) return std::unexpected(moved.error());

  sweep_after_act(*input, picked);
  (void)record_audit("system", "backup.imported", "data_backup",
                     {{"path", request.inputPath}, {"strategy", request.strategy}});
  return BackupResult{true, request.inputPath, std::move(*sections), "配置备份已导入"};
}

}  // namespace kalvenor::commercial
