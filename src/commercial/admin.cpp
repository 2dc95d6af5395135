// First-run administrator, role and user administration, and recovery codes.
//
// Every change that could take away the last user manager runs in one transaction that checks, after the
// change, that an enabled account holding "user.manage" is left; a change that would leave none is rolled back,
// so a refused change is never stored.
#include <algorithm>

#include "commercial/commercial.hpp"
#include "platform/error_kinds.hpp"
#include "commercial/internal.hpp"
#include "platform/crypto.hpp"
#include "platform/record_reader.hpp"

namespace kalvenor::commercial {

namespace {

using detail::kUserManage;

constexpr int kRecoveryCodesPerGeneration = 10;
constexpr const ErrorKind& kBadRecovery = error_kind("badRecovery");
constexpr const ErrorKind& kUserMissing = error_kind("userMissing");
constexpr const ErrorKind& kRoleMissing = error_kind("roleMissing");

template <class T>
std::unexpected<Error> error_of(const Result<T>& r) {
  return std::unexpected(r.error());
}

Result<std::int64_t> count_users(CommercialDatabase& store) {
  auto row = store.db().query("SELECT COUNT(*) FROM users");
  if (!row) return error_of(row);
  if (auto stepped = row->step(); !stepped) return error_of(stepped);
  return row->int64(0);
}

Result<UserRecord> insert_user(CommercialDatabase& store, const std::string& username, const std::string& display_name,
                               const std::string& role_id, const std::string& password_hash, bool enabled) {
  auto now = detail::now_ts();
  UserRecord user{
      detail::new_id("user-"), detail::trim(username), detail::trim(display_name), role_id, enabled, now, now};
  auto inserted = store.db().execute(
      "INSERT INTO users (id, username, display_name, role_id, password_hash, enabled, created_at, updated_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
      user.id, user.username, user.display_name, user.role_id, password_hash, user.enabled, now, now);
  if (!inserted) return error_of(inserted);
  return user;
}

struct StoredUser {
  std::string id, username, role_id, password_hash;
  bool enabled = false;
};

Result<std::optional<StoredUser>> read_user(CommercialDatabase& store, std::string_view column,
                                            const std::string& value) {
  // `column` is one of two fixed names chosen below, never outside input.
  auto sql = std::string("SELECT id, username, role_id, password_hash, enabled FROM users WHERE ") +
             std::string(column) + " = ?";
  auto row = store.db().query(sql, value);
  if (!row) return error_of(row);
  auto found = row->step();
  if (!found) return error_of(found);
  if (!*found) return std::optional<StoredUser>();
  return StoredUser{row->text(0), row->text(1), row->text(2), row->text(3), row->int64(4) == 1};
}
Result<std::optional<StoredUser>> read_user_by_id(CommercialDatabase& store, const std::string& id) {
  return read_user(store, "id", id);
}
Result<std::optional<StoredUser>> read_user_by_name(CommercialDatabase& store, const std::string& username) {
  return read_user(store, "username", username);
}

// An enabled account whose stored role grants "user.manage".
Result<bool> is_user_manager(CommercialDatabase& store, const StoredUser& user) {
  if (!user.enabled) return false;
  return detail::role_has_user_manage(store, user.role_id);
}

Result<void> check_recovery_target(CommercialDatabase& store, const std::string& user_id) {
  auto target = read_user_by_id(store, user_id);
  if (!target) return error_of(target);
  if (!*target) return fail(kUserMissing);
  auto manager = is_user_manager(store, **target);
  if (!manager) return error_of(manager);
  if (!*manager) return fail(error_kind("recoveryNeedsManager"));
  return {};
}

bool is_blank(const std::optional<std::string>& text) { return !text || detail::trim(*text).empty(); }

}  // namespace

// ---- First run ----------------------------------------------------------------------------------------------------

Result<bool> setup_required() {
  auto store = CommercialDatabase::open();
  if (!store) return error_of(store);
  auto users = count_users(*store);
  if (!users) return error_of(users);
  if (*users > 0) return false;
  if (auto fresh = detail::refuse_first_run_over_data(); !fresh) return error_of(fresh);
  return true;
}

Result<UserRecord> init_admin(const std::string& username, const std::string& password) {
  constexpr const ErrorKind& kAlreadyInitialised = error_kind("alreadyInitialised");
  auto store = CommercialDatabase::open();
  if (!store) return error_of(store);
  auto users = count_users(*store);
  if (!users) return error_of(users);
  if (*users > 0) return fail(kAlreadyInitialised);
  if (auto fresh = detail::refuse_first_run_over_data(); !fresh) return error_of(fresh);
  if (auto named = detail::check_username(username); !named) return error_of(named);
  auto hash = hash_password(password);
  if (!hash) return error_of(hash);

  auto tx = sqlite::Transaction::begin(store->db());
  if (!tx) return error_of(tx);
  users = count_users(*store);  // counted again under the write lock
  if (!users) return error_of(users);
  if (*users > 0) return fail(kAlreadyInitialised);
  auto user = insert_user(*store, username, username, kAdminRoleId, *hash, true);
  if (!user) return user;
  if (auto committed = tx->commit(); !committed) return error_of(committed);

  (void)detail::append_audit(username, "user.initial_admin_created", "users", json::object());
  set_current_session(
      build_session(user->id, user->username, user->display_name, kAdminRoleId, "admin", all_permissions()));
  return user;
}

// ---- Roles --------------------------------------------------------------------------------------------------------

Result<std::vector<RoleRecord>> list_roles_command() {
  if (auto allowed = require_permission(kUserManage); !allowed) return error_of(allowed);
  auto store = CommercialDatabase::open();
  if (!store) return error_of(store);
  return list_roles(*store);
}

Result<RoleRecord> upsert_role(const UpsertRoleRequest& request) {
  if (auto allowed = require_permission(kUserManage); !allowed) return error_of(allowed);
  auto store = CommercialDatabase::open();
  if (!store) return error_of(store);
  auto now = detail::now_ts();
  auto id = request.id.value_or(detail::new_id("role-"));
  if (id == kAdminRoleId) {
    auto requested = request.permissions;
    auto full = all_permissions();
    std::ranges::sort(requested);
    std::ranges::sort(full);
    if (requested != full) return fail(error_kind("adminRoleFixed"));
  }

  // The administrator role holds the full list in list order, whatever order it was sent in.
  const auto& permissions = id == kAdminRoleId ? all_permissions() : request.permissions;
  auto tx = sqlite::Transaction::begin(store->db());
  if (!tx) return error_of(tx);
  // An existing row keeps its created_at and builtin flag.
  auto saved = store->db().execute(
      "INSERT INTO roles (id, name, description, permissions_json, builtin, created_at, updated_at) "
      "VALUES (?, ?, ?, ?, 0, ?, ?) "
      "ON CONFLICT(id) DO UPDATE SET name = excluded.name, description = excluded.description, "
      "permissions_json = excluded.permissions_json, updated_at = excluded.updated_at",
      id, detail::trim(request.name), request.description.value_or(""), detail::permissions_to_json(permissions), now,
      now);
  if (!saved) return error_of(saved);
  if (auto kept = detail::ensure_admin_capable_user(*store); !kept) return error_of(kept);
  if (auto committed = tx->commit(); !committed) return error_of(committed);

  (void)record_audit("system", "role.upserted", "roles", {{"role", request.name}});
  auto roles = list_roles(*store);
  if (!roles) return error_of(roles);
  auto found = std::ranges::find(*roles, id, &RoleRecord::id);
  if (found == roles->end()) return fail(error_kind("roleNotReadBack"));
  return *found;
}

Result<void> delete_role(const std::string& id) {
  if (auto allowed = require_permission(kUserManage); !allowed) return error_of(allowed);
  if (id == kAdminRoleId) return fail(error_kind("builtinRoleKept"), {{"role", "admin"}});
  // Users of a deleted role move to the least-privileged built-in role, so deleting a role never raises
  // anyone's rights; that role itself therefore stays.
  if (id == kViewerRoleId) return fail(error_kind("builtinRoleKept"), {{"role", "viewer"}});
  auto store = CommercialDatabase::open();
  if (!store) return error_of(store);
  auto now = detail::now_ts();

  auto tx = sqlite::Transaction::begin(store->db());
  if (!tx) return error_of(tx);
  auto roles = list_roles(*store);
  if (!roles) return error_of(roles);
  // Nothing to delete: no users move and no entry is written for nothing.
  if (std::ranges::find(*roles, id, &RoleRecord::id) == roles->end()) return fail(kRoleMissing, {{"id", id}});
  bool fallback_exists = std::ranges::find(*roles, std::string(kViewerRoleId), &RoleRecord::id) != roles->end();
  auto moved =
      store->db().execute("UPDATE users SET role_id = ?, updated_at = ? WHERE role_id = ?", kViewerRoleId, now, id);
  if (!moved) return error_of(moved);
  if (*moved > 0 && !fallback_exists) return fail(error_kind("viewerRoleMissing"));
  auto deleted = store->db().execute("DELETE FROM roles WHERE id = ?", id);
  if (!deleted) return error_of(deleted);
  if (auto kept = detail::ensure_admin_capable_user(*store); !kept) return error_of(kept);
  if (auto committed = tx->commit(); !committed) return error_of(committed);

  (void)record_audit("system", "role.deleted", "roles",
                     {{"id", id}, {"reassigned_users", *moved}, {"fallback_role_id", kViewerRoleId}});
  return {};
}

// ---- Users --------------------------------------------------------------------------------------------------------

Result<std::vector<UserRecord>> list_users_command() {
  if (auto allowed = require_permission(kUserManage); !allowed) return error_of(allowed);
  auto store = CommercialDatabase::open();
  if (!store) return error_of(store);
  return list_users(*store);
}

Result<UserRecord> upsert_user(const UpsertUserRequest& request) {
  auto signed_in = require_permission(kUserManage);
  if (!signed_in) return error_of(signed_in);
  if (request.id == signed_in->user_id && !request.enabled) return fail(error_kind("cannotDisableSelf"));
  auto store = CommercialDatabase::open();
  if (!store) return error_of(store);
  auto now = detail::now_ts();
  const auto& display_name = request.displayName.value_or(request.username);

  if (auto named = detail::check_username(request.username); !named) return error_of(named);
  if (!request.id) {
    if (is_blank(request.password)) return fail(error_kind("newUserPasswordNeeded"));
    auto hash = hash_password(*request.password);
    if (!hash) return error_of(hash);
    auto tx = sqlite::Transaction::begin(store->db());
    if (!tx) return error_of(tx);
    auto user = insert_user(*store, request.username, display_name, request.roleId, *hash, request.enabled);
    if (!user) return error_of(user);
    if (auto kept = detail::ensure_admin_capable_user(*store); !kept) return error_of(kept);
    if (auto committed = tx->commit(); !committed) return error_of(committed);
  } else {
    auto existing = read_user_by_id(*store, *request.id);
    if (!existing) return error_of(existing);
    if (!*existing) return fail(kUserMissing);
    // A user manager who would stop being one needs another, and this answer comes before any password check.
    // The write below checks again under the write lock.
    auto manager_now = is_user_manager(*store, **existing);
    if (!manager_now) return error_of(manager_now);
    if (*manager_now) {
      auto manager_after = request.enabled ? detail::role_has_user_manage(*store, request.roleId) : Result<bool>(false);
      if (!manager_after) return error_of(manager_after);
      if (!*manager_after) {
        auto managers = admin_capable_user_count(*store);
        if (!managers) return error_of(managers);
        if (*managers <= 1) return fail(detail::kKeepOneManager);
      }
    }
    std::optional<std::string> new_hash;
    if (!is_blank(request.password)) {
      if (*request.id == signed_in->user_id) {
        if (!request.currentPassword || request.currentPassword->empty()) {
          return fail(error_kind("oldPasswordNeeded"));
        }
        auto matches = verify_password(*request.currentPassword, (*existing)->password_hash);
        if (!matches) return error_of(matches);
        if (!*matches) return fail(error_kind("wrongOldPassword"));
      }
      auto hash = hash_password(*request.password);
      if (!hash) return error_of(hash);
      new_hash = std::move(*hash);
    }
    auto tx = sqlite::Transaction::begin(store->db());
    if (!tx) return error_of(tx);
    auto updated = store->db().execute(
        "UPDATE users SET username = ?, display_name = ?, role_id = ?, enabled = ?, updated_at = ?, "
        "password_hash = COALESCE(?, password_hash) WHERE id = ?",
        detail::trim(request.username), display_name, request.roleId, request.enabled, now, new_hash, *request.id);
    if (!updated) return error_of(updated);
    if (*updated == 0) return fail(kUserMissing);
    if (auto kept = detail::ensure_admin_capable_user(*store); !kept) return error_of(kept);
    if (auto committed = tx->commit(); !committed) return error_of(committed);
  }

  (void)record_audit("system", "user.upserted", "users", {{"username", request.username}});
  auto users = list_users(*store);
  if (!users) return error_of(users);
  auto found = std::ranges::find(*users, detail::trim(request.username), &UserRecord::username);
  if (found == users->end()) return fail(error_kind("userNotReadBack"));
  return *found;
}

Result<void> delete_user(const std::string& id) {
  auto signed_in = require_permission(kUserManage);
  if (!signed_in) return error_of(signed_in);
  auto store = CommercialDatabase::open();
  if (!store) return error_of(store);
  auto tx = sqlite::Transaction::begin(store->db());
  if (!tx) return error_of(tx);
  auto user = read_user_by_id(*store, id);
  if (!user) return error_of(user);
  if (!*user) return fail(error_kind("userMissingToDelete"));
  // Only the deletion of a user manager can take away the last one; any other user can always be deleted.
  auto was_manager = is_user_manager(*store, **user);
  if (!was_manager) return error_of(was_manager);
  auto deleted = store->db().execute("DELETE FROM users WHERE id = ?", id);
  if (!deleted) return error_of(deleted);
  if (*was_manager) {
    if (auto kept = detail::ensure_admin_capable_user(*store); !kept) return error_of(kept);
  }
  if (auto committed = tx->commit(); !committed) return error_of(committed);

  (void)record_audit("system", "user.deleted", "users", {{"username", (*user)->username}});
  if (id == signed_in->user_id) clear_current_session();
  return {};
}

// ---- Recovery codes -----------------------------------------------------------------------------------------------

Result<std::vector<std::string>> generate_recovery_codes(const std::string& user_id,
                                                         const std::string& current_password) {
  auto signed_in = require_permission(kUserManage);
  if (!signed_in) return error_of(signed_in);
  auto store = CommercialDatabase::open();
  if (!store) return error_of(store);
  auto self = read_user_by_id(*store, signed_in->user_id);
  if (!self) return error_of(self);
  if (!*self || !(*self)->enabled) return fail(error_kind("managerGone"));
  auto matches = verify_password(current_password, (*self)->password_hash);
  if (!matches) return error_of(matches);
  if (!*matches) return fail(error_kind("wrongCurrentPassword"));
  if (auto target = check_recovery_target(*store, user_id); !target) return error_of(target);

  // Hashed before the write lock is taken; the replacement of the old codes and the insertion of the new ones
  // then succeed or fail together.
  std::vector<std::string> codes;
  std::vector<std::string> hashes;
  for (int i = 0; i < kRecoveryCodesPerGeneration; ++i) {
    codes.push_back(generate_recovery_code());
    crypto::SecretString normalised(normalize_recovery_code(codes.back()));
    auto hash = hash_secret(normalised.str());
    if (!hash) return error_of(hash);
    hashes.push_back(std::move(*hash));
  }
  auto now = detail::now_ts();
  auto tx = sqlite::Transaction::begin(store->db());
  if (!tx) return error_of(tx);
  if (auto target = check_recovery_target(*store, user_id); !target) return error_of(target);
  auto retired =
      store->db().execute("UPDATE recovery_codes SET used_at = ? WHERE user_id = ? AND used_at IS NULL", now, user_id);
  if (!retired) return error_of(retired);
  for (const auto& hash : hashes) {
    auto inserted = store->db().execute(
        "INSERT INTO recovery_codes (id, user_id, code_hash, used_at, created_at) VALUES (?, ?, ?, NULL, ?)",
        detail::new_id("recovery-"), user_id, hash, now);
    if (!inserted) return error_of(inserted);
  }
  if (auto committed = tx->commit(); !committed) return error_of(committed);

  (void)detail::append_audit(signed_in->username, "user.recovery_codes_generated", "users", {{"user_id", user_id}});
  return codes;
}

Result<RecoveryCodeStatus> recovery_code_status(const std::string& user_id) {
  if (auto allowed = require_permission(kUserManage); !allowed) return error_of(allowed);
  auto store = CommercialDatabase::open();
  if (!store) return error_of(store);
  auto row = store->db().query("SELECT COUNT(*) FROM recovery_codes WHERE user_id = ? AND used_at IS NULL", user_id);
  if (!row) return error_of(row);
  if (auto stepped = row->step(); !stepped) return error_of(stepped);
  return RecoveryCodeStatus{user_id, row->int64(0)};
}

Result<void> reset_password_with_recovery_code(const RecoveryPasswordResetRequest& request, std::string_view caller) {
  if (auto strong = validate_strong_password(request.newPassword); !strong) return error_of(strong);
  const auto name = detail::trim(request.username);
  auto attempt = admit_guess(SecretKind::RecoveryCode, name, caller);
  if (!attempt) return error_of(attempt);
  auto store = CommercialDatabase::open();
  if (!store) return error_of(store);
  auto user = read_user_by_name(*store, name);
  if (!user) return error_of(user);
  auto wrong = [&] {
    attempt->failed();
    return fail(kBadRecovery);
  };
  if (!*user) return wrong();
  auto manager = is_user_manager(*store, **user);
  if (!manager) return error_of(manager);
  if (!*manager) return wrong();
  crypto::SecretString code(normalize_recovery_code(request.recoveryCode));
  if (code.empty()) return fail(error_kind("recoveryCodeMissing"));

  std::vector<std::pair<std::string, std::string>> unused;  // id, hash
  {
    auto rows = store->db().query("SELECT id, code_hash FROM recovery_codes WHERE user_id = ? AND used_at IS NULL",
                                  (*user)->id);
    if (!rows) return error_of(rows);
    while (true) {
      auto row = rows->step();
      if (!row) return error_of(row);
      if (!*row) break;
      unused.emplace_back(rows->text(0), rows->text(1));
    }
  }
  const PasswordWork work{HashingPurpose::Recovery, std::string(caller)};
  std::optional<std::string> matched_id;
  for (const auto& [code_id, hash] : unused) {
    auto matches = verify_password(code.str(), hash, work);
    if (!matches) return error_of(matches);
    if (*matches) {
      matched_id = code_id;
      break;
    }
  }
  if (!matched_id) return wrong();
  attempt->succeeded();
  auto new_hash = hash_secret(request.newPassword, work);
  if (!new_hash) return error_of(new_hash);

  // Claiming the code and setting the password are one transaction: a code is redeemed once, even by two
  // resets racing each other, and never without its password change.
  auto now = detail::now_ts();
  auto tx = sqlite::Transaction::begin(store->db());
  if (!tx) return error_of(tx);
  auto claimed =
      store->db().execute("UPDATE recovery_codes SET used_at = ? WHERE id = ? AND used_at IS NULL", now, *matched_id);
  if (!claimed) return error_of(claimed);
  if (*claimed == 0) return fail(kBadRecovery);
  auto updated = store->db().execute("UPDATE users SET password_hash = ?, updated_at = ? WHERE id = ?", *new_hash, now,
                                     (*user)->id);
  if (!updated) return error_of(updated);
  if (*updated == 0) return fail(kBadRecovery);
  if (auto committed = tx->commit(); !committed) return error_of(committed);

  (void)detail::append_audit((*user)->username, "user.password_recovered", "users", {{"username", (*user)->username}});
  return {};
}

// ---- Records ------------------------------------------------------------------------------------------------------

void to_json(json& j, const RecoveryCodeStatus& s) { j = json{{"userId", s.userId}, {"unusedCount", s.unusedCount}}; }

void from_json(const json& j, RecoveryPasswordResetRequest& r) {
  RecordReader read(j, "RecoveryPasswordResetRequest", 3);
  r.username = read.text("username");
  r.recoveryCode = read.text("recoveryCode");
  r.newPassword = read.text("newPassword");
  read.finish();
}

void from_json(const json& j, UpsertRoleRequest& r) {
  RecordReader read(j, "UpsertRoleRequest", 4);
  r.id = read.optional_text("id");
  r.name = read.text("name");
  r.description = read.optional_text("description");
  r.permissions = read.texts("permissions");
  read.finish();
}

void from_json(const json& j, UpsertUserRequest& r) {
  RecordReader read(j, "UpsertUserRequest", 7);
  r.id = read.optional_text("id");
  r.username = read.text("username");
  r.displayName = read.optional_text("displayName");
  r.roleId = read.text("roleId");
  r.enabled = read.boolean("enabled");
  r.password = read.optional_text("password");
  r.currentPassword = read.optional_text("currentPassword");
  read.finish();
}

}  // namespace kalvenor::commercial
