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
  return table;
}

}  // namespace kalvenor
