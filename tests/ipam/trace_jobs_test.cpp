// Terminal-trace job records through the dispatcher: creation with its address check, updates that keep what
// they do not carry, the freeze of a finished job, the clamped newest-first list and the delete.
#include <gtest/gtest.h>

#include "ipam/store_fixture.hpp"
#include "support/core_errors.hpp"

namespace kalvenor::ipam::test {
namespace {

class TraceJobTest : public IpamTest {
 protected:
  json create(const std::string& address) {
    return ok("ipam_create_terminal_trace_job", {{"request", {{"query_ip", address}}}});
  }
  json update(const json& request) { return ok("ipam_update_terminal_trace_job", {{"request", request}}); }
};

TEST_F(TraceJobTest, AJobIsCreatedQueuedForATrimmedDottedAddress) {
  auto job = create(" \t10.1.2.3 \n");
  EXPECT_EQ(job, (json{{"id", job["id"]},
                       {"query_ip", "10.1.2.3"},
                       {"status", "queued"},
                       {"progress_current", 0},
                       {"progress_total", 0},
                       {"progress_message", "已创建终端溯源任务"},
                       {"result_json", nullptr},
                       {"error_message", nullptr},
                       {"created_at", kNow},
                       {"updated_at", kNow},
                       {"finished_at", nullptr}}));
  EXPECT_EQ(job["id"].get<std::string>().size(), 36u);
  auto audits = audit_of("ipam.terminal_trace_created");
  ASSERT_EQ(audits.size(), 1u);
  EXPECT_EQ(audits[0].detail, (json{{"id", job["id"]}, {"query_ip", "10.1.2.3"}}));

  // Refused addresses are checked before the store is even opened: no ipam.db appears.
  std::filesystem::remove(file());
  for (const char* bad : {"10.1.2.256", "10.1.2", "010.1.2.3", "::1", "2001:db8::1", "10.1.2.3/32", "", " "}) {
    EXPECT_EQ(error("ipam_create_terminal_trace_job", {{"request", {{"query_ip", bad}}}}), "请输入有效的 IPv4 地址")
        << bad;
  }
  EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(TraceJobTest, UpdatesKeepWhatTheyDoNotCarryUntilTheJobIsFinished) {
  const std::string id = create("10.0.0.1")["id"];
  advance(10);
  auto progressed = update({{"id", id}, {"progress_current", 3}});
  EXPECT_EQ(progressed["progress_current"], 3);
  EXPECT_EQ(progressed["status"], "queued");
  EXPECT_EQ(progressed["progress_message"], "已创建终端溯源任务");
  EXPECT_EQ(progressed["updated_at"], "2026-03-01T08:15:30.133456+00:00");
  EXPECT_EQ(progressed["created_at"], kNow);

  const json result = {{"hops", json::array({{{"device", "sw1"}, {"port", "Gi0/1"}}})}, {"found", true}};
  auto running = update({{"id", id},
                         {"status", "running"},
                         {"progress_total", 9},
                         {"progress_message", "step"},
                         {"result_json", result},
                         {"error_message", "partial"}});
  EXPECT_EQ(running["result_json"], result);
  EXPECT_EQ(text("SELECT result_json FROM terminal_trace_jobs"), result.dump());

  // Absent and null both keep the stored value.
  auto kept = update({{"id", id}, {"status", nullptr}, {"result_json", nullptr}, {"error_message", nullptr}});
  EXPECT_EQ(kept["status"], "running");
  EXPECT_EQ(kept["result_json"], result);
  EXPECT_EQ(kept["error_message"], "partial");
  EXPECT_EQ(kept["progress_total"], 9);

  advance(5);
  auto finished = update({{"id", id}, {"status", "cancelled"}, {"finished", true}});
  EXPECT_EQ(finished["finished_at"], "2026-03-01T08:15:30.138456+00:00");
  EXPECT_EQ(finished["finished_at"], finished["updated_at"]);

  // Frozen: later updates answer the stored record unchanged and are no error.
  advance(5);
  EXPECT_EQ(update({{"id", id}, {"status", "found"}, {"progress_current", 99}, {"finished", true}}), finished);
  EXPECT_EQ(update({{"id", id}, {"result_json", "other"}}), finished);

  // Each update that changed the job is audited with the job as it left it; one that met a finished job is not.
  EXPECT_EQ(audit_of("ipam.terminal_trace_created").size(), 1u);
  std::vector<json> updates;
  for (const auto& entry : audit_of("ipam.terminal_trace_updated")) updates.push_back(entry.detail);
  const auto progress = [&](const char* status, int current, int total, bool done) {
    return json{
        {"finished", done}, {"id", id}, {"progress_current", current}, {"progress_total", total}, {"status", status}};
  };
  EXPECT_EQ(updates, (std::vector<json>{progress("queued", 3, 0, false), progress("running", 3, 9, false),
                                        progress("running", 3, 9, false), progress("cancelled", 3, 9, true)}));
}

TEST_F(TraceJobTest, IdsAreRequiredAndUnknownJobsAreNotUpdated) {
  create("10.0.0.1");
  struct Case {
    std::string command;
    json args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"ipam_update_terminal_trace_job", {{"request", {{"id", " \t"}}}}, "id is required"},
      {"ipam_update_terminal_trace_job", {{"request", {{"id", ""}, {"status", "x"}}}}, "id is required"},
      {"ipam_update_terminal_trace_job", {{"request", {{"id", "nope"}}}}, "终端溯源任务 nope 不存在"},
      {"ipam_delete_terminal_trace_job", {{"id", "  "}}, "id is required"},
      {"ipam_delete_terminal_trace_job", {{"id", "nope"}}, "终端溯源任务 nope 不存在"},
  };
  for (const auto& c : cases) EXPECT_EQ(error(c.command, c.args), c.error) << c.args;
  EXPECT_EQ(text("SELECT status FROM terminal_trace_jobs"), "queued");
  EXPECT_TRUE(audit_of("ipam.terminal_trace_deleted").empty());

  // The id is used as sent: with blanks around it, it names no job.
  const std::string id = text("SELECT id FROM terminal_trace_jobs");
  EXPECT_EQ(error("ipam_update_terminal_trace_job", {{"request", {{"id", " " + id}}}}),
            "终端溯源任务  " + id + " 不存在");
  EXPECT_EQ(error("ipam_delete_terminal_trace_job", {{"id", " " + id}}), "终端溯源任务  " + id + " 不存在");
  EXPECT_EQ(text("SELECT COUNT(*) FROM terminal_trace_jobs"), "1");
  EXPECT_EQ(ok("ipam_delete_terminal_trace_job", {{"id", id}}), nullptr);
  EXPECT_EQ(text("SELECT COUNT(*) FROM terminal_trace_jobs"), "0");
  auto audits = audit_of("ipam.terminal_trace_deleted");
  ASSERT_EQ(audits.size(), 1u);
  EXPECT_EQ(audits[0].detail, (json{{"id", id}}));
}

TEST_F(TraceJobTest, TheListIsNewestFirstAndItsLimitIsClamped) {
  std::vector<std::string> ids;
  for (int i = 0; i < 105; ++i) {
    ids.push_back(create("10.0.0." + std::to_string(i))["id"]);
    advance(1);
  }
  struct Case {
    json limit;
    std::size_t rows;
  };
  const std::vector<Case> cases = {{nullptr, 20}, {0, 1}, {-5, 1}, {1, 1}, {2, 2}, {50, 50}, {100, 100}, {1000, 100}};
  for (const auto& c : cases) {
    json args = c.limit.is_null() ? json::object() : json{{"limit", c.limit}};
    auto jobs = ok("ipam_list_terminal_trace_jobs", args);
    ASSERT_EQ(jobs.size(), c.rows) << c.limit;
    EXPECT_EQ(jobs[0]["id"], ids.back()) << c.limit;
    EXPECT_EQ(jobs.back()["id"], ids[ids.size() - c.rows]) << c.limit;
  }
  EXPECT_EQ(ok("ipam_list_terminal_trace_jobs", {{"limit", nullptr}}).size(), 20u);
  EXPECT_EQ(error("ipam_list_terminal_trace_jobs", {{"limit", 2.5}}),
            ::kalvenor::test::unreadable_argument("limit", "ipam_list_terminal_trace_jobs").message);
}

TEST_F(TraceJobTest, AStoredResultThatIsNotJsonReadsAsNull) {
  const std::string id = create("10.0.0.1")["id"];
  exec("UPDATE terminal_trace_jobs SET result_json = '{broken'");
  EXPECT_EQ(ok("ipam_list_terminal_trace_jobs")[0]["result_json"], nullptr);
  exec("UPDATE terminal_trace_jobs SET result_json = '" + std::string(200, '[') + std::string(200, ']') + "'");
  EXPECT_EQ(update({{"id", id}, {"progress_current", 1}})["result_json"], nullptr);
}

}  // namespace
}  // namespace kalvenor::ipam::test
