// The production command table: every registered command is one of the application's commands, with the mode
// (synchronous or asynchronous) that the interface and the other transports rely on.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "app/command_registry.hpp"
#include "commercial/commercial.hpp"
#include "platform/paths.hpp"
#include "support/temp_dir.hpp"

namespace kalvenor {
namespace {

namespace fs = std::filesystem;

const std::map<std::string, CommandMode>& known_commands() {
  static const std::map<std::string, CommandMode> commands = {
    {"show_main_window", CommandMode::Async},
    {"device_store_patch", CommandMode::Sync},
    {"ipam_get_overview", CommandMode::Sync},
    {"ipam_list_prefixes", CommandMode::Sync},
    {"ipam_get_prefix_detail", CommandMode::Sync},
    {"ipam_upsert_prefix", CommandMode::Sync},
    {"ipam_delete_prefix", CommandMode::Sync},
    {"ipam_update_review_status", CommandMode::Sync},
    {"send_smtp_notification", CommandMode::Async},
    {"commercial_setup_required", CommandMode::Sync},
    {"commercial_current_session", CommandMode::Sync},
    {"commercial_login", CommandMode::Async},
    {"commercial_set_cached_session", CommandMode::Sync},
    {"commercial_hash_offline_password", CommandMode::Async},
    {"commercial_verify_offline_password", CommandMode::Async},
    {"commercial_get_recovery_code_status", CommandMode::Sync},
    {"commercial_generate_recovery_codes", CommandMode::Async},
    {"commercial_reset_password_with_recovery_code", CommandMode::Async},
    {"commercial_logout", CommandMode::Sync},
    {"commercial_init_admin", CommandMode::Async},
    {"commercial_list_roles", CommandMode::Sync},
    {"commercial_upsert_role", CommandMode::Sync},
    {"commercial_delete_role", CommandMode::Sync},
    {"commercial_list_users", CommandMode::Sync},
    {"commercial_upsert_user", CommandMode::Async},
    {"commercial_delete_user", CommandMode::Sync},
    {"commercial_list_audit_logs", CommandMode::Sync},
    {"commercial_record_audit", CommandMode::Sync},
    {"commercial_export_audit_csv", CommandMode::Sync},
    {"commercial_export_backup", CommandMode::Sync},
    {"commercial_import_backup", CommandMode::Sync},
    {"execute_batch_ssh", CommandMode::Async},
    {"execute_single_ssh", CommandMode::Async},
    {"execute_single_telnet", CommandMode::Async},
    {"upload_file_via_ssh", CommandMode::Async},
    {"collect_snmp_device", CommandMode::Async},
    {"collect_snmp_topology_interfaces", CommandMode::Async},
    {"connect_ssh_session", CommandMode::Async},
    {"send_ssh_session_input", CommandMode::Async},
    {"disconnect_ssh_session", CommandMode::Async},
    {"connect_telnet_session", CommandMode::Async},
    {"send_telnet_session_input", CommandMode::Async},
    {"disconnect_telnet_session", CommandMode::Async},
    {"memory_insert_conversation", CommandMode::Sync},
    {"memory_get_conversation_history", CommandMode::Sync},
    {"memory_upsert_fact", CommandMode::Sync},
    {"memory_get_all_facts", CommandMode::Sync},
    {"memory_get_fact", CommandMode::Sync},
    {"memory_delete_fact", CommandMode::Sync},
    {"memory_insert_session_summary", CommandMode::Sync},
    {"memory_get_session_summary", CommandMode::Sync},
    {"memory_get_conversation_count", CommandMode::Sync},
    {"agent_create_run", CommandMode::Sync},
    {"agent_update_run", CommandMode::Sync},
    {"agent_cancel_run", CommandMode::Sync},
    {"agent_upsert_step", CommandMode::Sync},
    {"agent_insert_artifact", CommandMode::Sync},
    {"agent_create_approval", CommandMode::Sync},
    {"agent_resume_approval", CommandMode::Sync},
    {"agent_execute_tool", CommandMode::Sync},
    {"agent_upsert_session_grant", CommandMode::Sync},
    {"agent_get_session_grant", CommandMode::Sync},
    {"agent_get_run_detail", CommandMode::Sync},
    {"workbench_save_snapshot", CommandMode::Sync},
    {"workbench_get_snapshot", CommandMode::Sync},
    {"workbench_seed_legacy_fact_candidates", CommandMode::Sync},
    {"workbench_upsert_memory", CommandMode::Sync},
    {"workbench_list_memories", CommandMode::Sync},
    {"workbench_upsert_thread", CommandMode::Sync},
    {"workbench_list_threads", CommandMode::Sync},
    {"workbench_upsert_context_memory", CommandMode::Sync},
    {"workbench_get_context_memory", CommandMode::Sync},
    {"workbench_list_context_memories", CommandMode::Sync},
    {"workbench_query_context_memories", CommandMode::Sync},
    {"workbench_append_memory_usage_audit", CommandMode::Sync},
    {"workbench_list_memory_usage_audit", CommandMode::Sync},
    {"workbench_put_graph_checkpoint", CommandMode::Sync},
    {"workbench_get_graph_checkpoint", CommandMode::Sync},
    {"workbench_list_graph_checkpoints", CommandMode::Sync},
    {"workbench_put_graph_writes", CommandMode::Sync},
    {"workbench_delete_graph_thread", CommandMode::Sync},
    {"workbench_capability_put_run_snapshot", CommandMode::Sync},
    {"workbench_capability_get_run_snapshot", CommandMode::Sync},
    {"workbench_capability_acquire_run_lease", CommandMode::Sync},
    {"proxy_http_request", CommandMode::Async},
    {"call_ai_api_command", CommandMode::Async},
    {"mcp_call", CommandMode::Async},
    {"upload_document", CommandMode::Async},
    {"query_knowledge_base", CommandMode::Async},
    {"sync_obsidian_vault", CommandMode::Async},
    {"parse_document", CommandMode::Async},
    {"query_task_status", CommandMode::Sync},
    {"get_document_chunks", CommandMode::Sync},
    {"delete_document_vectors", CommandMode::Sync},
    {"get_knowledge_stats", CommandMode::Sync},
    {"get_knowledge_documents", CommandMode::Sync},
    {"delete_knowledge_folder_documents", CommandMode::Sync},
    {"rebind_knowledge_documents", CommandMode::Sync},
    {"get_obsidian_vault_config", CommandMode::Sync},
    {"get_obsidian_output_directory_status", CommandMode::Sync},
    {"set_obsidian_vault_config", CommandMode::Sync},
    {"list_obsidian_directories", CommandMode::Sync},
    {"export_markdown_to_obsidian", CommandMode::Sync},
    {"reset_legacy_knowledge_base", CommandMode::Sync},
    {"cancel_task", CommandMode::Sync},
    {"probe_device_status", CommandMode::Async},
    {"probe_devices_batch", CommandMode::Async},
    {"start_device_monitor", CommandMode::Async},
    {"start_simple_monitor", CommandMode::Async},
    {"start_smart_monitor", CommandMode::Async},
    {"start_websocket_monitor", CommandMode::Async},
    {"ipam_scan_prefix", CommandMode::Async},
    {"ipam_ping_address", CommandMode::Async},
    {"ipam_scan_ip_ports", CommandMode::Async},
    {"ipam_get_overview", CommandMode::Sync},
    {"ipam_list_vlan_groups", CommandMode::Sync},
    {"ipam_list_vlans", CommandMode::Sync},
    {"ipam_list_prefixes", CommandMode::Sync},
    {"ipam_list_ip_addresses", CommandMode::Sync},
    {"ipam_list_ip_ranges", CommandMode::Sync},
    {"ipam_get_vlan_group_detail", CommandMode::Sync},
    {"ipam_get_vlan_detail", CommandMode::Sync},
    {"ipam_get_prefix_detail", CommandMode::Sync},
    {"ipam_get_ip_address_detail", CommandMode::Sync},
    {"ipam_get_ip_range_detail", CommandMode::Sync},
    {"ipam_upsert_vlan_group", CommandMode::Sync},
    {"ipam_upsert_vlan", CommandMode::Sync},
    {"ipam_upsert_prefix", CommandMode::Sync},
    {"ipam_upsert_ip_address", CommandMode::Sync},
    {"ipam_upsert_ip_range", CommandMode::Sync},
    {"ipam_import_records", CommandMode::Sync},
    {"ipam_delete_vlan_group", CommandMode::Sync},
    {"ipam_delete_vlan", CommandMode::Sync},
    {"ipam_delete_prefix", CommandMode::Sync},
    {"ipam_delete_ip_address", CommandMode::Sync},
    {"ipam_delete_ip_range", CommandMode::Sync},
    {"ipam_update_review_status", CommandMode::Sync},
    {"ipam_create_terminal_trace_job", CommandMode::Sync},
    {"ipam_update_terminal_trace_job", CommandMode::Sync},
    {"ipam_list_terminal_trace_jobs", CommandMode::Sync},
    {"ipam_delete_terminal_trace_job", CommandMode::Sync},
    {"ipam_sync_sources", CommandMode::Async},
    {"ipam_writeback_preview", CommandMode::Async},
    {"ipam_writeback_execute", CommandMode::Async},
    {"ipam_get_source_config", CommandMode::Sync},
    {"ipam_save_source_config", CommandMode::Sync},
    {"sync_netbox", CommandMode::Async},
    {"get_netbox_config", CommandMode::Async},
    {"get_default_master_address", CommandMode::Async},
    {"enterprise_control_start", CommandMode::Async},
    {"enterprise_control_stop", CommandMode::Async},
    {"enterprise_control_status", CommandMode::Sync},
    {"enterprise_control_publish_sync_snapshot", CommandMode::Sync},
    {"enterprise_child_register", CommandMode::Async},
    {"enterprise_child_login", CommandMode::Async},
    {"enterprise_child_pull", CommandMode::Async},
    {"enterprise_child_request_approval", CommandMode::Async},
    {"enterprise_offline_login", CommandMode::Async},
  };
  return commands;
}

TEST(CommandTable, EveryRegisteredCommandIsKnownWithItsMode) {
  ASSERT_EQ(known_commands().size(), 152u);
  auto table = build_command_table();
  for (const CommandEntry* entry : table->entries()) {
    auto it = known_commands().find(entry->name);
    ASSERT_NE(it, known_commands().end()) << "unknown command " << entry->name;
    EXPECT_EQ(entry->mode, it->second) << entry->name;
  }
}

// Signed out, only what the sign-in screen needs runs (first run, sign-in, the recovery-code reset, the enterprise
// child's binding and sign-ins, the enterprise status) and the reachability probes and monitors. Every other
// command, above all every one that deletes, resets or rebinds stored data, answers "请先登录后再操作。"
// before it reads its arguments; signed in, the same commands run under the permission rules they had.
TEST(CommandTable, SignedOutOnlyTheSignInScreensCommandsRun) {
  test::TempDir dir;
  paths::set_data_dir_override(dir.path());
  commercial::clear_current_session();
  Dispatcher dispatcher(build_command_table(), nullptr, nullptr);
  const std::string refused = "请先登录后再操作。";
  const std::set<std::string> open = {
      "commercial_setup_required", "commercial_init_admin", "commercial_login", "commercial_logout",
      "commercial_current_session", "commercial_set_cached_session", "commercial_hash_offline_password",
      "commercial_verify_offline_password", "commercial_reset_password_with_recovery_code",
      "enterprise_child_register", "enterprise_child_login", "enterprise_offline_login", "enterprise_control_status",
      "get_default_master_address", "probe_device_status", "probe_devices_batch", "start_device_monitor",
      "start_simple_monitor", "start_smart_monitor", "start_websocket_monitor"};
  std::size_t gated = 0;
  for (const CommandEntry* entry : dispatcher.table().entries()) {
    if (open.contains(entry->name)) continue;
    EXPECT_EQ(dispatcher.call(entry->name, {{"bogus", 1}}), Answer(std::unexpected(refused))) << entry->name;
    ++gated;
  }
  for (const auto& name : open) EXPECT_NE(dispatcher.table().find(name), nullptr) << name;
  EXPECT_EQ(gated, dispatcher.table().size() - open.size());
  EXPECT_EQ(dispatcher.call("commercial_setup_required"), Answer(true));
  EXPECT_EQ(dispatcher.call("enterprise_child_register", {{"masterAddress", ""}, {"nodeName", "n"}, {"pairingCode", ""}}),
            Answer(std::unexpected(std::string("主控地址和配对码不能为空。"))));

  // Removals a stranger could run signed out: refused, the data kept.
  commercial::set_current_session(
      commercial::build_session("user-a", "ada", "ada", commercial::kAdminRoleId, "admin", commercial::all_permissions()));
  ASSERT_TRUE(dispatcher.call("memory_upsert_fact", {{"factKey", "core"}, {"factValue", "10.0.0.1"}, {"source", "t"},
                                                     {"confidence", 1.0}}));
  const std::vector<std::pair<std::string, json>> removals = {
      {"memory_delete_fact", {{"factKey", "core"}}},
      {"workbench_delete_graph_thread", {{"threadId", "t-1"}}},
      {"delete_document_vectors", {{"documentId", "doc-1"}}},
      {"delete_knowledge_folder_documents", {{"folderId", "f-1"}}},
      {"rebind_knowledge_documents", {{"folderId", "f-2"}, {"documentIds", {"doc-1"}}}},
      {"reset_legacy_knowledge_base", json::object()},
  };
  commercial::clear_current_session();
  for (const auto& [name, args] : removals) EXPECT_EQ(dispatcher.call(name, args), Answer(std::unexpected(refused))) << name;
  commercial::set_current_session(
      commercial::build_session("user-a", "ada", "ada", commercial::kAdminRoleId, "admin", commercial::all_permissions()));
  EXPECT_NE(dispatcher.call("memory_get_fact", {{"factKey", "core"}}), Answer(json(nullptr)));
  for (const auto& [name, args] : removals) EXPECT_TRUE(dispatcher.call(name, args).has_value()) << name;
  EXPECT_EQ(dispatcher.call("memory_get_fact", {{"factKey", "core"}}), Answer(json(nullptr)));
  commercial::clear_current_session();
  paths::set_data_dir_override(std::nullopt);
}

// A viewer reads: every command that changes or deletes data, binds a folder or starts work needs its write
// permission, with the permission check's refusal and audit entry, before its arguments are read, and nothing
// changes. Signed out the sign-in refusal comes first; the operator and the administrator pass (their calls below
// carry arguments the command then refuses, so that they change nothing either).
TEST(CommandTable, AViewerChangesNothingAndEachWriteNeedsItsPermission) {
  test::TempDir dir;
  paths::set_data_dir_override(dir.path());
  commercial::clear_current_session();
  Dispatcher dispatcher(build_command_table(), nullptr, nullptr);
  const auto call_ok = [&](const std::string& name, const json& args) {
    auto answer = dispatcher.call(name, args);
    EXPECT_TRUE(answer) << name << ": " << answer.error();
    return answer ? *answer : json();
  };
  // Real users in the real roles, as the store seeds them; each signs in once and its session is put back later.
  std::map<std::string, commercial::AuthSession> sessions;
  const auto log_in = [&](const std::string& username) {
    call_ok("commercial_login", {{"username", username}, {"password", "Kalvenor#2026"}});
    sessions[username] = commercial::current_session().value();
  };
  const auto sign_in = [&](const std::string& username) { commercial::set_current_session(sessions.at(username)); };
  call_ok("commercial_init_admin", {{"username", "admin"}, {"password", "Kalvenor#2026"}});
  log_in("admin");
  for (const auto& [user, role] : {std::pair{"victor", commercial::kViewerRoleId}, {"otto", commercial::kOperatorRoleId}}) {
    call_ok("commercial_upsert_user", {{"request", {{"username", user}, {"roleId", role}, {"enabled", true},
                                                    {"password", "Kalvenor#2026"}}}});
  }
  log_in("victor");
  log_in("otto");
  sign_in("admin");
  const fs::path vault = dir.path() / "vault";
  fs::create_directories(vault);
  call_ok("set_obsidian_vault_config", {{"request", {{"vaultRoot", vault.string()}}}});
  call_ok("memory_upsert_fact", {{"factKey", "core"}, {"factValue", "10.0.0.1"}, {"source", "t"}, {"confidence", 1.0}});
  const auto state = [&] {
    return json{call_ok("memory_get_all_facts", json::object()), call_ok("get_obsidian_vault_config", json::object()),
                call_ok("workbench_list_threads", json::object()), fs::exists(vault / "Kalvenor Outputs")};
  };
  const json before = state();

  struct Case {
    std::string name;
    std::string permission;
    json args;  // what the viewer sends: where it matters, arguments that would change something
  };
  const json bogus = {{"bogus", 1}};
  const std::vector<Case> cases = {
      {"set_obsidian_vault_config", "knowledge.write", {{"request", {{"vaultRoot", "/"}}}}},
      {"sync_obsidian_vault", "knowledge.write", bogus},
      {"upload_document", "knowledge.write", bogus},
      {"cancel_task", "knowledge.write", {{"taskId", "t-1"}}},
      {"delete_document_vectors", "knowledge.write", {{"documentId", "doc-1"}}},
      {"delete_knowledge_folder_documents", "knowledge.write", {{"folderId", "f-1"}}},
      {"rebind_knowledge_documents", "knowledge.write", {{"folderId", "f-2"}, {"documentIds", {"doc-1"}}}},
      {"reset_legacy_knowledge_base", "knowledge.write", json::object()},
      {"export_markdown_to_obsidian", "knowledge.write",
       {{"request", {{"title", "t"}, {"body", "b"}, {"exportType", "qa-note"}, {"createOutputDirIfMissing", true}}}}},
      {"memory_insert_conversation", "ai.inspect", bogus},
      {"memory_upsert_fact", "ai.inspect", {{"factKey", "core"}, {"factValue", "x"}, {"source", "t"}, {"confidence", 1.0}}},
      {"memory_delete_fact", "ai.inspect", {{"factKey", "core"}}},
      {"memory_insert_session_summary", "ai.inspect", bogus},
      {"workbench_seed_legacy_fact_candidates", "ai.inspect", json::object()},
      {"agent_create_run", "ai.inspect", bogus},
      {"agent_update_run", "ai.inspect", bogus},
      {"agent_cancel_run", "ai.inspect", {{"runId", "r-1"}}},
      {"agent_upsert_step", "ai.inspect", bogus},
      {"agent_insert_artifact", "ai.inspect", bogus},
      {"agent_create_approval", "ai.inspect", bogus},
      {"agent_resume_approval", "ai.inspect", bogus},
      {"agent_upsert_session_grant", "ai.inspect", bogus},
      {"agent_execute_tool", "ai.inspect", bogus},
      {"workbench_save_snapshot", "ai.inspect", bogus},
      {"workbench_upsert_memory", "ai.inspect", bogus},
      {"workbench_upsert_thread", "ai.inspect", bogus},
      {"workbench_put_graph_checkpoint", "ai.inspect", bogus},
      {"workbench_put_graph_writes", "ai.inspect", bogus},
      {"workbench_delete_graph_thread", "ai.inspect", {{"threadId", "t-1"}}},
      {"workbench_upsert_context_memory", "ai.inspect", bogus},
      {"workbench_append_memory_usage_audit", "ai.inspect", bogus},
      {"workbench_capability_put_run_snapshot", "ai.inspect", bogus},
      {"workbench_capability_acquire_run_lease", "ai.inspect", bogus},
      {"mcp_call", "ai.inspect", bogus},
  };
  // Those that check their write permission themselves, after reading their arguments: the same answer.
  const std::vector<Case> self_checked = {
      {"ipam_delete_prefix", "ipam.write", {{"id", "p-1"}}},
      {"enterprise_control_start", "settings.manage", json::object()},
      {"commercial_delete_user", "user.manage", {{"id", "user-x"}}},
  };
  const auto denials = [&] {
    sign_in("admin");
    return call_ok("commercial_list_audit_logs", {{"actionFilter", "auth.permission_denied"}});
  };
  const std::size_t denied_before = denials().size();

  std::vector<Case> all = cases;
  all.insert(all.end(), self_checked.begin(), self_checked.end());
  for (const auto& c : all) {
    SCOPED_TRACE(c.name);
    commercial::clear_current_session();
    EXPECT_EQ(dispatcher.call(c.name, c.args), Answer(std::unexpected(std::string("请先登录后再操作。"))));
    sign_in("victor");
    EXPECT_EQ(dispatcher.call(c.name, c.args), Answer(std::unexpected("当前用户缺少权限: " + c.permission)));
  }
  sign_in("admin");
  EXPECT_EQ(state(), before);
  const json logged = denials();
  ASSERT_EQ(logged.size(), denied_before + all.size());
  for (std::size_t i = 0; i < all.size(); ++i) {
    const json& entry = logged[all.size() - 1 - i];  // newest first
    EXPECT_EQ(entry["actor"], "victor");
    EXPECT_EQ(entry["target"], "auth");
    EXPECT_EQ(parse_json(entry["detail_json"].get<std::string>()).value(), json({{"permission", all[i].permission}}))
        << all[i].name;
  }

  // The operator's and the administrator's roles hold both permissions: the gate lets them through to the
  // command, which here refuses the arguments.
  for (const auto& user : {"otto", "admin"}) {
    sign_in(user);
    for (const auto& c : cases) {
      auto answer = dispatcher.call(c.name, bogus);
      if (!answer) {
        EXPECT_EQ(answer.error().find("当前用户缺少权限"), std::string::npos) << user << " " << c.name;
      }
    }
  }
  commercial::clear_current_session();
  paths::set_data_dir_override(std::nullopt);
}

}  // namespace
}  // namespace kalvenor
