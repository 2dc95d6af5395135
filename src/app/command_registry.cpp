#include "app/command_registry.hpp"

#include "memory_database/commands.hpp"
#include "ai_api/commands.hpp"
#include "commercial/commands.hpp"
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

// The commands that run with nobody signed in: first run, sign-in, sign-out and the password reset by recovery
// code; the enterprise child's binding and sign-ins, which check their caller themselves; the enterprise status
// the sign-in screen shows; the reachability probes and monitors, which read the network, not stored data. Every
// other command (every change, removal, reset or rebinding of stored data, every read of it, the relay and the
// model calls) needs a signed-in session first, and most then check a permission of their own.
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
    "enterprise_control_status",
    "get_default_master_address",
    "probe_device_status",
    "probe_devices_batch",
    "start_device_monitor",
    "start_simple_monitor",
    "start_smart_monitor",
    "start_websocket_monitor",
};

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
  table->guard_all_except(kOpenWhileSignedOut, commercial::require_signed_in);
  return table;
}

}  // namespace kalvenor
