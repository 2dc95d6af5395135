// Who may read and change what in the page's store files, decided against the current session for every call of
// the store and file services (the window's and the test bridge's alike).
//
// - Signed out, only what the sign-in and first-run screens need is answered: the theme and language of
//   "app-settings.json" and the usage-mode members of "enterprise-mode.json" (`kSignedOutReadable`). Signed out,
//   the theme and language may change, and the usage mode and binding only on the first run (no user yet, no master
//   bound, no master's record). Everything else is refused with "请先登录后再操作。".
// - After the first run the usage mode and the binding change only with "settings.manage"; another signed-in user
//   keeps only what a sign-in through the master writes (the cached session, the sync policies and marks).
// - Signed in, every key is readable, but each secret member reaches only a session that holds the write permission
//   of its area, as the one table of secrets names them (platform/secret_members.hpp: the device secrets and the
//   obfuscation passphrase they are sealed with for `kSecretRights`, the notification secrets, the model keys and
//   their passphrase for "settings.manage"); others are shown the mask. The members of a master's enterprise record
//   that pair and approve (codes, children, approvals) reach only "settings.manage".
// - A change needs the permission of what it changes (`write_permission`); a refusal writes nothing and is recorded
//   like every other permission refusal ("当前用户缺少权限: {}", audited as "auth.permission_denied").
// - What a caller was not shown it cannot change: where its write leaves such a member out (or leaves it as the
//   caller saw it, the mask included) the stored value stays.
#pragma once

#include <array>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commercial/commercial.hpp"
#include "platform/json.hpp"
#include "platform/result.hpp"

namespace kalvenor::shell::store_policy {

// The rights whose work needs the secrets in the window (and so the passphrase they are sealed with): editing a
// device's connection (its form shows and seals them, connection templates are applied) and the settings (the
// notification channels, the NetBox source, what a master publishes to its children). Running commands on devices
// needs neither: the core opens a device's stored secrets where a command that names the device uses them
// (src/device_credentials, `fill_ssh`, `fill_telnet`, `fill_snmp`).
inline constexpr std::array<std::string_view, 2> kSecretRights = {"device.write", "settings.manage"};

// What the sign-in and first-run screens read before anyone is signed in, member by member: the one allowlist.
struct SignedOutKey {
  std::string_view file;
  std::string_view key;
  std::vector<std::string_view> members;
};
const std::vector<SignedOutKey>& signed_out_readable();

// The caller of one service call: the session as it was when the call began.
struct Caller {
  std::optional<commercial::AuthSession> session;

  static Caller current();
  bool signed_in() const { return session.has_value(); }
  bool holds(std::string_view permission) const;
  // Whether the session holds any of `kSecretRights`.
  bool holds_secrets() const;
};

// The refusal for a caller lacking `permission` ("请先登录后再操作。" signed out, else the audited permission refusal).
Result<void> refuse(const Caller& caller, std::string_view permission);
// Passes when the caller holds `permission`, else its refusal.
Result<void> require(const Caller& caller, std::string_view permission);

// Whether the caller may read `key` of `file` at all (its value may still be shown only in part).
Result<void> may_read(const Caller& caller, std::string_view file, const std::string& key);
// `may_read` without its refusal (or its audit entry): for listings, which leave such keys out.
bool readable(const Caller& caller, std::string_view file, const std::string& key);
// What of `value` (the stored value of `key`, null when missing) the caller is shown.
json view(const Caller& caller, std::string_view file, const std::string& key, const json& value);
// The name of the view `view` shows the caller of `key` of `file`, when every caller with that name is shown the
// same view of it, so its text may be written once for them all; nothing where the view is made per caller.
std::optional<std::string> shared_view(const Caller& caller, std::string_view file, const std::string& key);

// The value `key` of `file` is to hold after the caller's write of `written` (nothing: the key removed), given the
// stored value `current` (null when missing): what the caller may change taken from `written`, what it was not shown
// kept as stored; or the refusal. Runs under the store's lock.
Result<std::optional<json>> admit_write(const Caller& caller, std::string_view file, const std::string& key,
                                        const json& current, const std::optional<json>& written);

// The most a store file whose whole content is checked may hold: the senders read none larger.
inline constexpr std::size_t kMaxCheckedContentBytes = std::size_t{16} * 1024 * 1024;
// Whether the whole content `next` a change of the file as a whole leaves in `file` (a file-service write, append,
// copy, move or truncation, a save of defaults) meets the save-time checks a member write of each of its keys meets;
// `stored` is the content it replaces (empty when none). Text that is no JSON object holds no member to check.
Result<void> admit_whole_content(std::string_view file, std::string_view stored, std::string_view next);
// `admit_whole_content` over values: `stored` null when the file holds nothing.
Result<void> admit_whole_value(std::string_view file, const json& stored, const json& next);
// Whether `admit_whole_content` looks at the content of `file` at all.
bool whole_content_checked(std::string_view file);

// The permission a change of the file as a whole needs (clear, reset, defaults, the file service's writes).
std::string_view file_write_permission(std::string_view file);
// Whether the caller may read the file whole, as the file service hands it out (no member withheld).
Result<void> may_read_whole(const Caller& caller, std::string_view file);

// The secret members of each connection object of a device record.
const std::map<std::string, std::vector<std::string_view>>& device_secret_members();
// `next` (a device list value) with the secret members its records leave out put back as `current` holds them for
// the same record (matched by id): a caller that was not shown them writes the records back without them.
json with_stored_device_secrets(json next, const json& current);
// Whether a record of `next` holds a secret member that the same record of `current` does not hold as such: a change
// of a secret by a caller that was not shown it (no re-encryption of what it never had).
bool device_secrets_changed(const json& next, const json& current);

}  // namespace kalvenor::shell::store_policy
