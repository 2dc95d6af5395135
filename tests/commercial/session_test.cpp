#include <gtest/gtest.h>

#include "commercial/commercial.hpp"
#include "commercial/store_fixture.hpp"
#include "platform/time.hpp"

namespace kalvenor::commercial::test {
namespace {

using SignIn = StoreTest;

TEST_F(SignIn, SuccessBuildsAndInstallsA12HourSession) {
  timeutil::ScopedClockOverride clock(timeutil::TimePoint(std::chrono::seconds(1'800'000'000)));
  auto id = add_user("alice", "role-operator");
  auto session = authenticate_user("  alice ", kPassword, true);  // surrounding spaces are trimmed
  ASSERT_TRUE(session) << session.error().message;
  EXPECT_EQ(session->user_id, id);
  EXPECT_EQ(session->username, "alice");
  EXPECT_EQ(session->role_id, "role-operator");
  EXPECT_EQ(session->role_name, "operator");
  EXPECT_EQ(session->permissions.front(), "device.read");
  EXPECT_EQ(session->login_at, 1'800'000'000);
  EXPECT_EQ(session->expires_at, 1'800'000'000 + 43200);
  EXPECT_EQ(current_session(), *session);

  auto entries = audit();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].actor, "alice");
  EXPECT_EQ(entries[0].action, "auth.login_succeeded");
  EXPECT_EQ(entries[0].detail_json, R"({"role":"operator"})");

  // Checked on behalf of another installation: the current session stays.
  clear_current_session();
  ASSERT_TRUE(authenticate_user("alice", kPassword, false));
  EXPECT_FALSE(current_session());

  // The JSON form has exactly the eight members.
  json j = *session;
  EXPECT_EQ(j.size(), 8u);
  EXPECT_EQ(j.at("expires_at"), 1'800'043'200);
  EXPECT_EQ(j.get<AuthSession>(), *session);
}

TEST_F(SignIn, FailuresAnswerOneTextAndAuditTheAttemptedName) {
  auto admin = add_user("admin", "role-admin");
  add_user("bob", "role-operator");
  add_user("carol", "role-operator", /*enabled=*/false);
  add_user("ghost", "role-missing");
  act_as(admin, "admin", all_permissions());  // someone else is signed in meanwhile

  struct Case {
    const char* username;
    const char* password;
    bool audited;
  };
  const Case cases[] = {
      {"bob", "Wrong pass 1", true},  // wrong password
      {"bob", "Passw0rd! ", true},    // trailing space makes another password
      {"carol", kPassword, true},     // disabled, even with the right password
      {"nobody", kPassword, false},   // unknown name
      {"BOB", kPassword, false},      // names are case-sensitive
      {"ghost", kPassword, false},    // role no longer exists
  };
  for (const auto& c : cases) {
    auto before = audit().size();
    auto result = authenticate_user(c.username, c.password, true);
    ASSERT_FALSE(result) << c.username;
    EXPECT_EQ(result.error().message, "用户名或密码错误") << c.username;
    auto entries = audit();
    ASSERT_EQ(entries.size(), before + (c.audited ? 1 : 0)) << c.username;
    if (c.audited) {
      EXPECT_EQ(entries.back().action, "auth.login_failed");
      EXPECT_EQ(entries.back().actor, c.username);  // not the signed-in admin
      EXPECT_EQ(entries.back().detail_json, json({{"username", c.username}}).dump());
    }
    // A failed attempt leaves the signed-in user in place.
    ASSERT_TRUE(current_session());
    EXPECT_EQ(current_session()->username, "admin");
  }

  // A stored hash that cannot be read answers the parser's text and records nothing.
  {
    auto db = raw();
    ASSERT_TRUE(db.execute("UPDATE users SET password_hash = 'garbage' WHERE username = ?", "bob"));
  }
  auto before = audit().size();
  auto broken = authenticate_user("bob", kPassword, true);
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().message, "用户名或密码错误");
  EXPECT_EQ(audit().size(), before);
}

TEST_F(SignIn, RoleWithUnreadablePermissionsGivesAnEmptySession) {
  {
    auto db = raw();
    ASSERT_TRUE(db.execute("UPDATE roles SET permissions_json = '{oops' WHERE id = ?", "role-operator"));
  }
  add_user("dave", "role-operator");
  auto session = authenticate_user("dave", kPassword, true);
  ASSERT_TRUE(session) << session.error().message;
  EXPECT_TRUE(session->permissions.empty());
  EXPECT_EQ(require_permission("device.read").error().message, "当前用户缺少权限: device.read");
}

using PermissionCheck = StoreTest;

TEST_F(PermissionCheck, RefusalTextsAndWhichAreAudited) {
  // Nobody signed in: refused, not audited.
  auto refused = require_permission("ssh.execute");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "请先登录后再操作。");
  EXPECT_TRUE(audit().empty());

  act_as("user-1", "erin", {"device.write", "ssh.execute"});
  auto granted = require_permission("ssh.execute");
  ASSERT_TRUE(granted);
  EXPECT_EQ(granted->username, "erin");

  // Exact names only: no prefixes, no implied permissions, no case folding.
  for (const char* missing : {"device.read", "ssh", "SSH.EXECUTE", "ssh.execute ", "no.such.permission"}) {
    auto denied = require_permission(missing);
    ASSERT_FALSE(denied) << missing;
    EXPECT_EQ(denied.error().message, std::string("当前用户缺少权限: ") + missing);
    auto last = audit().back();
    EXPECT_EQ(last.actor, "erin");
    EXPECT_EQ(last.action, "auth.permission_denied");
    EXPECT_EQ(last.target, "auth");
    EXPECT_EQ(last.detail_json, json({{"permission", missing}}).dump());
  }
  EXPECT_EQ(audit().size(), 5u);
}

TEST_F(PermissionCheck, SessionExpiresAfterTwelveHours) {
  timeutil::ScopedClockOverride clock(timeutil::TimePoint(std::chrono::seconds(1'900'000'000)));
  act_as("user-1", "frank", {"audit.read"});
  clock.set(timeutil::TimePoint(std::chrono::seconds(1'900'000'000 + 43199)));
  EXPECT_TRUE(require_permission("audit.read"));
  EXPECT_EQ(current_actor(), "frank");
  clock.set(timeutil::TimePoint(std::chrono::seconds(1'900'000'000 + 43200)));
  auto refused = require_permission("audit.read");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "请先登录后再操作。");
  EXPECT_FALSE(current_session());  // dropped by the read
  EXPECT_EQ(current_actor(), "system");
  EXPECT_TRUE(audit().empty());
}

TEST_F(PermissionCheck, CachedSessionIsInstalledUncheckedAndLogoutAlwaysSucceeds) {
  timeutil::ScopedClockOverride clock(timeutil::TimePoint(std::chrono::seconds(1'900'000'000)));
  AuthSession stale{"user-9", "gina", "Gina", "role-x", "x", {"audit.read"}, 1, 2};
  set_current_session(stale);
  EXPECT_FALSE(current_session());

  act_as("user-9", "gina", {});
  logout();
  logout();
  auto entries = audit_of("auth.logout");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].actor, "gina");
  EXPECT_EQ(entries[0].detail_json, "{}");
  EXPECT_EQ(entries[1].actor, "system");
  EXPECT_FALSE(current_session());
}

}  // namespace
}  // namespace kalvenor::commercial::test
