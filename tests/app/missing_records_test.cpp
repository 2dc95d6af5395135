// Every command that changes or removes one stored record by its id, across the stores, given an id that is not
// stored: it answers a not-found failure of its own kind, changes nothing and writes no audit entry.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/json.hpp"
#include "support/knowledge_writes.hpp"
#include "support/signed_in_stores.hpp"

namespace kalvenor {
namespace {

class MissingRecords : public test::SignedInStores {
 protected:
  json ok(const std::string& name, const json& args) {
    auto answer = dispatcher.call(name, args);
    EXPECT_TRUE(answer) << name << ": " << answer.error().message;
    return answer ? *answer : json();
  }
};

TEST_F(MissingRecords, ChangingOrRemovingARecordThatIsNotStoredIsNotFound) {
  // One record of each store, so that each store exists and holds something that must stay.
  ok("memory_upsert_fact", {{"factKey", "kept"}, {"factValue", "v"}, {"source", "t"}, {"confidence", 1.0}});
  ok("ipam_upsert_prefix", {{"input", {{"id", "kept"}, {"prefix_cidr", "10.0.0.0/24"}}}});
  ASSERT_TRUE(test::put_knowledge_document(1));
  const auto stored = [&] {
    return json{ok("memory_get_all_facts", json::object()),    ok("ipam_list_prefixes", json::object()),
                ok("get_knowledge_documents", json::object()), ok("commercial_list_roles", json::object()),
                ok("commercial_list_users", json::object()),   ok("commercial_list_audit_logs", json::object())};
  };
  const json before = stored();

  struct Case {
    std::string command;
    json args;
    std::string kind;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"memory_delete_fact", {{"factKey", "ghost"}}, "factMissing", "事实 ghost 不存在"},
      {"workbench_delete_graph_thread", {{"threadId", "ghost"}}, "graphThreadMissing", "图线程 ghost 不存在"},
      {"agent_update_run", {{"runId", "ghost"}, {"status", "running"}}, "runMissing", "运行 ghost 不存在"},
      {"agent_cancel_run", {{"runId", "ghost"}}, "runMissing", "运行 ghost 不存在"},
      {"agent_resume_approval",
       {{"runId", "ghost"}, {"approvalId", "ghost"}, {"decision", "approved"}},
       "approvalMissing",
       "审批 ghost 不存在"},
      {"ipam_delete_prefix", {{"id", "ghost"}}, "ipam.prefixMissing", "前缀 ghost 不存在"},
      {"ipam_delete_vlan_group", {{"id", "ghost"}}, "ipam.vlanGroupMissing", "VLAN 组 ghost 不存在"},
      {"ipam_delete_vlan", {{"id", "ghost"}}, "ipam.vlanMissing", "VLAN ghost 不存在"},
      {"ipam_delete_ip_address", {{"id", "ghost"}}, "ipam.ipAddressMissing", "IP 地址 ghost 不存在"},
      {"ipam_delete_ip_range", {{"id", "ghost"}}, "ipam.ipRangeMissing", "IP 范围 ghost 不存在"},
      {"ipam_delete_terminal_trace_job", {{"id", "ghost"}}, "ipam.traceJobMissing", "终端溯源任务 ghost 不存在"},
      {"ipam_update_terminal_trace_job",
       {{"request", {{"id", "ghost"}, {"status", "done"}}}},
       "ipam.traceJobMissing",
       "终端溯源任务 ghost 不存在"},
      {"commercial_delete_role", {{"id", "ghost"}}, "roleMissing", "角色 ghost 不存在"},
      {"commercial_delete_user", {{"id", "ghost"}}, "userMissingToDelete", "用户不存在"},
      {"commercial_upsert_user",
       {{"request", {{"id", "ghost"}, {"username", "ghost"}, {"roleId", "role-viewer"}, {"enabled", true}}}},
       "userMissing",
       "用户不存在。"},
      {"delete_document_vectors", {{"documentId", "ghost"}}, "knowledge.documentMissing", "文档 ghost 不存在"},
      {"rebind_knowledge_documents",
       {{"folderId", "elsewhere"}, {"documentIds", {"d1", "ghost"}}},
       "knowledge.documentMissing",
       "文档 ghost 不存在"},
  };
  for (const auto& c : cases) {
    auto answer = dispatcher.call(c.command, c.args);
    ASSERT_FALSE(answer) << c.command << " answered " << answer->dump();
    EXPECT_EQ(answer.error().kind, c.kind) << c.command;
    EXPECT_EQ(answer.error().message, c.text) << c.command;
  }
  EXPECT_EQ(stored(), before);
}

}  // namespace
}  // namespace kalvenor
