#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <future>
#include <set>

#include "commercial/commercial.hpp"
#include "commercial/store_fixture.hpp"

namespace kalvenor::commercial::test {
namespace {

constexpr const char* kBadRecovery = "用户名或恢复码错误。";

class RecoveryCodes : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    admin_id = add_user("admin", "role-admin");
    act_as(admin_id, "admin", all_permissions());
  }
  std::int64_t unused(const std::string& user_id) { return recovery_code_status(user_id).value().unusedCount; }
  std::string admin_id;
};

std::string lower_with_spaces(std::string code) {
  std::ranges::replace(code, '-', ' ');
  for (char& c : code) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return code;
}

TEST_F(RecoveryCodes, GenerateRedeemOnceAndReplace) {
  auto wrong = generate_recovery_codes(admin_id, "Not-the-pass1");
  EXPECT_EQ(wrong.error().message, "当前密码不正确。");
  EXPECT_EQ(unused(admin_id), 0);

  auto codes = generate_recovery_codes(admin_id, kPassword);
  ASSERT_TRUE(codes) << codes.error().message;
  ASSERT_EQ(codes->size(), 10u);
  EXPECT_EQ(std::set<std::string>(codes->begin(), codes->end()).size(), 10u);
  EXPECT_EQ(unused(admin_id), 10);
  auto generated = audit_of("user.recovery_codes_generated");
  ASSERT_EQ(generated.size(), 1u);
  EXPECT_EQ(generated[0].actor, "admin");
  EXPECT_EQ(generated[0].detail_json, json({{"user_id", admin_id}}).dump());

  // Works with nobody signed in, typed in lower case with spaces for hyphens.
  clear_current_session();
  RecoveryPasswordResetRequest reset{" admin ", lower_with_spaces(codes->at(3)), "Fresh-pass9"};
  ASSERT_TRUE(reset_password_with_recovery_code(reset));
  EXPECT_FALSE(current_session());  // no session is created
  EXPECT_TRUE(authenticate_user("admin", "Fresh-pass9", true));
  EXPECT_EQ(audit_of("user.password_recovered").back().detail_json, R"({"username":"admin"})");
  EXPECT_EQ(unused(admin_id), 9);

  // The same code never works twice; the others still do.
  reset.newPassword = "Other-pass9";
  EXPECT_EQ(reset_password_with_recovery_code(reset).error().message, kBadRecovery);

  // A new generation (confirmed with the new password) retires every earlier code.
  ASSERT_TRUE(generate_recovery_codes(admin_id, "Fresh-pass9"));
  EXPECT_EQ(unused(admin_id), 10);
  reset.recoveryCode = codes->at(4);
  EXPECT_EQ(reset_password_with_recovery_code(reset).error().message, kBadRecovery);
}

TEST_F(RecoveryCodes, ConcurrentRedemptionOfOneCodeSucceedsOnce) {
  auto codes = generate_recovery_codes(admin_id, kPassword).value();
  clear_current_session();
  const std::string passwords[2] = {"First-pass1", "Second-pass2"};
  std::promise<void> go;
  auto start = go.get_future().share();
  std::vector<std::future<Result<void>>> racers;
  for (const auto& password : passwords) {
    racers.push_back(std::async(std::launch::async, [&, password] {
      start.wait();
      return reset_password_with_recovery_code({"admin", codes[0], password});
    }));
  }
  go.set_value();
  std::vector<Result<void>> results;
  for (auto& r : racers) results.push_back(r.get());

  int won = static_cast<int>(std::ranges::count_if(results, [](const auto& r) { return r.has_value(); }));
  ASSERT_EQ(won, 1);
  const auto& loser = results[0] ? results[1] : results[0];
  EXPECT_EQ(loser.error().message, kBadRecovery);
  const auto& winner_password = results[0] ? passwords[0] : passwords[1];
  const auto& loser_password = results[0] ? passwords[1] : passwords[0];
  auto stored = scalar("SELECT password_hash FROM users WHERE id = ?", admin_id);
  EXPECT_TRUE(verify_password(winner_password, stored).value());
  EXPECT_FALSE(verify_password(loser_password, stored).value());
  act_as(admin_id, "admin", all_permissions());
  EXPECT_EQ(unused(admin_id), 9);
  EXPECT_EQ(audit_of("user.password_recovered").size(), 1u);
}

TEST_F(RecoveryCodes, AFailedGenerationOrResetChangesNothing) {
  auto first = generate_recovery_codes(admin_id, kPassword).value();
  {
    // The sixth new code of a generation cannot be stored.
    auto db = raw();
    ASSERT_TRUE(db.exec_script(
        "CREATE TRIGGER sixth_code_fails BEFORE INSERT ON recovery_codes "
        "WHEN (SELECT COUNT(*) FROM recovery_codes WHERE created_at = NEW.created_at AND used_at IS NULL) >= 5 "
        "BEGIN SELECT RAISE(ABORT, 'disk full'); END;"));
  }
  auto failed = generate_recovery_codes(admin_id, kPassword);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message.find("数据不满足数据库的约束"), std::string::npos);
  EXPECT_EQ(unused(admin_id), 10);  // the earlier codes are still the valid ones

  {
    // The password cannot be written: the code stays unused and the password unchanged.
    auto db = raw();
    ASSERT_TRUE(
        db.exec_script("CREATE TRIGGER password_write_fails BEFORE UPDATE OF password_hash ON users "
                       "BEGIN SELECT RAISE(ABORT, 'disk full'); END;"));
  }
  clear_current_session();
  ASSERT_FALSE(reset_password_with_recovery_code({"admin", first[0], "Fresh-pass9"}));
  act_as(admin_id, "admin", all_permissions());
  EXPECT_EQ(unused(admin_id), 10);
  EXPECT_TRUE(verify_password(kPassword, scalar("SELECT password_hash FROM users WHERE id = ?", admin_id)).value());
}

TEST_F(RecoveryCodes, OnlyEnabledUserManagersHoldCodes) {
  auto viewer = add_user("viewer", "role-viewer");
  auto disabled = add_user("off", "role-admin", false);
  EXPECT_EQ(generate_recovery_codes(viewer, kPassword).error().message, "只能为启用的管理员账号生成恢复码。");
  EXPECT_EQ(generate_recovery_codes(disabled, kPassword).error().message, "只能为启用的管理员账号生成恢复码。");
  EXPECT_EQ(generate_recovery_codes("user-missing", kPassword).error().message, "用户不存在。");
  EXPECT_EQ(recovery_code_status("user-missing").value().unusedCount, 0);

  // A manager whose role later loses user.manage can no longer redeem the codes still unused.
  auto second = add_user("second", "role-admin");
  auto codes = generate_recovery_codes(second, kPassword).value();
  {
    auto db = raw();
    ASSERT_TRUE(db.execute("UPDATE users SET role_id = 'role-operator' WHERE id = ?", second));
  }

  struct Case {
    const char* username;
    std::string code;
    const char* new_password;
    const char* error;
  };
  const Case cases[] = {
      {"nobody", "", "Weak", "密码至少 8 位，并需包含大写、小写、数字、特殊字符中的至少 3 类。"},  // rule first
      {"nobody", codes[0], "Good-pass1", kBadRecovery},
      {"second", codes[0], "Good-pass1", kBadRecovery},  // no longer a user manager
      {"off", " ", "Good-pass1", kBadRecovery},          // blank code: the user check comes first
      {"admin", " - ", "Good-pass1", "请输入恢复码。"},  // an enabled manager with a blank code
      {"admin", codes[0], "Good-pass1", kBadRecovery},   // another user's code
  };
  for (const auto& c : cases) {
    auto result = reset_password_with_recovery_code({c.username, c.code, c.new_password});
    ASSERT_FALSE(result) << c.username;
    EXPECT_EQ(result.error().message, c.error) << c.username;
  }
  EXPECT_EQ(unused(second), 10);
}

TEST_F(RecoveryCodes, GenerationNeedsTheCallersOwnEnabledAccount) {
  auto other = add_user("other", "role-admin");
  // The signed-in manager confirms with their own password, whoever the target is.
  {
    auto db = raw();
    ASSERT_TRUE(db.execute("UPDATE users SET enabled = 0 WHERE id = ?", admin_id));
  }
  EXPECT_EQ(generate_recovery_codes(other, kPassword).error().message, "当前管理员账号不存在或已禁用。");
  EXPECT_EQ(unused(other), 0);
}

}  // namespace
}  // namespace kalvenor::commercial::test
