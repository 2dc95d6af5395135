#include "app/command_registry.hpp"

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

#include "memory_database/commands.hpp"
#include "ai_api/commands.hpp"
#include "commercial/commands.hpp"
#include "commercial/commercial.hpp"
#include "device_probe/commands.hpp"
#include "document_parser/commands.hpp"
#include "enterprise_control/commands.hpp"
#include "device_monitor/commands.hpp"
#include "smart_monitor/commands.hpp"
#include "simple_monitor/commands.hpp"
#include "websocket_server/commands.hpp"
#include "knowledge_base/commands.hpp"
#include "ipam/commands.hpp"
#include "netbox_sync/commands.hpp"
#include "smtp_notification/commands.hpp"
#include "http_proxy/commands.hpp"
#include "snmp_collector/commands.hpp"
#include "ssh_executor/commands.hpp"
#include "ssh_session/commands.hpp"
#include "telnet_session/commands.hpp"
#include "mcp/commands.hpp"

namespace kalvenor {

namespace {

// The commands that run with nobody signed in: what the sign-in and first-run screens call (first run, sign-in,
// sign-out, the session, the password reset by recovery code, the offline password check) and the enterprise
// child's binding and sign-ins, which check their caller themselves. Every other command (every change, removal,
// reset or rebinding of stored data, every read of it, the probes and monitors, the relay and the model calls)
// needs a signed-in session first, and most then check a permission of their own.
const std::vector<std::string_view> kOpenWhileSignedOut = {
    "commercial_setup_required",
    "commercial_init_admin",
    "commercial_login",
    "commercial_logout",
    "commercial_current_session",
    "commercial_set_cached_session",
    "commercial_hash_offline_password",
    "commercial_verify_offline_password",
    "commercial_reset_password_with_recovery_code",
    "enterprise_child_register",
    "enterprise_child_login",
    "enterprise_offline_login",
};

// The permission each command needs that changes or deletes stored data, binds a folder or starts work, where the
// command checks none of its own: a viewer reads, and these answer a session without the permission with the
// permission check's refusal ("当前用户缺少权限: …", audited as "auth.permission_denied") before they read
// their arguments. The commands that reach devices, IPAM, users, the audit trail, backups and the enterprise settings
// check their permissions themselves, as does `device_store_patch`.
const std::vector<std::pair<std::string_view, std::string_view>> kWritePermissions = {
    // The knowledge base: its documents, the bound vault folder and the work on them.
    {"set_obsidian_vault_config", "knowledge.write"},
    {"sync_obsidian_vault", "knowledge.write"},
    {"upload_document", "knowledge.write"},
    {"cancel_task", "knowledge.write"},
    {"delete_document_vectors", "knowledge.write"},
    {"delete_knowledge_folder_documents", "knowledge.write"},
    {"rebind_knowledge_documents", "knowledge.write"},
    {"reset_legacy_knowledge_base", "knowledge.write"},
    {"export_markdown_to_obsidian", "knowledge.write"},
    // The AI workbench: its conversations, facts, memories, runs, approvals, threads and checkpoints, and the
    // module calls its runs make.
    {"memory_insert_conversation", "ai.inspect"},
    {"memory_upsert_fact", "ai.inspect"},
    {"memory_delete_fact", "ai.inspect"},
    {"memory_insert_session_summary", "ai.inspect"},
    {"workbench_seed_legacy_fact_candidates", "ai.inspect"},
    {"agent_create_run", "ai.inspect"},
    {"agent_update_run", "ai.inspect"},
    {"agent_cancel_run", "ai.inspect"},
    {"agent_upsert_step", "ai.inspect"},
    {"agent_insert_artifact", "ai.inspect"},
    {"agent_create_approval", "ai.inspect"},
    {"agent_resume_approval", "ai.inspect"},
    {"agent_upsert_session_grant", "ai.inspect"},
    {"agent_execute_tool", "ai.inspect"},
    {"workbench_save_snapshot", "ai.inspect"},
    {"workbench_upsert_memory", "ai.inspect"},
    {"workbench_upsert_thread", "ai.inspect"},
    {"workbench_put_graph_checkpoint", "ai.inspect"},
    {"workbench_put_graph_writes", "ai.inspect"},
    {"workbench_delete_graph_thread", "ai.inspect"},
    {"workbench_upsert_context_memory", "ai.inspect"},
    {"workbench_append_memory_usage_audit", "ai.inspect"},
    {"workbench_capability_put_run_snapshot", "ai.inspect"},
    {"workbench_capability_acquire_run_lease", "ai.inspect"},
    {"mcp_call", "ai.inspect"},
    // Outgoing connections to an address the caller names, each under the permission of the work it serves: the
    // relay carries the model gateway's requests (and the webhooks and the NetBox test beside them), the mails
    // report the scheduled configuration backups, which store their versions under `device.write`, and NetBox's
    // devices and configurations are read to be stored in the inventory.
    {"proxy_http_request", "ai.inspect"},
    {"send_smtp_notification", "device.write"},
    {"sync_netbox", "device.write"},
    {"get_netbox_config", "device.write"},
};

// Puts the permission check of `kWritePermissions` in front of each command named there: for each permission, a
// gate in front of every command except those that need it.
void require_write_permissions(CommandTable& table) {
  std::vector<std::string_view> permissions;
  for (const auto& [name, permission] : kWritePermissions) {
    if (table.find(name) == nullptr) detail::bad_registration(name, "a write permission names an unknown command");
    if (std::find(permissions.begin(), permissions.end(), permission) == permissions.end()) {
      permissions.push_back(permission);
    }
  }
  for (const auto permission : permissions) {
    std::vector<std::string_view> others;
    for (const CommandEntry* entry : table.entries()) {
      const bool needs =
          std::find(kWritePermissions.begin(), kWritePermissions.end(),
                    std::pair<std::string_view, std::string_view>(entry->name, permission)) != kWritePermissions.end();
      if (!needs) others.push_back(entry->name);
    }
    table.guard_all_except(others, [permission]() -> Result<void> {
      if (auto session = commercial::require_permission(permission); !session) return std::unexpected(session.error());
      return {};
    });
  }
}

}  // namespace

std::shared_ptr<CommandTable> build_command_table() {
  auto table = std::make_shared<CommandTable>();
  register_memory_database_commands(*table);
  commercial::register_commercial_commands(*table);
  knowledge_base::register_knowledge_base_commands(*table);
  document_parser::register_document_parser_commands(*table, knowledge_base::is_inside_bound_vault);
  ipam::register_ipam_commands(*table);
  netbox_sync::register_netbox_sync_commands(*table);
  ssh_executor::register_ssh_executor_commands(*table);
  snmp_collector::register_snmp_collector_commands(*table);
  smtp_notification::register_smtp_notification_commands(*table);
  device_probe::register_device_probe_commands(*table);
  device_monitor::register_device_monitor_commands(*table);
  smart_monitor::register_smart_monitor_commands(*table);
  simple_monitor::register_simple_monitor_commands(*table);
  websocket_server::register_websocket_server_commands(*table);
  telnet_session::register_telnet_session_commands(*table);
  ssh_session::register_ssh_session_commands(*table);
  http_proxy::register_http_proxy_commands(*table);
  ai_api::register_ai_api_commands(*table);
  mcp::register_mcp_commands(*table);
  enterprise_control::register_enterprise_control_commands(*table);
  require_write_permissions(*table);
  // Outermost, so that a signed-out caller hears "请先登录后再操作。" before any permission is looked at.
  table->guard_all_except(kOpenWhileSignedOut, commercial::require_signed_in);
  return table;
}

}  // namespace kalvenor
