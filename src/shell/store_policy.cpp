#include "shell/store_policy.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

#include "commercial/commands.hpp"
#include "commercial/store_secrets.hpp"
#include "platform/error_kinds.hpp"
#include "platform/secret_members.hpp"
#include "platform/wiped_json.hpp"
#include "shell/file_access.hpp"

namespace kalvenor::shell::store_policy {

namespace {

constexpr std::string_view kAppSettingsFile = "app-settings.json";
constexpr std::string_view kDevicesFile = "devices.json";
constexpr std::string_view kEnterpriseFile = "enterprise-mode.json";
constexpr std::string_view kModelConfigFile = "model-config.json";
constexpr std::string_view kScheduledBackupsFile = "scheduled-backups.json";
constexpr std::string_view kTopologyFile = "topology.json";

constexpr std::string_view kAppSettingsKey = "appSettings";
constexpr std::string_view kEnterpriseKey = "enterpriseModeConfig";
constexpr std::string_view kDeviceListKey = "devices";

constexpr const ErrorKind& kNotSignedIn = error_kind("signInFirst");

constexpr std::string_view kSettingsManage = "settings.manage";
constexpr std::string_view kDeviceWrite = "device.write";

// The members of the enterprise record that make the usage mode and the binding: a child's master, its pinned key's
// fingerprint, the node name. The sign-in screen decides by them which way in it offers.
const std::vector<std::string_view> kModeMembers = {"customerMode", "nodeRole",    "masterAddress",    "masterPort",
                                                    "nodeName",     "pairingCode", "masterFingerprint"};
// What a sign-in through the master keeps in the record, signed in by then: the session and the binding's version
// marks.
constexpr const char* kCachedSessionMember = "cachedSession";
const std::vector<std::string_view> kSessionMembers = {kCachedSessionMember, "policyVersion", "lastSyncAt"};
// The members the sign-in and first-run screens read.
const std::vector<std::string_view> kSignInMembers = [] {
  std::vector<std::string_view> members = kModeMembers;
  members.insert(members.end(), kSessionMembers.begin(), kSessionMembers.end());
  return members;
}();
// What a child's sign-in copies from its master besides: any signed-in user of a child signs in that way.
const std::vector<std::string_view> kChildSyncMembers = {"syncPolicy", "approvalPolicy"};
// The theme and language: the sign-in screen's language picker, and any user's own appearance.
const std::vector<std::string_view> kAppearanceMembers = {"theme", "language"};

template <class List>
bool listed(const List& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

json pick(const json& value, const std::vector<std::string_view>& members) {
  if (!value.is_object()) return nullptr;
  json out = json::object();
  for (const auto& [name, member] : value.items()) {
    if (listed(members, name)) out[name] = member;
  }
  return out;
}

bool is_master_record(const json& record) {
  if (!record.is_object()) return false;
  return record.value("customerMode", json()) == "enterprise" && record.value("nodeRole", json()) == "master";
}

// What the page writes for a member it was not shown: nothing, an empty list or object, or switches all off (the
// interface completes every enterprise record with such defaults).
bool empty_default(const json& value) {
  if (value.is_null()) return true;
  if (value.is_boolean()) return !value.get<bool>();
  if (value.is_array()) return value.empty();
  if (value.is_object()) {
    return std::all_of(value.begin(), value.end(), [](const json& member) { return empty_default(member); });
  }
  return false;
}

bool is_bound_child(const json& record) {
  if (!record.is_object()) return false;
  const json address = record.value("masterAddress", json());
  return record.value("customerMode", json()) == "enterprise" && record.value("nodeRole", json()) == "child" &&
         address.is_string() && !address.get<std::string>().empty();
}

// The first run: nobody has an account here yet and the record binds the installation to no master, so the
// sign-in screens still choose the usage mode (and a child's master) before anyone can sign in.
bool first_run(const json& record) {
  if (is_bound_child(record)) return false;
  const auto required = commercial::setup_required();
  return required && *required;
}

// What the page completes an enterprise record with where the stored one has nothing: an empty default, or the
// default port of a master.
bool page_default(std::string_view member, const json& value) {
  constexpr int kDefaultMasterPort = 18765;
  return empty_default(value) || (member == "masterPort" && value == kDefaultMasterPort);
}

// The enterprise record's members the caller may change, or nullopt for all of them.
std::optional<std::vector<std::string_view>> enterprise_writable(const Caller& caller, const json& current) {
  if (caller.holds(kSettingsManage)) return std::nullopt;
  // A master's record pairs and approves children: none of it changes without its administrator.
  if (is_master_record(current)) return std::vector<std::string_view>();
  // Signed out the sign-in screens choose the usage mode on the first run only: after it, what the sign-in
  // depends on changes with an administrator.
  if (!caller.signed_in()) return first_run(current) ? kSignInMembers : std::vector<std::string_view>();
  std::vector<std::string_view> members = kSessionMembers;
  members.insert(members.end(), kChildSyncMembers.begin(), kChildSyncMembers.end());
  return members;
}

// The enterprise record's members the caller is shown, or nullopt for all of them.
std::optional<std::vector<std::string_view>> enterprise_visible(const Caller& caller) {
  if (caller.holds(kSettingsManage)) return std::nullopt;
  std::vector<std::string_view> members = kSignInMembers;
  if (caller.signed_in()) members.insert(members.end(), kChildSyncMembers.begin(), kChildSyncMembers.end());
  return members;
}

// `written` over `current`, member by member: the members in `writable` as written (absent ones removed); every
// other member stays as stored when the write leaves it out or as the caller was shown it (`seen`; with
// `defaults_kept` also when it writes an empty default for a member it was not shown); otherwise the write is
// refused for want of `permission`. A removal of the whole value keeps what the caller may not remove.
Result<std::optional<json>> merge_members(const Caller& caller, const json& current, const std::optional<json>& written,
                                          const json& seen, const std::vector<std::string_view>& writable,
                                          std::string_view permission, bool defaults_kept) {
  static const json empty = json::object();
  if (written && !written->is_object()) return std::unexpected(refuse(caller, permission).error());
  const json& stored = current.is_object() ? current : empty;
  const json& given = written ? *written : empty;
  const json& shown = seen.is_object() ? seen : empty;
  std::set<std::string> names;
  for (const json* object : {&stored, &given, &shown}) {
    for (const auto& item : object->items()) names.insert(item.key());
  }
  json next = stored;
  for (const auto& name : names) {
    const auto wrote = given.find(name);
    if (listed(writable, name)) {
      if (wrote != given.end()) {
        next[name] = *wrote;
      } else {
        next.erase(name);
      }
      continue;
    }
    const auto saw = shown.find(name);
    const bool kept = wrote == given.end()
                          ? saw == shown.end()
                          : (saw != shown.end() ? *wrote == *saw : defaults_kept && page_default(name, *wrote));
    if (!kept) return std::unexpected(refuse(caller, permission).error());
  }
  if (!written && next.empty()) return std::optional<json>();
  return std::optional<json>(std::move(next));
}

secret_members::Holds holds_of(const Caller& caller) {
  return [&caller](std::string_view permission) { return caller.holds(permission); };
}

Result<void> require_change(const Caller& caller, std::string_view permission) {
  if (!caller.signed_in()) return commercial::require_signed_in();
  return require(caller, permission);
}

}  // namespace

const std::vector<SignedOutKey>& signed_out_readable() {
  static const std::vector<SignedOutKey> keys = {
      {kAppSettingsFile, kAppSettingsKey, kAppearanceMembers},
      {kEnterpriseFile, kEnterpriseKey, kSignInMembers},
  };
  return keys;
}

const std::map<std::string, std::vector<std::string_view>>& device_secret_members() {
  // The table's members of each connection object of a record ("devices/*/<connection>/<member>").
  static const auto members = [] {
    constexpr std::string_view kRecords = "devices/*/";
    std::map<std::string, std::vector<std::string_view>> out;
    for (const auto& member : secret_members::table()) {
      if (member.file != kDevicesFile || member.key != kDeviceListKey || !member.path.starts_with(kRecords)) continue;
      const auto rest = member.path.substr(kRecords.size());
      const auto slash = rest.find('/');
      out[std::string(rest.substr(0, slash))].push_back(rest.substr(slash + 1));
    }
    return out;
  }();
  return members;
}

Caller Caller::current() { return Caller{commercial::current_session()}; }

bool Caller::holds(std::string_view permission) const { return session && listed(session->permissions, permission); }

bool Caller::holds_secrets() const {
  return std::any_of(kSecretRights.begin(), kSecretRights.end(), [&](std::string_view right) { return holds(right); });
}

Result<void> refuse(const Caller& caller, std::string_view permission) {
  if (!caller.signed_in()) {
    if (auto signed_in = commercial::require_signed_in(); !signed_in) return signed_in;
    return fail(kNotSignedIn);
  }
  // The refusal as every permission check gives it, recorded for the one signed in.
  if (auto checked = commercial::require_permission(permission); !checked) return std::unexpected(checked.error());
  // The session changed since the call began: the call is still judged by the one it began with.
  return fail(error_kind("missingPermission"), {{"permission", std::string(permission)}});
}

Result<void> require(const Caller& caller, std::string_view permission) {
  if (caller.holds(permission)) return {};
  return refuse(caller, permission);
}

Result<void> may_read(const Caller& caller, std::string_view file, const std::string& key) {
  if (!caller.signed_in()) {
    for (const auto& allowed : signed_out_readable()) {
      if (allowed.file == file && allowed.key == key) return {};
    }
    return commercial::require_signed_in();
  }
  if (auto right = secret_members::withheld_right(file, key, holds_of(caller))) return require(caller, *right);
  return {};
}

bool readable(const Caller& caller, std::string_view file, const std::string& key) {
  if (!caller.signed_in()) {
    return std::any_of(signed_out_readable().begin(), signed_out_readable().end(),
                       [&](const SignedOutKey& allowed) { return allowed.file == file && allowed.key == key; });
  }
  return !secret_members::withheld_right(file, key, holds_of(caller));
}

json view(const Caller& caller, std::string_view file, const std::string& key, const json& value) {
  if (value.is_null()) return value;
  if (!caller.signed_in()) {
    for (const auto& allowed : signed_out_readable()) {
      if (allowed.file == file && allowed.key == key) return pick(value, allowed.members);
    }
    return nullptr;
  }
  if (file == kEnterpriseFile && key == kEnterpriseKey) {
    if (auto visible = enterprise_visible(caller)) return pick(value, *visible);
  }
  return secret_members::masked(file, key, value, holds_of(caller));
}

std::optional<std::string> shared_view(const Caller& caller, std::string_view file, const std::string&) {
  // Signed in, what `view` shows of the device file turns on the secret rights alone.
  if (!caller.signed_in() || file != kDevicesFile) return std::nullopt;
  return caller.holds_secrets() ? "with secrets" : "without secrets";
}

namespace {

Result<std::optional<json>> admit_change(const Caller& caller, std::string_view file, const std::string& key,
                                         const json& current, const std::optional<json>& written) {
  if (file == kAppSettingsFile && key == kAppSettingsKey && !caller.holds(kSettingsManage)) {
    return merge_members(caller, current, written, view(caller, file, key, current), kAppearanceMembers,
                         kSettingsManage, false);
  }
  if (file == kEnterpriseFile && key == kEnterpriseKey) {
    if (auto writable = enterprise_writable(caller, current)) {
      auto merged =
          merge_members(caller, current, written, view(caller, file, key, current), *writable, kSettingsManage, true);
      // Signed out, a cached session the core refused may still leave the record (and only that): nobody signs
      // in with less.
      if (!merged && !caller.signed_in() && current.is_object() && current.contains(kCachedSessionMember)) {
        json without = current;
        without.erase(kCachedSessionMember);
        if (merge_members(caller, without, written, view(caller, file, key, without), {}, kSettingsManage, true)) {
          return std::optional<json>(std::move(without));
        }
      }
      return merged;
    }
    return written;
  }
  if (file == kDevicesFile) {
    // The device list itself changes only through `device_store_patch`; the NetBox settings beside it are the
    // devices page's.
    if (key != kDataSourceKey) return fail(kDeviceListWriteRefused);
    if (auto allowed = require_change(caller, kDeviceWrite); !allowed) return std::unexpected(allowed.error());
    return written;
  }
  std::string_view permission = file_write_permission(file);
  if (auto allowed = require_change(caller, permission); !allowed) return std::unexpected(allowed.error());
  return written;
}

}  // namespace

Result<std::optional<json>> admit_write(const Caller& caller, std::string_view file, const std::string& key,
                                        const json& current, const std::optional<json>& written) {
  auto next = admit_change(caller, file, key, current, written);
  if (!next || !*next) return next;
  // A secret written back as the caller was shown it keeps what is stored.
  **next = secret_members::with_stored_secrets(file, key, std::move(**next), current);
  // Webhook templates a send could not compare are refused here, where they are written; a value already past the
  // bounds (an older file) still takes other changes, and a send refuses it.
  if (auto within = commercial::check_webhook_templates(file, key, **next);
      !within && commercial::check_webhook_templates(file, key, current)) {
    return std::unexpected(within.error());
  }
  return next;
}

bool whole_content_checked(std::string_view file) { return file == kAppSettingsFile || file == kScheduledBackupsFile; }

Result<void> admit_whole_value(std::string_view file, const json& stored, const json& next) {
  if (!whole_content_checked(file) || !next.is_object()) return {};
  static const json none;
  for (const auto& [key, value] : next.items()) {
    const auto current = stored.is_object() ? stored.find(key) : stored.end();
    // As a member write: a value already past the bounds (an older file) may stay, and a send refuses it.
    if (auto within = commercial::check_webhook_templates(file, key, value);
        !within && commercial::check_webhook_templates(file, key, current == stored.end() ? none : *current)) {
      return std::unexpected(within.error());
    }
  }
  return {};
}

Result<void> admit_whole_content(std::string_view file, std::string_view stored, std::string_view next) {
  if (!whole_content_checked(file)) return {};
  // Both hold the file's secrets: their texts are wiped once looked at.
  auto next_value = parse_json(next);
  if (!next_value) return {};
  auto stored_value = parse_json(stored);
  auto admitted = admit_whole_value(file, stored_value ? *stored_value : json(), *next_value);
  wipe_strings(*next_value);
  if (stored_value) wipe_strings(*stored_value);
  return admitted;
}

std::string_view file_write_permission(std::string_view file) {
  if (file == kDevicesFile || file == kScheduledBackupsFile) return kDeviceWrite;
  if (file == kTopologyFile) return "topology.write";
  // The application settings, the enterprise record, the model settings and anything else.
  (void)kModelConfigFile;
  return kSettingsManage;
}

Result<void> may_read_whole(const Caller& caller, std::string_view file) {
  if (!caller.signed_in()) return commercial::require_signed_in();
  if (file == kEnterpriseFile) return require(caller, kSettingsManage);
  // Handed out whole, nothing in it is masked: the caller must see every secret it holds.
  if (auto right = secret_members::missing_right(file, holds_of(caller))) return require(caller, *right);
  return {};
}

namespace {

// Calls `each(record, stored)` for every record of the list `value` that `current` holds under the same id.
template <class Each>
void for_each_stored(json& value, const json& current, Each each) {
  if (!value.is_object() || !current.is_object()) return;
  auto records = value.find(kDeviceListKey);
  auto stored_records = current.find(kDeviceListKey);
  if (records == value.end() || !records->is_array() || stored_records == current.end() ||
      !stored_records->is_array()) {
    return;
  }
  std::map<std::string, const json*> stored_by_id;
  for (const auto& record : *stored_records) {
    if (record.is_object() && record.contains("id") && record["id"].is_string()) {
      stored_by_id.emplace(record["id"].get<std::string>(), &record);
    }
  }
  for (auto& record : *records) {
    if (!record.is_object() || !record.contains("id") || !record["id"].is_string()) continue;
    const auto found = stored_by_id.find(record["id"].get<std::string>());
    if (found != stored_by_id.end()) each(record, *found->second);
  }
}

}  // namespace

json with_stored_device_secrets(json next, const json& current) {
  for_each_stored(next, current, [](json& record, const json& stored) {
    for (const auto& [connection, secrets] : device_secret_members()) {
      auto it = record.find(connection);
      const auto stored_connection = stored.find(connection);
      if (it == record.end() || !it->is_object() || stored_connection == stored.end() ||
          !stored_connection->is_object()) {
        continue;
      }
      for (const auto& secret : secrets) {
        const std::string name(secret);
        if (!it->contains(name) && stored_connection->contains(name)) (*it)[name] = (*stored_connection)[name];
      }
    }
  });
  return next;
}

bool device_secrets_changed(const json& next, const json& current) {
  bool changed = false;
  json copy = next;
  for_each_stored(copy, current, [&](json& record, const json& stored) {
    for (const auto& [connection, secrets] : device_secret_members()) {
      static const json absent;
      const auto it = record.find(connection);
      const auto stored_connection = stored.find(connection);
      const json& written = it == record.end() || !it->is_object() ? absent : *it;
      const json& kept =
          stored_connection == stored.end() || !stored_connection->is_object() ? absent : *stored_connection;
      for (const auto& secret : secrets) {
        const std::string name(secret);
        const bool in_written = written.is_object() && written.contains(name);
        const bool in_kept = kept.is_object() && kept.contains(name);
        if (in_written && (!in_kept || written[name] != kept[name])) changed = true;
      }
    }
  });
  return changed;
}

}  // namespace kalvenor::shell::store_policy
