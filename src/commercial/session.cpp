// Sign-in, the one process-wide current session and the permission check.
#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "commercial/commercial.hpp"
#include "commercial/internal.hpp"

namespace kalvenor::commercial {

namespace {

constexpr const ErrorKind& kBadCredentials = error_kind("badCredentials");

// The lock is held only to copy, replace or empty the value, never across a database access.
std::mutex g_session_mutex;
std::optional<AuthSession> g_session;

struct SignInAccount {
  std::string id, username, display_name, role_id, password_hash;
  bool enabled = false;
  std::string role_name, permissions_json;
};

// The user with exactly this name, joined with its role; nothing when either is missing.
Result<std::optional<SignInAccount>> read_account(CommercialDatabase& store, const std::string& username) {
  auto row = store.db().query(
      "SELECT u.id, u.username, u.display_name, u.role_id, u.password_hash, u.enabled, r.name, r.permissions_json "
      "FROM users u INNER JOIN roles r ON r.id = u.role_id WHERE u.username = ?",
      username);
  if (!row) return std::unexpected(row.error());
  auto found = row->step();
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::optional<SignInAccount>();
  return SignInAccount{row->text(0), row->text(1),       row->text(2), row->text(3),
                       row->text(4), row->int64(5) == 1, row->text(6), row->text(7)};
}

}  // namespace

AuthSession build_session(std::string user_id, std::string username, std::string display_name, std::string role_id,
                          std::string role_name, std::vector<std::string> permissions) {
  auto now = detail::now_ts();
  return AuthSession{std::move(user_id),
                     std::move(username),
                     std::move(display_name),
                     std::move(role_id),
                     std::move(role_name),
                     std::move(permissions),
                     now,
                     now + kSessionLifetimeSeconds};
}

std::optional<AuthSession> current_session() {
  std::lock_guard lock(g_session_mutex);
  if (!g_session) return std::nullopt;
  // Valid up to, but not including, the second expires_at.
  if (detail::now_ts() < g_session->expires_at) return g_session;
  g_session.reset();
  return std::nullopt;
}

void set_current_session(const AuthSession& session) {
  std::lock_guard lock(g_session_mutex);
  g_session = session;
}

void clear_current_session() {
  std::lock_guard lock(g_session_mutex);
  g_session.reset();
}

std::string current_actor() {
  auto session = current_session();
  return session ? session->username : std::string("system");
}

Result<AuthSession> authenticate_user(std::string_view username, std::string_view password, bool install,
                                      std::string_view caller) {
  auto name = detail::trim(username);
  auto attempt = admit_guess(SecretKind::Password, name, caller);
  if (!attempt) return std::unexpected(attempt.error());
  auto store = CommercialDatabase::open();
  if (!store) return std::unexpected(store.error());
  auto account = read_account(*store, name);
  if (!account) return std::unexpected(account.error());

  const PasswordWork work{HashingPurpose::SignIn, std::string(caller)};
  // Unknown names and disabled accounts cost the same Argon2id work as a wrong password, so the answer's
  // timing does not tell which names exist.
  if (!*account) {
    if (auto spent = detail::spend_verification_work(password, work); !spent) return std::unexpected(spent.error());
    attempt->failed();
    return fail(kBadCredentials);
  }
  const auto& user = **account;
  // The attempt is recorded under the name that was tried, never under whoever else is signed in.
  auto record_failure = [&] {
    attempt->failed();
    (void)detail::append_audit(user.username, "auth.login_failed", "auth", {{"username", user.username}});
  };
  if (!user.enabled) {
    if (auto spent = detail::spend_verification_work(password, work); !spent) return std::unexpected(spent.error());
    record_failure();
    return fail(kBadCredentials);
  }
  auto matches = verify_password(password, user.password_hash, work);
  if (!matches) return std::unexpected(matches.error());
  if (!*matches) {
    record_failure();
    return fail(kBadCredentials);
  }

  attempt->succeeded();
  auto session = build_session(user.id, user.username, user.display_name, user.role_id, user.role_name,
                               detail::parse_permissions(user.permissions_json));
  if (install) set_current_session(session);
  (void)detail::append_audit(session.username, "auth.login_succeeded", "auth", {{"role", session.role_name}});
  return session;
}

Result<bool> still_holds(const AuthSession& session) {
  auto store = CommercialDatabase::open();
  if (!store) return std::unexpected(store.error());
  auto account = read_account(*store, session.username);
  if (!account) return std::unexpected(account.error());
  if (!*account) return false;
  const auto& user = **account;
  if (user.id != session.user_id || !user.enabled || user.role_id != session.role_id) return false;
  const auto granted = detail::parse_permissions(user.permissions_json);
  return std::ranges::all_of(session.permissions,
                             [&](const std::string& permission) { return detail::contains(granted, permission); });
}

Result<AuthSession> require_permission(std::string_view permission) {
  auto session = current_session();
  if (!session) return fail(detail::kNotSignedIn);
  if (detail::contains(session->permissions, permission)) return *session;
  // Recorded within the user's own budget of entries: refusals asked for in a loop would otherwise grow the trail
  // without bound. Past it the refusal still stands, unrecorded.
  const json denied = {{"permission", std::string(permission)}};
  if (detail::spend_audit_budget(session->user_id, denied.dump().size())) {
    (void)detail::append_audit(session->username, "auth.permission_denied", "auth", denied);
  }
  return fail(error_kind("missingPermission"), {{"permission", std::string(permission)}});
}

namespace {
std::mutex g_guard_mutex;
std::shared_ptr<const CachedSessionGuard> g_guard;

std::shared_ptr<const CachedSessionGuard> guard() {
  std::lock_guard lock(g_guard_mutex);
  return g_guard;
}
}  // namespace

void set_cached_session_guard(CachedSessionGuard next) {
  auto shared = std::make_shared<const CachedSessionGuard>(std::move(next));
  std::lock_guard lock(g_guard_mutex);
  g_guard = std::move(shared);
}

Result<AuthSession> set_cached_session(const json& session, std::optional<std::string_view> device_token) {
  auto checker = guard();
  if (!checker || !checker->accept) return fail(kUnverifiableSession);
  const auto member = [&](const char* name) {
    const auto found = session.find(name);
    return found != session.end() && found->is_string() ? found->get<std::string>() : std::string();
  };
  const auto account = member("username");
  const auto user_id = member("user_id");
  if (!device_token || account.empty() || user_id.empty() || !device_token_names(*device_token, account, user_id)) {
    return fail(kUnverifiableSession);
  }
  auto accepted = checker->accept(session);
  if (!accepted) return std::unexpected(accepted.error());
  set_current_session(*accepted);
  return accepted;
}

void logout() {
  std::optional<AuthSession> ending;
  {
    std::lock_guard lock(g_session_mutex);
    ending = g_session;
  }
  auto actor = current_actor();
  clear_current_session();
  if (auto checker = guard(); checker && checker->signed_out && ending) checker->signed_out(*ending);
  // Open signed out, so asked for in a loop by anyone: recorded within the budget of whoever signed out, the
  // signed-out callers sharing one.
  if (detail::spend_audit_budget(ending ? ending->user_id : std::string(), 2)) {
    (void)detail::append_audit(actor, "auth.logout", "auth", json::object());
  }
}

}  // namespace kalvenor::commercial
