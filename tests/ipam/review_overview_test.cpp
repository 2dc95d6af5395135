// The overview of the store and the bulk change of review status.
#include <gtest/gtest.h>

#include "ipam/store_fixture.hpp"
#include "platform/kinded_lines.hpp"
#include "support/kinded_lines.hpp"
#include "support/core_errors.hpp"

namespace kalvenor::ipam::test {
namespace {

class ReviewTest : public IpamTest {
 protected:
  ReviewTest() {
    create_store();
    exec(R"sql(
      INSERT INTO vlan_groups (id, name, source_status, review_status, created_at, updated_at)
        VALUES ('g1', 'core', 'local', 'pending', 't0', 't0');
      INSERT INTO vlans (id, vlan_id, name, source_status, review_status, last_seen_at, created_at, updated_at)
        VALUES ('v1', 10, 'users', 'conflict', 'pending', 'seen', 't0', 't0'),
               ('v2', 20, 'voice', 'synced', 'pending', 'seen', 't0', 't0'),
               ('v3', 30, 'mgmt', 'local', 'pending', NULL, 't0', 't0');
      INSERT INTO prefixes (id, prefix_cidr, family, source_status, review_status, created_at, updated_at)
        VALUES ('p1', '10.0.0.0/24', 4, 'scanned', 'approved', 't0', 't0');
      INSERT INTO ip_addresses (id, address_cidr, host_ip, source_status, review_status, created_at, updated_at)
        VALUES ('a1', '10.0.0.1/24', '10.0.0.1', 'synced', 'approved', 't0', 't0'),
               ('a2', '10.0.0.2/24', '10.0.0.2', 'scanned', 'pending', 't0', 't0');
      INSERT INTO ip_ranges (id, start_ip, end_ip, source_status, review_status, created_at, updated_at)
        VALUES ('r1', '10.0.0.10', '10.0.0.20', 'local', 'pending', 't0', 't0');
    )sql");
  }

  Answer review(const json& object_type, const json& ids, const json& status) {
    return call("ipam_update_review_status",
                {{"request", {{"object_type", object_type}, {"ids", ids}, {"review_status", status}}}});
  }
  std::string rows(const std::string& table) {
    return text(
        "SELECT group_concat(id || ':' || review_status || ':' || source_status || ':' || updated_at, ' ') "
        "FROM (SELECT * FROM " +
        table + " ORDER BY id)");
  }
};

TEST_F(ReviewTest, OverviewCountsEveryTableAndShowsTheNewestSyncRun) {
  EXPECT_EQ(ok("ipam_get_overview"), (json{{"vlan_groups", 1},
                                           {"vlans", 3},
                                           {"prefixes", 1},
                                           {"ip_addresses", 2},
                                           {"ip_ranges", 1},
                                           {"pending_reviews", 6},
                                           {"last_sync_status", nullptr},
                                           {"last_sync_at", nullptr}}));
  {
    auto db = store();
    ASSERT_TRUE(db.record_sync_run("netbox", "completed", 1, 0, 0, 0, "ok"));
    advance(1500);
    ASSERT_TRUE(db.record_sync_run("phpipam", "failed", 0, 0, 0, 1, "timeout"));
  }
  auto overview = ok("ipam_get_overview");
  EXPECT_EQ(overview["last_sync_status"], "failed");
  EXPECT_EQ(overview["last_sync_at"], "2026-03-01T08:15:31.623456+00:00");
}

TEST_F(ReviewTest, AnEmptyStoreAnswersZerosAndNoSync) {
  exec(
      "DELETE FROM vlan_groups; DELETE FROM vlans; DELETE FROM prefixes; DELETE FROM ip_addresses; "
      "DELETE FROM ip_ranges;");
  auto overview = ok("ipam_get_overview");
  for (const char* key : {"vlan_groups", "vlans", "prefixes", "ip_addresses", "ip_ranges", "pending_reviews"}) {
    EXPECT_EQ(overview[key], 0) << key;
  }
  EXPECT_EQ(overview["last_sync_at"], nullptr);
}

TEST_F(ReviewTest, ApprovalChangesOnlyReviewStatusAndTimeAndCountsEveryId) {
  advance(1000);
  auto answer = review("vlans", {"v1", "v2", "v2", "missing"}, "approved");
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(*answer, (json{{"updated", 3}}));
  const std::string now = "2026-03-01T08:15:31.123456+00:00";
  EXPECT_EQ(rows("vlans"), "v1:approved:conflict:" + now + " v2:approved:synced:" + now + " v3:pending:local:t0");
  EXPECT_EQ(text("SELECT last_seen_at FROM vlans WHERE id = 'v1'"), "seen");
  auto audits = audit_of("ipam.review_status_updated");
  ASSERT_EQ(audits.size(), 1u);
  EXPECT_EQ(audits[0].actor, "alice");
  EXPECT_EQ(audits[0].target, "ipam");
  EXPECT_EQ(audits[0].detail, (json{{"object_type", "vlans"}, {"review_status", "approved"}, {"count", 3}}));

  // Back to pending; a row that already holds the status is still written and counted.
  EXPECT_EQ(*review("ip_addresses", {"a1", "a2"}, "pending"), (json{{"updated", 2}}));
  EXPECT_EQ(rows("ip_addresses"), "a1:pending:synced:" + now + " a2:pending:scanned:" + now);
  EXPECT_EQ(*review("prefixes", {"p1"}, "pending"), (json{{"updated", 1}}));
  EXPECT_EQ(*review("vlan_groups", {"g1"}, "approved"), (json{{"updated", 1}}));
  EXPECT_EQ(ok("ipam_get_overview")["pending_reviews"], 5);
}

TEST_F(ReviewTest, RefusalsNameTheStatusBeforeTheTypeAndChangeNothing) {
  struct Case {
    json object_type, ids, status;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      // Nothing to change: answered at once, whatever type and status say.
      {"ip_ranges", json::array(), "Approved", R"({"updated":0})"},
      {"vlans", {"v1"}, "Approved", "review_status only supports pending or approved"},
      {"bogus", {"v1"}, "rejected", "review_status only supports pending or approved"},
      {"ip_ranges", {"r1"}, "approved", "unsupported IPAM object_type: ip_ranges"},
      {"VLANS", {"v1"}, "approved", "unsupported IPAM object_type: VLANS"},
      {"vlans; DROP TABLE vlans", {"v1"}, "approved", "unsupported IPAM object_type: vlans; DROP TABLE vlans"},
  };
  for (const auto& c : cases) {
    auto answer = review(c.object_type, c.ids, c.status);
    EXPECT_EQ(answer ? answer->dump() : answer.error().message, c.outcome) << c.object_type << " " << c.status;
  }
  EXPECT_EQ(rows("vlans"), "v1:pending:conflict:t0 v2:pending:synced:t0 v3:pending:local:t0");
  EXPECT_EQ(rows("ip_ranges"), "r1:pending:local:t0");
  // Nothing changed, so nothing is audited.
  EXPECT_TRUE(audit_of("ipam.review_status_updated").empty());
}

TEST_F(ReviewTest, AFailingUpdateRollsBackTheWholeRequestWithoutAudit) {
  exec(
      "CREATE TRIGGER refuse_v3 BEFORE UPDATE ON vlans WHEN NEW.id = 'v3' BEGIN SELECT RAISE(ABORT, 'v3 is locked'); "
      "END");
  auto answer = review("vlans", {"v1", "v2", "v3"}, "approved");
  ASSERT_FALSE(answer);
  // The store's refusal by its kind, never by SQLite's (or the trigger's) words.
  EXPECT_EQ(
      kinded_line(answer.error()),
      ::kalvenor::test::kinded("数据不满足数据库的约束", "database.failedBare",
                               {{"reason", ::kalvenor::test::kinded("数据不满足数据库的约束", "sqlite.constraint")}}));
  EXPECT_EQ(rows("vlans"), "v1:pending:conflict:t0 v2:pending:synced:t0 v3:pending:local:t0");
  EXPECT_TRUE(audit_of("ipam.review_status_updated").empty());
  // The connection is usable afterwards: no transaction was left open.
  EXPECT_EQ(*review("vlans", {"v1"}, "approved"), (json{{"updated", 1}}));
}

TEST_F(ReviewTest, TheRequestIsReadByKeyOrByPosition) {
  struct Case {
    json request;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {json::array({"vlans", {"v1"}, "approved"}), R"({"updated":1})"},
      {json{{"object_type", "vlans"}, {"ids", {"v2"}}, {"review_status", "approved"}, {"extra", true}},
       R"({"updated":1})"},
      {json::array({"vlans", {"v1"}}),
       ::kalvenor::test::unreadable_argument("request", "ipam_update_review_status").message},
      {json::array({"vlans", {"v1"}, "approved", 1}),
       ::kalvenor::test::unreadable_argument("request", "ipam_update_review_status").message},
      {json::object(), ::kalvenor::test::missing_member("request", "ipam_update_review_status", "object_type").message},
      {json{{"review_status", "approved"}, {"object_type", "vlans"}},
       ::kalvenor::test::missing_member("request", "ipam_update_review_status", "ids").message},
      {json{{"ids", {"v1"}}},
       ::kalvenor::test::missing_member("request", "ipam_update_review_status", "object_type").message},
      {json{{"object_type", "vlans"}, {"ids", {"v1", 7}}, {"review_status", "approved"}},
       ::kalvenor::test::wrong_member("request", "ipam_update_review_status", "ids[1]", "字符串", "数字").message},
      {json{{"object_type", "vlans"}, {"ids", "v1"}, {"review_status", "approved"}},
       ::kalvenor::test::wrong_member("request", "ipam_update_review_status", "ids", "列表", "字符串").message},
  };
  for (const auto& c : cases) {
    auto answer = call("ipam_update_review_status", {{"request", c.request}});
    EXPECT_EQ(answer ? answer->dump() : answer.error().message, c.outcome) << c.request;
  }
}

}  // namespace
}  // namespace kalvenor::ipam::test
