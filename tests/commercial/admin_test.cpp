#include <gtest/gtest.h>

#include <functional>

#include "commercial/commercial.hpp"
#include "commercial/store_fixture.hpp"
#include "platform/files.hpp"
#include "platform/sqlite.hpp"

namespace kalvenor::commercial::test {
namespace {

constexpr const char* kKeepOne = "必须至少保留一个具备用户管理权限的启用账号。";

class Administration : public StoreTest {
 protected:
  // Signed in as the only user manager.
  void SetUp() override {
    StoreTest::SetUp();
    admin_id = add_user("admin", "role-admin");
    act_as(admin_id, "admin", all_permissions());
  }
  std::string role_of(const std::string& user_id) { return scalar("SELECT role_id FROM users WHERE id = ?", user_id); }
  std::string enabled_of(const std::string& user_id) {
    return scalar("SELECT enabled FROM users WHERE id = ?", user_id);
  }
  UpsertUserRequest update_of(const std::string& id, const std::string& username, const std::string& role_id,
                              bool enabled = true) {
    UpsertUserRequest r;
    r.id = id;
    r.username = username;
    r.roleId = role_id;
    r.enabled = enabled;
    return r;
  }
  std::string admin_id;
};

TEST_F(Administration, FirstAdministratorOnlyWhileNoUserExists) {
  // A store of its own, without the fixture's admin.
  kalvenor::test::TempDir fresh;
  paths::set_data_dir_override(fresh.path());
  clear_current_session();
  EXPECT_TRUE(setup_required().value());
  auto weak = init_admin("root", "weak");
  ASSERT_FALSE(weak);
  EXPECT_EQ(weak.error().message, "密码至少 8 位，并需包含大写、小写、数字、特殊字符中的至少 3 类。");
  EXPECT_TRUE(setup_required().value());

  auto user = init_admin(" root ", kPassword);
  ASSERT_TRUE(user) << user.error().message;
  EXPECT_EQ(user->username, "root");
  EXPECT_EQ(user->role_id, "role-admin");
  EXPECT_TRUE(user->enabled);
  EXPECT_FALSE(setup_required().value());
  auto session = current_session();
  ASSERT_TRUE(session);
  EXPECT_EQ(session->user_id, user->id);
  EXPECT_EQ(session->role_name, "admin");
  EXPECT_EQ(session->permissions, all_permissions());
  auto entries = audit();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].actor, " root ");
  EXPECT_EQ(entries[0].action, "user.initial_admin_created");

  EXPECT_EQ(init_admin("second", kPassword).error().message, "管理员已初始化");
}

// A user name is never a path; and an installation without users whose other stores hold records lost its user
// store: it offers no first run (whoever came next would be its administrator) and says how to get it back.
TEST_F(Administration, FirstRunRefusesPathLikeNamesAndAnInstallationThatLostItsUsers) {
  constexpr const char* kBadName = "用户名不能为空，不能是 . 或 ..，也不能包含斜杠、反斜杠或控制字符。";
  for (const char* name : {"/etc/passwd", "../admin", "a\\b", ".", "..", "   ", "a\nb"}) {
    kalvenor::test::TempDir fresh;
    paths::set_data_dir_override(fresh.path());
    EXPECT_EQ(init_admin(name, kPassword).error().message, kBadName) << name;
    EXPECT_TRUE(setup_required().value());
    paths::set_data_dir_override(dir_.path());
    UpsertUserRequest request;
    request.username = name;
    request.roleId = "role-viewer";
    request.password = kPassword;
    EXPECT_EQ(upsert_user(request).error().message, kBadName) << name;
  }

  const auto put = [](const std::filesystem::path& file, const std::string& text) {
    ASSERT_TRUE(files::write_file_atomic(file, text));
  };
  const auto store_with = [](const std::filesystem::path& file, const std::string& sql) {
    auto db = sqlite::Database::open(file);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec_script(sql));
  };
  struct Case {
    std::string label;
    std::function<void(const std::filesystem::path&)> make;
    bool lost;
  };
  const std::vector<Case> cases = {
      {"nothing at all", [](const auto&) {}, false},
      {"an empty device list and empty stores",
       [&](const auto& d) {
         put(d / "devices.json", R"({"devices":{"devices":[]}})");
         store_with(d / "ipam.db", "CREATE TABLE prefixes (id TEXT)");
         store_with(d / "knowledge.db", "CREATE TABLE knowledge_documents (document_id TEXT)");
       },
       false},
      {"a device", [&](const auto& d) { put(d / "devices.json", R"({"devices":{"devices":[{"id":"d1"}]}})"); }, true},
      {"a prefix",
       [&](const auto& d) {
         store_with(d / "ipam.db", "CREATE TABLE prefixes (id TEXT); INSERT INTO prefixes VALUES ('p')");
       },
       true},
      {"a chat message",
       [&](const auto& d) {
         store_with(d / "memory.db", "CREATE TABLE conversations (id INTEGER); INSERT INTO conversations VALUES (1)");
       },
       true},
      // SQLite finds a table whatever the case of its name, and so must the check.
      {"a prefix in a table named in another case",
       [&](const auto& d) {
         store_with(d / "ipam.db", "CREATE TABLE Prefixes (id TEXT); INSERT INTO Prefixes VALUES ('p')");
       },
       true},
      {"a store that cannot be read", [&](const auto& d) { put(d / "ipam.db", "not a database, but not empty"); },
       true},
      {"a device list that cannot be read", [&](const auto& d) { put(d / "devices.json", "{\"devices\": [tr"); }, true},
      {"a document",
       [&](const auto& d) {
         store_with(
             d / "knowledge.db",
             "CREATE TABLE knowledge_documents (document_id TEXT); INSERT INTO knowledge_documents VALUES ('d')");
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    kalvenor::test::TempDir fresh;
    paths::set_data_dir_override(fresh.path());
    clear_current_session();
    c.make(fresh.path());
    if (!c.lost) {
      EXPECT_TRUE(setup_required().value());
      continue;
    }
    auto asked = setup_required();
    ASSERT_FALSE(asked);
    EXPECT_EQ(asked.error().kind, "userStoreLost");
    EXPECT_NE(asked.error().message.find(fresh.path().string()), std::string::npos) << asked.error().message;
    auto made = init_admin("intruder", kPassword);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().kind, "userStoreLost");
    EXPECT_FALSE(current_session());
  }
  paths::set_data_dir_override(dir_.path());
}

TEST_F(Administration, AdminRoleAcceptsOnlyTheFullPermissionList) {
  UpsertRoleRequest request{std::string("role-admin"), "administrators", std::string("all"), all_permissions()};
  std::ranges::reverse(request.permissions);
  auto saved = upsert_role(request);
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_EQ(saved->name, "administrators");
  EXPECT_EQ(saved->permissions, all_permissions());  // kept in list order, whatever order was sent

  auto missing = request;
  missing.permissions.pop_back();
  auto extra = request;
  extra.permissions.push_back("extra.permission");
  for (const auto& bad : {missing, extra}) {
    auto refused = upsert_role(bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "内置 admin 角色权限不可修改。");
  }
  EXPECT_EQ(delete_role("role-admin").error().message, "内置 admin 角色不可删除。");
}

TEST_F(Administration, CustomRoleIsCreatedUpdatedAndAudited) {
  UpsertRoleRequest request{std::nullopt, "  netops ", std::nullopt, {"ssh.execute", "ssh.execute", "custom.name"}};
  auto created = upsert_role(request);
  ASSERT_TRUE(created) << created.error().message;
  EXPECT_TRUE(created->id.starts_with("role-"));
  EXPECT_EQ(created->name, "netops");
  EXPECT_EQ(created->description, "");
  EXPECT_EQ(created->permissions, request.permissions);  // duplicates and unknown names kept
  EXPECT_EQ(audit().back().detail_json, R"({"role":"  netops "})");

  request.id = created->id;
  request.description = "edited";
  auto updated = upsert_role(request);
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->created_at, created->created_at);
  EXPECT_EQ(updated->description, "edited");

  // A duplicate name fails with the database's text.
  UpsertRoleRequest clash{std::nullopt, "viewer", std::nullopt, {}};
  EXPECT_FALSE(upsert_role(clash));
}

TEST_F(Administration, DeletingARoleNeverRaisesPrivileges) {
  auto manager_role = upsert_role({std::nullopt, "managers", std::nullopt, {"user.manage", "device.read"}}).value();
  auto plain_role = upsert_role({std::nullopt, "plain", std::nullopt, {"device.read"}}).value();
  auto m1 = add_user("m1", manager_role.id);
  auto p1 = add_user("p1", plain_role.id);
  auto p2 = add_user("p2", plain_role.id);
  auto op = add_user("op", "role-operator");

  struct Case {
    std::string role_id;
    std::vector<std::string> users;
  };
  for (const auto& c : {Case{manager_role.id, {m1}}, Case{plain_role.id, {p1, p2}}, Case{"role-operator", {op}}}) {
    ASSERT_TRUE(delete_role(c.role_id)) << c.role_id;
    for (const auto& user : c.users) EXPECT_EQ(role_of(user), "role-viewer") << c.role_id;
    auto last = audit().back();
    EXPECT_EQ(last.action, "role.deleted");
    EXPECT_EQ(
        last.detail_json,
        json({{"fallback_role_id", "role-viewer"}, {"id", c.role_id}, {"reassigned_users", c.users.size()}}).dump());
  }
  // A role that is not stored (or no longer) is refused, and nothing is audited for it.
  const auto entries = audit().size();
  for (const std::string& missing : {std::string("role-none"), plain_role.id}) {
    EXPECT_EQ(delete_role(missing).error().message, "角色 " + missing + " 不存在");
  }
  EXPECT_EQ(audit().size(), entries);
  // The least-privileged role is where users land, so it stays.
  EXPECT_EQ(delete_role("role-viewer").error().message, "内置 viewer 角色不可删除。");
  EXPECT_EQ(role_of(admin_id), "role-admin");
}

TEST_F(Administration, DeletingTheLastManagersRoleIsRefusedAndNotStored) {
  auto managers = upsert_role({std::nullopt, "managers", std::nullopt, {"user.manage"}}).value();
  auto only = add_user("only", managers.id);
  {
    auto db = raw();
    ASSERT_TRUE(db.execute("UPDATE users SET role_id = ? WHERE id = ?", "role-operator", admin_id));
  }
  auto refused = delete_role(managers.id);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, kKeepOne);
  EXPECT_EQ(role_of(only), managers.id);
  EXPECT_EQ(scalar("SELECT name FROM roles WHERE id = ?", managers.id), "managers");
  EXPECT_TRUE(audit_of("role.deleted").empty());

  // Taking user.manage away from the role of the only manager is refused the same way.
  auto stripped = upsert_role({managers.id, "managers", std::nullopt, {"device.read"}});
  ASSERT_FALSE(stripped);
  EXPECT_EQ(stripped.error().message, kKeepOne);
  EXPECT_EQ(scalar("SELECT permissions_json FROM roles WHERE id = ?", managers.id), R"(["user.manage"])");
}

TEST_F(Administration, KeepOneManagerOnUserChanges) {
  auto bob = add_user("bob", "role-operator");
  // Someone else is signed in, so disabling the admin reaches the guard.
  act_as(bob, "bob", all_permissions());

  struct Case {
    const char* what;
    std::function<std::optional<std::string>()> change;  // the error, if any
  };
  auto error_of = [](const auto& result) { return result ? std::nullopt : std::optional(result.error().message); };
  const Case refused[] = {
      {"move to viewer", [&] { return error_of(upsert_user(update_of(admin_id, "admin", "role-viewer"))); }},
      {"disable", [&] { return error_of(upsert_user(update_of(admin_id, "admin", "role-admin", false))); }},
      {"role without a row", [&] { return error_of(upsert_user(update_of(admin_id, "admin", "role-gone"))); }},
      {"move to viewer with a weak password",  // the manager rule answers before the password rule
       [&] {
         auto change = update_of(admin_id, "admin", "role-viewer");
         change.password = "weak";
         return error_of(upsert_user(change));
       }},
      {"delete", [&] { return error_of(delete_user(admin_id)); }},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(c.change(), kKeepOne) << c.what;
    EXPECT_EQ(role_of(admin_id), "role-admin") << c.what;  // nothing stored
    EXPECT_EQ(enabled_of(admin_id), "1") << c.what;
  }
  EXPECT_TRUE(audit_of("user.upserted").empty());
  EXPECT_TRUE(audit_of("user.deleted").empty());

  // With two managers the first demotion succeeds and the same change to the second is refused.
  ASSERT_TRUE(upsert_user(update_of(bob, "bob", "role-admin")));
  ASSERT_TRUE(upsert_user(update_of(admin_id, "admin", "role-viewer")));
  auto last = upsert_user(update_of(bob, "bob", "role-viewer"));
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error().message, kKeepOne);
  EXPECT_EQ(role_of(bob), "role-admin");
}

TEST_F(Administration, StoreWithoutAUserManagerOnlyAcceptsChangesThatLeaveOne) {
  // Signed in with a session from elsewhere while no local account manages users.
  {
    auto db = raw();
    ASSERT_TRUE(db.execute("UPDATE users SET role_id = ? WHERE id = ?", "role-operator", admin_id));
    ASSERT_TRUE(db.execute("INSERT INTO roles VALUES ('role-plain', 'plain', '', '[]', 0, 1, 1)"));
  }
  auto temp = add_user("temp", "role-viewer");
  UpsertUserRequest plain_user;
  plain_user.username = "newop";
  plain_user.roleId = "role-operator";
  plain_user.password = kPassword;

  struct Case {
    const char* what;
    std::function<std::optional<std::string>()> change;  // the error, if any
    const char* count_sql;                               // how many rows show the state before the change
    const char* count_arg;
  };
  auto error_of = [](const auto& result) { return result ? std::nullopt : std::optional(result.error().message); };
  const Case refused[] = {
      {"create a user without user.manage", [&] { return error_of(upsert_user(plain_user)); },
       "SELECT COUNT(*) = 0 FROM users WHERE username = ?", "newop"},
      {"rename a role",
       [&] {
         return error_of(upsert_role({"role-operator", "ops", std::nullopt, {}}));
       },
       "SELECT COUNT(*) FROM roles WHERE name = ?", "operator"},
      {"delete a role", [&] { return error_of(delete_role("role-plain")); }, "SELECT COUNT(*) FROM roles WHERE id = ?",
       "role-plain"},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(c.change(), kKeepOne) << c.what;
    EXPECT_EQ(scalar(c.count_sql, c.count_arg), "1") << c.what;  // nothing stored
  }

  // Deleting a user who manages nothing takes nothing away; creating a manager is how the store recovers.
  EXPECT_TRUE(delete_user(temp));
  auto manager = plain_user;
  manager.username = "boss";
  manager.roleId = "role-admin";
  EXPECT_TRUE(upsert_user(manager));
  EXPECT_TRUE(upsert_user(plain_user));
}

TEST_F(Administration, OwnAccountRules) {
  // Disabling oneself is refused even with another manager around.
  add_user("second", "role-admin");
  auto disable_self = upsert_user(update_of(admin_id, "admin", "role-admin", false));
  EXPECT_EQ(disable_self.error().message, "不能禁用当前登录管理员账号");

  auto change_own = update_of(admin_id, "admin", "role-admin");
  change_own.password = "N3w-password";
  EXPECT_EQ(upsert_user(change_own).error().message, "修改当前账号密码必须输入旧密码。");
  change_own.currentPassword = "Wrong0ld!";
  EXPECT_EQ(upsert_user(change_own).error().message, "旧密码不正确。");
  change_own.currentPassword = kPassword;
  ASSERT_TRUE(upsert_user(change_own));
  EXPECT_TRUE(
      verify_password("N3w-password", scalar("SELECT password_hash FROM users WHERE id = ?", admin_id)).value());

  // Deleting one's own account (another manager exists) signs out without a logout entry.
  ASSERT_TRUE(delete_user(admin_id));
  EXPECT_FALSE(current_session());
  EXPECT_TRUE(audit_of("auth.logout").empty());
  EXPECT_EQ(audit().back().detail_json, R"({"username":"admin"})");
}

TEST_F(Administration, CreateAndUpdateUsers) {
  UpsertUserRequest create;
  create.username = " ivy ";
  create.roleId = "role-operator";
  create.enabled = true;
  create.password = "   ";
  EXPECT_EQ(upsert_user(create).error().message, "新用户必须设置密码");
  create.password = "weakpass";
  EXPECT_EQ(upsert_user(create).error().message, "密码需包含大写、小写、数字、特殊字符中的至少 3 类。");
  create.password = "Ivy-pass1";
  auto ivy = upsert_user(create);
  ASSERT_TRUE(ivy) << ivy.error().message;
  EXPECT_EQ(ivy->username, "ivy");
  EXPECT_EQ(ivy->display_name, "ivy");
  EXPECT_EQ(audit().back().detail_json, R"({"username":" ivy "})");
  EXPECT_FALSE(upsert_user(create));  // the name is taken

  // Another user's password needs no old one; a blank one leaves the hash alone; without a display name the
  // update stores the name as sent.
  auto hash_before = scalar("SELECT password_hash FROM users WHERE id = ?", ivy->id);
  auto update = update_of(ivy->id, " ivy ", "role-viewer");
  update.password = "  ";
  auto updated = upsert_user(update);
  ASSERT_TRUE(updated) << updated.error().message;
  EXPECT_EQ(updated->display_name, " ivy ");
  EXPECT_EQ(updated->role_id, "role-viewer");
  EXPECT_EQ(scalar("SELECT password_hash FROM users WHERE id = ?", ivy->id), hash_before);

  EXPECT_EQ(upsert_user(update_of("user-missing", "x", "role-viewer")).error().message, "用户不存在。");
  EXPECT_EQ(delete_user("user-missing").error().message, "用户不存在");

  // A role id that names no role is stored; that user can never sign in.
  create.username = "orphan";
  create.roleId = "role-nowhere";
  ASSERT_TRUE(upsert_user(create));
  EXPECT_EQ(authenticate_user("orphan", "Ivy-pass1", false).error().message, "用户名或密码错误");

  auto users = list_users_command().value();
  ASSERT_EQ(users.size(), 3u);
  EXPECT_EQ(users[0].username, "admin");
  EXPECT_EQ(users[2].username, "orphan");
}

TEST_F(Administration, EveryCommandNeedsUserManage) {
  act_as(admin_id, "admin", {"device.read"});
  const std::vector<std::function<std::optional<std::string>()>> calls = {
      [] {
        auto r = list_roles_command();
        return r ? std::nullopt : std::optional(r.error().message);
      },
      [] {
        auto r = upsert_role({std::nullopt, "x", std::nullopt, {}});
        return r ? std::nullopt : std::optional(r.error().message);
      },
      [] {
        auto r = delete_role("role-operator");
        return r ? std::nullopt : std::optional(r.error().message);
      },
      [] {
        auto r = list_users_command();
        return r ? std::nullopt : std::optional(r.error().message);
      },
      [] {
        auto r = upsert_user({});
        return r ? std::nullopt : std::optional(r.error().message);
      },
      [] {
        auto r = delete_user("x");
        return r ? std::nullopt : std::optional(r.error().message);
      },
      [] {
        auto r = generate_recovery_codes("x", "y");
        return r ? std::nullopt : std::optional(r.error().message);
      },
      [] {
        auto r = recovery_code_status("x");
        return r ? std::nullopt : std::optional(r.error().message);
      },
  };
  for (const auto& call : calls) EXPECT_EQ(call(), "当前用户缺少权限: user.manage");
  EXPECT_EQ(audit_of("auth.permission_denied").size(), calls.size());
  EXPECT_EQ(role_of(admin_id), "role-admin");
}

}  // namespace
}  // namespace kalvenor::commercial::test
