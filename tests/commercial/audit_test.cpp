#include <gtest/gtest.h>

#include <functional>

#include "commercial/commercial.hpp"
#include "commercial/internal.hpp"
#include "commercial/store_fixture.hpp"
#include "platform/error_kinds.hpp"
#include "platform/files.hpp"
#include "platform/time.hpp"

namespace kalvenor::commercial::test {
namespace {

TEST(AuditRedaction, SecretLookingKeysAtAnyDepth) {
  struct Case {
    json detail;
    json stored;
  };
  const Case cases[] = {
      {{{"Password", "p"}, {"note", "n"}}, {{"Password", "***"}, {"note", "n"}}},
      {{{"snmpCommunity", {{"v2", "public"}}}}, {{"snmpCommunity", "***"}}},
      {{{"hosts", {{{"host", "a"}, {"sshPrivateKey", "k"}}, {{"host", "b"}, {"API_KEY", 1}}}}},
       {{"hosts", {{{"host", "a"}, {"sshPrivateKey", "***"}}, {{"host", "b"}, {"API_KEY", "***"}}}}}},
      {{{"api-key", "x"}, {"apiKey", "y"}, {"private_key", "z"}},
       {{"api-key", "***"}, {"apiKey", "***"}, {"private_key", "***"}}},
      {{{"authToken", nullptr}, {"clientSecret", {1, 2}}}, {{"authToken", "***"}, {"clientSecret", "***"}}},
      {{{"Passphrase", "x"}, {"credentialRef", "vault:1"}, {"enablePassword", "e"}},
       {{"Passphrase", "***"}, {"credentialRef", "***"}, {"enablePassword", "***"}}},
      // A secret under an innocuous key, or a bare value, cannot be recognised.
      {{{"value", "hunter2"}}, {{"value", "hunter2"}}},
      {json("password"), json("password")},
      {json::array({{{"token", "t"}}, 3}), json::array({{{"token", "***"}}, 3})},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_audit_detail(c.detail), c.stored) << c.detail.dump();
}

using AuditTrail = StoreTest;

TEST_F(AuditTrail, ActorRuleAndStoredForm) {
  ASSERT_TRUE(record_audit("system", "ssh.execute", "device", {{"name", "r1"}, {"device_id", "d1"}}));
  act_as("user-1", "judy", {});
  ASSERT_TRUE(record_audit("system", "ssh.execute", "device", json::object()));
  ASSERT_TRUE(record_audit("System", "x.y", "t", json::object()));
  ASSERT_TRUE(record_audit("", "x.y", "t", json::object()));
  ASSERT_TRUE(record_audit("mallory", "x.y", "t", {{"text", "quote \" back\\slash \n 中文"}}));
  auto entries = audit();
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(entries[0].actor, "system");
  EXPECT_EQ(entries[0].detail_json, R"({"device_id":"d1","name":"r1"})");  // keys in byte order, no spaces
  EXPECT_EQ(entries[1].actor, "judy");
  EXPECT_EQ(entries[2].actor, "System");
  EXPECT_EQ(entries[3].actor, "");
  EXPECT_EQ(entries[4].actor, "mallory");
  EXPECT_EQ(entries[4].detail_json, "{\"text\":\"quote \\\" back\\\\slash \\n 中文\"}");
}

TEST_F(AuditTrail, ListingFiltersWithLike) {
  for (const char* action :
       {"auth.login_succeeded", "auth.login_failed", "user.upserted", "role.deleted", "x.loginXfoo"}) {
    ASSERT_TRUE(record_audit("system", action, "t", json::object()));
  }
  EXPECT_EQ(list_audit_logs(std::nullopt).error().message, "请先登录后再操作。");
  act_as("user-1", "kim", {"audit.read"});

  auto actions = [](const std::optional<std::string>& filter) {
    std::vector<std::string> out;
    auto records = list_audit_logs(filter).value();
    for (const auto& r : records) out.push_back(r.action);
    return out;
  };
  auto all = list_audit_logs(std::nullopt).value();
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all[0].action, "x.loginXfoo");  // newest first
  EXPECT_GT(all[0].id, all[1].id);
  EXPECT_EQ(actions("AUTH"), (std::vector<std::string>{"auth.login_failed", "auth.login_succeeded"}));
  EXPECT_EQ(actions("login_"), (std::vector<std::string>{"x.loginXfoo", "auth.login_failed", "auth.login_succeeded"}));
  EXPECT_EQ(actions("nothing"), std::vector<std::string>{});
  EXPECT_EQ(actions(""), actions(std::nullopt));

  act_as("user-1", "kim", {"device.read"});
  EXPECT_EQ(list_audit_logs(std::nullopt).error().message, "当前用户缺少权限: audit.read");
  EXPECT_EQ(audit().back().action, "auth.permission_denied");
}

TEST_F(AuditTrail, CsvExportQuotesAndNeutralisesFormulas) {
  act_as("user-1", "lee", {"audit.read"});
  // Written where the operator picked, outside the data directory.
  const kalvenor::test::TempDir outside;
  PickedPaths picked;
  picked.allow_directory(outside.path());
  const auto export_audit_csv = [&](const std::string& path) { return commercial::export_audit_csv(path, &picked); };
  auto path = (outside.path() / "audit.csv").string();

  // An empty trail still gives the header line.
  auto empty = export_audit_csv(path);
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_EQ(files::read_file(path).value(), "id,actor,action,target,detail_json,created_at\n");

  ASSERT_TRUE(record_audit("=HYPERLINK(\"x\")", "device.created", "devices", {{"name", "a, \"b\"\nc"}}));
  ASSERT_TRUE(record_audit("@admin", "+cmd", "-target", json::object()));
  ASSERT_TRUE(record_audit("\tactor", "\raction", "plain", json("=1+1")));
  auto result = export_audit_csv(path);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_TRUE(result->ok);
  EXPECT_EQ(result->path, path);
  EXPECT_EQ(result->sections, std::vector<std::string>{"audit"});
  EXPECT_EQ(result->message, "审计日志已导出");

  auto text = files::read_file(path).value();
  auto listed = list_audit_logs(std::nullopt).value();  // now also holds this export's own entry
  ASSERT_EQ(listed.size(), 5u);
  auto numbers = [&](std::size_t i, const std::string& middle) {
    return std::to_string(listed[i].id) + "," + middle + "," + std::to_string(listed[i].created_at) + "\n";
  };
  // Newest first; the first export's entry is in this file, this export's is not.
  std::string expected = "id,actor,action,target,detail_json,created_at\n";
  expected += numbers(1, "\"'\tactor\",\"'\raction\",\"plain\",\"\"\"=1+1\"\"\"");
  expected += numbers(2, "\"'@admin\",\"'+cmd\",\"'-target\",\"{}\"");
  expected += numbers(3, R"csv("'=HYPERLINK(""x"")","device.created","devices","{""name"":""a, \""b\""\nc""}")csv");
  expected += numbers(4, R"("lee","audit.exported","audit_logs",)" + csv_escape(json({{"path", path}}).dump()));
  EXPECT_EQ(text, expected);
  auto exported = audit_of("audit.exported");
  ASSERT_EQ(exported.size(), 2u);
  EXPECT_EQ(exported.back().actor, "lee");
  EXPECT_EQ(exported.back().detail_json, json({{"path", path}}).dump());

  // A directory that does not exist: said as such, nothing recorded.
  const auto nowhere = outside.path() / "no-such-dir" / "a.csv";
  auto missing = export_audit_csv(nowhere.string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), make_error(error_kind("file.notFound"), {{"path", nowhere.string()}}));
  EXPECT_EQ(audit_of("audit.exported").size(), 2u);
}

// What the page records is bounded in rate per user: one user spending a burst of large entries is refused with
// the wait, earns it back with time, and never slows another user. Both ways the page records go through it.
TEST_F(AuditTrail, EachUserRecordsAtARateOfItsOwn) {
  timeutil::ScopedClockOverride clock(timeutil::TimePoint(std::chrono::seconds(1'900'000'000)));
  // A one-click task's summary with long texts: close to the largest entry that route takes.
  const json detail = {{"task_id", std::string(1000, 'a')},
                       {"task_type", std::string(1000, 'b')},
                       {"success", std::string(1000, 'c')},
                       {"failed", std::string(900, 'd')}};
  const auto record = [&](PageAuditRoute route) {
    const std::string action = route == PageAuditRoute::Recorded ? "device.one_click_task_completed" : "device.updated";
    return admit_page_audit(route, action, "devices", detail);
  };
  const auto burst = [&](PageAuditRoute route) {
    int admitted = 0;
    Result<void> last;
    for (int i = 0; i < 100'000 && (last = record(route)); ++i) ++admitted;
    return std::pair(admitted, last);
  };
  const double cost = static_cast<double>(detail.dump().size() + 256);
  act_as("user-v", "viewer", {"device.read"});
  auto [admitted, refusal] = burst(PageAuditRoute::Recorded);
  EXPECT_NEAR(admitted, 8.0 * 1024 * 1024 / cost, 1.0);
  ASSERT_FALSE(refusal);
  EXPECT_EQ(refusal.error().kind, "auditTooFrequent");
  EXPECT_EQ(refusal.error().message, "审计记录过于频繁，请在 1 秒后重试。");
  // The other way of recording draws on the same budget.
  EXPECT_FALSE(record(PageAuditRoute::DeviceChange));

  // Another user is not slowed at all.
  act_as("user-a", "admin", all_permissions());
  EXPECT_NEAR(burst(PageAuditRoute::DeviceChange).first, admitted, 1.0);

  // A minute later the viewer has earned a minute's worth back, and no more.
  clock.advance(std::chrono::minutes(1));
  act_as("user-v", "viewer", {"device.read"});
  EXPECT_NEAR(burst(PageAuditRoute::Recorded).first, 60 * 16.0 * 1024 / cost, 1.0);
  // A clock set back earns nothing.
  clock.advance(-std::chrono::hours(1));
  EXPECT_FALSE(record(PageAuditRoute::Recorded));
}

// The entries a caller's calls add beside the page's own (a refusal for want of a permission, a sign-out, which is
// open signed out) draw on the same budget: asked for in a loop past it, the call still answers as before and the
// trail stays as it was; a second's worth comes back after a second; another user is recorded all the same.
TEST_F(AuditTrail, RefusalsAndSignOutsInALoopStayWithinTheBudget) {
  struct Case {
    const char* label;
    const char* action;
    std::function<void()> enter;  // as whom the calls are made
    std::string budget;           // whose budget they draw on
    std::function<void()> call;   // one call, checked for its answer
  };
  const Case cases[] = {
      {"a viewer refused a permission", "auth.permission_denied", [&] { act_as("user-v", "viewer", {"device.read"}); },
       "user-v",
       [] {
         auto refused = require_permission("settings.manage");
         ASSERT_FALSE(refused);
         EXPECT_EQ(refused.error().kind, "missingPermission");
       }},
      {"a stranger signing nobody out", "auth.logout", [&] { clear_current_session(); }, "",
       [] {
         logout();
         EXPECT_FALSE(current_session());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    reset_page_audit_rates();
    timeutil::ScopedClockOverride clock(timeutil::TimePoint(std::chrono::seconds(1'900'000'000)));
    c.enter();
    // Spent out, to less than the smallest entry.
    for (const std::size_t chunk : {std::size_t{1} << 20, std::size_t{1} << 10, std::size_t{0}}) {
      while (detail::spend_audit_budget(c.budget, chunk)) {
      }
    }
    const auto before = audit_of(c.action).size();
    for (int i = 0; i < 200; ++i) c.call();
    EXPECT_EQ(audit_of(c.action).size(), before);

    // A second later: a second's worth (16 KiB over entries of a few hundred bytes), not the 200 asked for.
    clock.advance(std::chrono::seconds(1));
    for (int i = 0; i < 200; ++i) c.call();
    const auto recorded = audit_of(c.action).size() - before;
    EXPECT_GE(recorded, 40u);
    EXPECT_LE(recorded, 64u);

    // Another signed-in user's refusal is still recorded.
    act_as("user-o", "operator", {"device.read"});
    ASSERT_FALSE(require_permission("settings.manage"));
    EXPECT_EQ(audit().back().actor, "operator");
    EXPECT_EQ(audit().back().action, "auth.permission_denied");
  }
}

TEST(CsvEscape, Cells) {
  struct Case {
    const char* field;
    const char* cell;
  };
  const Case cases[] = {
      {"", "\"\""},
      {"plain", "\"plain\""},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"line\nbreak", "\"line\nbreak\""},
      {"=SUM(A1)", "\"'=SUM(A1)\""},
      {"+1", "\"'+1\""},
      {"-1", "\"'-1\""},
      {"@x", "\"'@x\""},
      {"\tx", "\"'\tx\""},
      {"\rx", "\"'\rx\""},
      {"a=b", "\"a=b\""},
  };
  for (const auto& c : cases) EXPECT_EQ(csv_escape(c.field), c.cell) << c.field;
}

}  // namespace
}  // namespace kalvenor::commercial::test
