// Users, roles, sign-in, the permission check and the audit trail, all kept in `commercial.db`.
//
// Every privileged command of the core starts with
//
//   auto session = commercial::require_permission("ssh.execute");
//   if (!session) return std::unexpected(session.error());
//
// and records what it does with
//
//   (void)commercial::record_audit("system", "ssh.execute", "device", {{"host", host}});
//
// "system" stands for whoever is signed in (or stays "system" when nobody is).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/attempt_throttle.hpp"
#include "platform/error_kinds.hpp"
#include "platform/crypto.hpp"
#include "platform/json.hpp"
#include "platform/picked_paths.hpp"
#include "platform/result.hpp"
#include "platform/sqlite.hpp"
#include "platform/time.hpp"

namespace kalvenor::commercial {

// ---- Permissions ------------------------------------------------------------------------------------------------

// The 26 permission names, in their fixed order.
const std::vector<std::string>& all_permissions();

// ---- Sessions and the permission check --------------------------------------------------------------------------

inline constexpr std::int64_t kSessionLifetimeSeconds = 12 * 60 * 60;

// The signed-in user. A snapshot: its permissions are copied from the role when the session is built.
struct AuthSession {
  std::string user_id;
  std::string username;
  std::string display_name;
  std::string role_id;
  std::string role_name;
  std::vector<std::string> permissions;
  std::int64_t login_at = 0;
  std::int64_t expires_at = 0;

  bool operator==(const AuthSession&) const = default;
};
// All eight members are required; unknown members are ignored.
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(AuthSession, user_id, username, display_name, role_id, role_name, permissions,
                                   login_at, expires_at)

// A session that starts now and ends 12 hours later.
AuthSession build_session(std::string user_id, std::string username, std::string display_name, std::string role_id,
                          std::string role_name, std::vector<std::string> permissions);

// The one process-wide current session. Reads drop a session that has expired.
std::optional<AuthSession> current_session();
void set_current_session(const AuthSession& session);
void clear_current_session();
// The signed-in user's name, or "system" when nobody is signed in.
std::string current_actor();

// Who makes an attempt: the window of an in-process command, or the network address of a peer of the master
// service. Failed guesses and the hashing share are counted per caller.
inline std::string window_caller(std::string_view window) { return "window:" + std::string(window); }
inline std::string peer_caller(std::string_view address) { return "peer:" + std::string(address); }

// Checks the user name and password against the store. With `install` the new session becomes the current
// session; without it (remote sign-ins checked on behalf of another installation) the current session stays.
// A run of failures slows further attempts (see `admit_guess`).
Result<AuthSession> authenticate_user(std::string_view username, std::string_view password, bool install,
                                      std::string_view caller = "window:main");

// Answers the current session when it holds `permission`; otherwise "请先登录后再操作。" (not audited) or
// "当前用户缺少权限: {permission}" (audited as "auth.permission_denied").
Result<AuthSession> require_permission(std::string_view permission);
// Whether the user a session was signed for still holds it in this store: the same account, enabled, with the same
// role, and that role still grants every permission the session carries.
Result<bool> still_holds(const AuthSession& session);

// Empties the current session and records "auth.logout" for whoever was signed in. A session that was handed in
// through `set_cached_session` is ended for good.
void logout();

// Sessions handed in from outside (`commercial_set_cached_session`). This module cannot tell whether such a
// session is genuine: the guard can (enterprise mode installs one). `accept` answers the session to install or
// the reason for the refusal; `signed_out` hears of every sign-out with the session that ends. Without a guard
// every handed-in session is refused.
inline constexpr const ErrorKind& kUnverifiableSession = error_kind("unverifiableSession");
struct CachedSessionGuard {
  std::function<Result<AuthSession>(const json& session)> accept;
  std::function<void(const AuthSession& ended)> signed_out;
};
void set_cached_session_guard(CachedSessionGuard guard);
// The guard's verdict; an accepted session becomes the current session. A session is only a record of a sign-in,
// readable where it is kept, so it is taken only with a device token this core issued to its user (the window that
// signed in keeps it where no service of the core reads); without one it is refused before the guard is asked.
Result<AuthSession> set_cached_session(const json& session, std::optional<std::string_view> device_token);

// ---- Guessing ---------------------------------------------------------------------------------------------------

// The secrets that can be tried without being signed in. Failures are counted per account of a kind, apart for
// in-process callers, network peers and holders of the account's device token (a stranger never slows the owner
// at this machine, nor the window that has signed in before), and per caller over all accounts: an account waits
// from its 5th failure in a row on, a caller from its 10th (platform/attempt_throttle.hpp has the delays).
// Unknown account names count like known ones. A child's offline sign-in is a kind of its own, so guesses at the
// offline check never slow it.
enum class SecretKind : std::uint8_t { Password, RecoveryCode, OfflinePassword, ChildOfflineSignIn };

// A device token for the user of `session`, handed to the window after it signed in: presented with later attempts
// at that account, it makes them those of "device:{account}", counted (and given hashing turns) apart from everyone
// else's. A token counts for `kDeviceTokenLifetime` from its issue (its key is kept in the user store, so across
// restarts too), and only while the account is still that user's and the user may sign in (`AccountStanding`).
std::string issue_device_token(const AuthSession& session);
// Whether `token` is a token this core issued for the account `account` of the user `user_id` that still counts.
bool device_token_names(std::string_view token, std::string_view account, std::string_view user_id);
inline constexpr std::chrono::hours kDeviceTokenLifetime{24 * 30};
// Whether `account` still names the user `user_id`, and that user may sign in.
using AccountStanding = std::function<bool(std::string_view account, std::string_view user_id)>;
// The standing of a user of this installation's user store: the account is that user's, and enabled.
bool local_account_stands(std::string_view account, std::string_view user_id);
// Who makes an attempt at `account`: "device:{account}" when `device_token` is one this core issued for it that
// still counts (for the offline check, which names no account, for any account), else `fallback`.
std::string guess_caller(std::string_view fallback, std::optional<std::string_view> device_token,
                         std::optional<std::string_view> account, const AccountStanding& stands = local_account_stands);
// A window's device token arrives as a secret argument (read and wiped as one); it is looked at in place.
inline std::optional<std::string_view> device_token_text(const std::optional<crypto::SecretString>& token) {
  if (!token) return std::nullopt;
  return std::string_view(token->str());
}

// An admitted attempt: `failed` for a wrong secret, `succeeded` for the right one; dropped unreported it counts
// as neither.
class GuessAttempt {
 public:
  GuessAttempt(AttemptThrottle::Attempt account, AttemptThrottle::Attempt caller)
      : account_(std::move(account)), caller_(std::move(caller)) {}
  void failed() {
    account_.failed();
    caller_.failed();
  }
  void succeeded() {
    account_.succeeded();
    caller_.succeeded();
  }

 private:
  AttemptThrottle::Attempt account_, caller_;
};

// The attempt, or "尝试次数过多，请在 {} 秒后重试。" with the longest wait left.
Result<GuessAttempt> admit_guess(SecretKind kind, std::string_view account, std::string_view caller);
// Forgets every count (tests).
void reset_guess_counts();

// ---- Audit trail ------------------------------------------------------------------------------------------------

// Appends one entry. An actor of exactly "system" becomes the signed-in user's name; secret-looking members of
// the detail are stored as "***".
Result<void> record_audit(std::string_view actor, std::string_view action, std::string_view target, const json& detail);

// The redacted copy of a detail value.
json sanitize_audit_detail(const json& detail);

// An entry made ready to be stored in another store's transaction, with the data it records, so that one synced
// commit keeps both or neither: its actor named, its detail redacted and its time taken now, under a fresh key.
struct PreparedAuditEntry {
  std::string key;
  std::string actor;
  std::string action;
  std::string target;
  std::string detail_json;
  std::int64_t created_at = 0;
};
PreparedAuditEntry prepare_audit(std::string_view actor, std::string_view action, std::string_view target,
                                 const json& detail);
// Adds such entries to the trail in one transaction; an entry whose key the trail already holds is left out, so a
// store may hand the same entries over again when it could not tell whether they arrived.
Result<void> deliver_audit(std::span<const PreparedAuditEntry> entries);
// A store holding prepared entries it has not handed over yet: `feed` hands them over (through `deliver_audit`).
// Every feed runs before the trail is read or exported and before any entry is appended, so the trail is whole
// when read and keeps the order in which entries were made. Registered once per feed, at start-up.
void add_audit_feed(std::function<void()> feed);

// How the page records its own entries: the device list's gated change carries the entry of the change it makes
// (`device_store_patch`), `commercial_record_audit` those of the page's batch work over devices.
enum class PageAuditRoute { DeviceChange, Recorded };
// Passes an entry the page records by `route`: one of the actions the page records that way, against "devices",
// with a flat detail object of bounded size (members of numbers, switches and short texts, or lists of them), and
// within the signed-in user's own rate of recording (bytes a second, with a burst), which no other user spends.
Result<void> admit_page_audit(PageAuditRoute route, std::string_view action, std::string_view target,
                              const json& detail);
// Forgets what every user has recorded lately (tests).
void reset_page_audit_rates();

struct AuditLogRecord {
  std::int64_t id = 0;
  std::string actor;
  std::string action;
  std::string target;
  std::string detail_json;
  std::int64_t created_at = 0;
};
void to_json(json& j, const AuditLogRecord& r);
// The JSON array of a whole listing, without copying the texts.
json audit_logs_to_json(std::vector<AuditLogRecord> records);

// The answer of the audit export and of the configuration backup commands.
struct BackupResult {
  bool ok = false;
  std::string path;
  std::vector<std::string> sections;
  std::string message;
};
void to_json(json& j, const BackupResult& r);

// Newest first; the filter matches the action with SQL LIKE "%filter%".
Result<std::vector<AuditLogRecord>> list_audit_logs(std::optional<std::string> action_filter);
// Writes the trail to `output_path`, which must lie where the operator picked in a dialog (`picked`) and outside
// the data directory.
Result<BackupResult> export_audit_csv(const std::string& output_path, const PickedPaths* picked);
// One CSV cell: quoted, inner quotes doubled, and a leading formula character neutralised with "'".
std::string csv_escape(std::string_view field);

// ---- The store --------------------------------------------------------------------------------------------------

// A connection to `commercial.db` lent for one operation. The first lease of a file in this process ensures the
// schema, the built-in roles and the administrator role's full permission list.
class CommercialDatabase {
 public:
  static Result<CommercialDatabase> open();
  sqlite::Database& db() { return lease_.db(); }

 private:
  explicit CommercialDatabase(sqlite::PooledConnection lease) : lease_(std::move(lease)) {}
  sqlite::PooledConnection lease_;
};

inline constexpr const char* kAdminRoleId = "role-admin";
inline constexpr const char* kOperatorRoleId = "role-operator";
inline constexpr const char* kViewerRoleId = "role-viewer";

struct RoleRecord {
  std::string id;
  std::string name;
  std::string description;
  std::vector<std::string> permissions;
  bool builtin = false;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
};
// All seven members are required; unknown members are ignored.
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(RoleRecord, id, name, description, permissions, builtin, created_at, updated_at)

// The password hash is never part of a user record.
struct UserRecord {
  std::string id;
  std::string username;
  std::string display_name;
  std::string role_id;
  bool enabled = false;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
};
void to_json(json& j, const UserRecord& r);

// Built-in roles first, then by name.
Result<std::vector<RoleRecord>> list_roles(CommercialDatabase& store);
// By user name.
Result<std::vector<UserRecord>> list_users(CommercialDatabase& store);
// Enabled users whose role grants "user.manage".
Result<std::int64_t> admin_capable_user_count(CommercialDatabase& store);

// ---- Passwords and recovery codes -------------------------------------------------------------------------------

// What a run of Argon2 is for and who asked: every purpose has its own share of runs at a time and of places
// in the queue, no caller takes more than part of it, and a full share answers "密码校验繁忙，请稍后重试。".
enum class HashingPurpose : std::uint8_t { SignIn, Recovery, Offline, Accounts };
struct PasswordWork {
  HashingPurpose purpose = HashingPurpose::Accounts;
  std::string caller = "core";
};

// Argon2id, v=19, m=19456, t=2, p=1, 16-byte salt, 32-byte hash, as a PHC string.
Result<std::string> hash_secret(std::string_view secret, const PasswordWork& work = {});
// Parameters come from the PHC string itself: Argon2 only, at most m=65536 KiB, t=4, p=1, refused with a clear
// error otherwise; an unreadable string is an error, a mismatch is false.
Result<bool> verify_password(std::string_view password, std::string_view phc, const PasswordWork& work = {});
// At least 8 code points and 3 of the classes upper, lower, digit, other.
Result<void> validate_strong_password(std::string_view password);
// The strength rule, then the hash.
Result<std::string> hash_password(std::string_view password, const PasswordWork& work = {});
// `commercial_verify_offline_password`: `verify_password` with the hash the caller holds, each mismatch counted
// as a wrong guess at that hash.
Result<bool> verify_offline_password(std::string_view password, std::string_view phc, std::string_view caller);

// "ABCD-EFGH-JKLM-NPQR" from the 32-character alphabet without I, O, 0 and 1.
std::string generate_recovery_code();
// Drops white space and hyphens and upper-cases the rest.
std::string normalize_recovery_code(std::string_view typed);

struct RecoveryCodeStatus {
  std::string userId;
  std::int64_t unusedCount = 0;
};
void to_json(json& j, const RecoveryCodeStatus& s);

struct RecoveryPasswordResetRequest {
  std::string username;
  std::string recoveryCode;
  std::string newPassword;
  // Its secrets leave no copy where a copy of it went.
  ~RecoveryPasswordResetRequest() {
    crypto::secure_zero(recoveryCode);
    crypto::secure_zero(newPassword);
  }
};
void from_json(const json& j, RecoveryPasswordResetRequest& r);

// Replaces the target's codes with ten new ones; the caller confirms with their own password.
Result<std::vector<std::string>> generate_recovery_codes(const std::string& user_id,
                                                         const std::string& current_password);
Result<RecoveryCodeStatus> recovery_code_status(const std::string& user_id);
// Works with nobody signed in; each code works once. A run of wrong codes slows further attempts.
Result<void> reset_password_with_recovery_code(const RecoveryPasswordResetRequest& request,
                                               std::string_view caller = "window:main");

// ---- Administration ---------------------------------------------------------------------------------------------

struct UpsertRoleRequest {
  std::optional<std::string> id;
  std::string name;
  std::optional<std::string> description;
  std::vector<std::string> permissions;
};
void from_json(const json& j, UpsertRoleRequest& r);

struct UpsertUserRequest {
  std::optional<std::string> id;
  std::string username;
  std::optional<std::string> displayName;
  std::string roleId;
  bool enabled = true;
  std::optional<std::string> password;
  std::optional<std::string> currentPassword;
  // Its secrets leave no copy where a copy of it went.
  ~UpsertUserRequest() {
    if (password) crypto::secure_zero(*password);
    if (currentPassword) crypto::secure_zero(*currentPassword);
  }
};
void from_json(const json& j, UpsertUserRequest& r);

Result<bool> setup_required();
// Creates the first administrator and signs them in; refused once any user exists.
Result<UserRecord> init_admin(const std::string& username, const std::string& password);

Result<std::vector<RoleRecord>> list_roles_command();
Result<RoleRecord> upsert_role(const UpsertRoleRequest& request);
Result<void> delete_role(const std::string& id);
Result<std::vector<UserRecord>> list_users_command();
Result<UserRecord> upsert_user(const UpsertUserRequest& request);
Result<void> delete_user(const std::string& id);

// ---- Configuration backup -----------------------------------------------------------------------------------------

// Every member is required.
struct BackupExportRequest {
  std::string outputPath;
  std::string password;
  std::vector<std::string> sections;
  // Its secrets leave no copy where a copy of it went.
  ~BackupExportRequest() { crypto::secure_zero(password); }
};
void from_json(const json& j, BackupExportRequest& r);

struct BackupImportRequest {
  std::string inputPath;
  std::string password;
  std::vector<std::string> sections;
  std::string strategy;
  // Its secrets leave no copy where a copy of it went.
  ~BackupImportRequest() { crypto::secure_zero(password); }
};
void from_json(const json& j, BackupImportRequest& r);

// Refusals of an archive that would take unbounded memory, and of an export that the import would refuse.
inline constexpr std::size_t kMaxBackupArchiveBytes = std::size_t{256} << 20;
inline constexpr std::size_t kMaxBackupMemberBytes = std::size_t{512} << 20;

// PBKDF2-HMAC-SHA256, 100000 iterations, over the password's bytes exactly as given; 32 bytes.
crypto::SecretBytes derive_backup_key(std::string_view password, const crypto::Bytes& salt);
// The envelope {ciphertext, iterations, kdf, nonce, salt} of the payload under a fresh salt and nonce.
Result<json> encrypt_backup(std::string_view password, std::string_view payload);
// A ZIP archive holding the pretty envelope as its one member "backup.json.enc", dated `when` (UTC).
Result<std::string> create_backup_zip(const json& envelope, timeutil::TimePoint when);
// The JSON content of a file, or nothing when it is missing, too large, unreadable or not JSON.
std::optional<json> read_json_file(const std::filesystem::path& path);

// The archive is written only where the operator picked in a dialog (`picked`), and read only from a file picked
// there, never in the data directory.
Result<BackupResult> export_backup(BackupExportRequest request, const PickedPaths* picked);
Result<BackupResult> import_backup(BackupImportRequest request, const PickedPaths* picked);

// Finishes a restore that a killed process left between its steps: rolled forward when it had committed,
// thrown away when not. Runs at start-up before anything reads the store files, and before every restore.
Result<void> complete_interrupted_restore();
// Called with the name of each step a restore has just finished ("staged <file>", "committed", "moved <file>",
// "cleared"); tests stop a restore there.
void set_restore_step_hook(std::function<void(std::string_view)> hook);

}  // namespace kalvenor::commercial
