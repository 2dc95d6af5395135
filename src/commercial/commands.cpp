#include "commercial/commands.hpp"

#include "commercial/commercial.hpp"
#include "commercial/internal.hpp"
#include "platform/secret_json.hpp"

namespace kalvenor::commercial {

namespace {
// A session handed in: read as an `AuthSession` (so a malformed one is an argument error) and kept whole, since
// the guard needs the members that vouch for it.
struct HandedSession {
  json raw;
};
void from_json(const json& j, HandedSession& out) {
  (void)j.get<AuthSession>();
  out.raw = j;
}
}  // namespace

Result<void> require_signed_in() {
  if (!current_session()) return fail(detail::kNotSignedIn);
  return {};
}

using crypto::SecretString;

void register_commercial_commands(kalvenor::CommandTable& table) {
  // First run, sign-in and the current session. Every command that runs Argon2 is asynchronous: hashing never
  // holds the serial command thread, and its share of the hashing bounds how much of it runs at once.
  table.sync("commercial_setup_required", {}, [] { return setup_required(); });
  table.async("commercial_init_admin", {"username", "password"},
              [](std::string username, SecretString password) { return init_admin(username, password.str()); });
  table.async("commercial_login", {"username", "password", "deviceToken"},
              [](std::string username, SecretString password, std::optional<SecretString> device_token,
                 const CallContext& ctx) {
                const auto caller =
                    guess_caller(window_caller(ctx.window), device_token_text(device_token), detail::trim(username));
                return authenticate_user(username, password.str(), true, caller);
              });
  // Handed to the window after a sign-in, so that its later attempts are told apart from strangers'.
  table.sync("commercial_issue_device_token", {}, []() -> Result<std::string> {
    auto session = current_session();
    if (!session) return fail(detail::kNotSignedIn);
    return issue_device_token(*session);
  });
  table.sync("commercial_logout", {}, [] { logout(); });
  table.sync("commercial_current_session", {}, [] { return json(current_session()); });
  // A session handed in from outside is installed only when the guard vouches for it (a made-up one would
  // otherwise hold any permission it names) and the window holds the device token of its user.
  table.sync("commercial_set_cached_session", {"session", "deviceToken"},
             [](HandedSession handed, std::optional<SecretString> device_token) {
               return set_cached_session(handed.raw, device_token_text(device_token));
             });
  table.async("commercial_hash_offline_password", {"password"}, [](SecretString password, const CallContext& ctx) {
    return hash_password(password.str(), {HashingPurpose::Offline, window_caller(ctx.window)});
  });
  table.async("commercial_verify_offline_password", {"password", "passwordHash", "deviceToken"},
              [](SecretString password, std::string password_hash, std::optional<SecretString> device_token,
                 const CallContext& ctx) {
                const auto caller =
                    guess_caller(window_caller(ctx.window), device_token_text(device_token), std::nullopt);
                return verify_offline_password(password.str(), password_hash, caller);
              });

  // Roles and users.
  table.sync("commercial_list_roles", {}, [] { return list_roles_command(); });
  table.sync("commercial_upsert_role", {"request"}, [](UpsertRoleRequest request) { return upsert_role(request); });
  table.sync("commercial_delete_role", {"id"}, [](std::string id) { return delete_role(id); });
  table.sync("commercial_list_users", {}, [] { return list_users_command(); });
  table.async("commercial_upsert_user", {"request"}, [](UpsertUserRequest request) {
    // A new password is the call's own copy: wiped as it goes.
    std::string no_password;
    crypto::WipeOnExit wipe_password(request.password ? *request.password : no_password);
    return upsert_user(request);
  });
  table.sync("commercial_delete_user", {"id"}, [](std::string id) { return delete_user(id); });

  // Recovery codes.
  table.async("commercial_generate_recovery_codes", {"userId", "currentPassword"},
              [](std::string user_id, SecretString current_password) {
                return generate_recovery_codes(user_id, current_password.str());
              });
  table.sync("commercial_get_recovery_code_status", {"userId"},
             [](std::string user_id) { return recovery_code_status(user_id); });
  table.async(
      "commercial_reset_password_with_recovery_code", {"request", "deviceToken"},
      [](RecoveryPasswordResetRequest request, std::optional<SecretString> device_token, const CallContext& ctx) {
        crypto::WipeOnExit wipe_code(request.recoveryCode);
        crypto::WipeOnExit wipe_password(request.newPassword);
        const auto caller =
            guess_caller(window_caller(ctx.window), device_token_text(device_token), detail::trim(request.username));
        return reset_password_with_recovery_code(request, caller);
      });

  // The audit trail.
  table.sync("commercial_record_audit", {"action", "target", "detail"},
             [](std::string action, std::string target, json detail) -> Result<void> {
               // Any signed-in user may record the interface's own batch work; no particular permission, but only
               // its entries, each of bounded size.
               if (auto signed_in = require_signed_in(); !signed_in) return signed_in;
               if (auto checked = admit_page_audit(PageAuditRoute::Recorded, action, target, detail); !checked) {
                 return checked;
               }
               return record_audit("system", action, target, detail);
             });
  table.sync("commercial_list_audit_logs", {"actionFilter"},
             [](std::optional<std::string> action_filter) -> Result<json> {
               auto records = list_audit_logs(std::move(action_filter));
               if (!records) return std::unexpected(records.error());
               return audit_logs_to_json(std::move(*records));
             });
  table.sync("commercial_export_audit_csv", {"outputPath"}, [](std::string output_path, const CallContext& ctx) {
    return export_audit_csv(output_path, picked_paths(ctx).get());
  });

  // The encrypted configuration backup.
  table.sync("commercial_export_backup", {"request"}, [](BackupExportRequest request, const CallContext& ctx) {
    return export_backup(std::move(request), picked_paths(ctx).get());
  });
  table.sync("commercial_import_backup", {"request"}, [](BackupImportRequest request, const CallContext& ctx) {
    return import_backup(std::move(request), picked_paths(ctx).get());
  });
}

}  // namespace kalvenor::commercial
