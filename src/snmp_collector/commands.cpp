// The SNMP device commands, in the fixed order of every device command (see device_access/device_command.hpp).
// Only a session that cannot be set up fails the call; a data group that fails travels in the response.
#include "snmp_collector/commands.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "device_access/device_command.hpp"
#include "device_credentials/device_credentials.hpp"
#include "platform/crypto.hpp"
#include "snmp_collector/snmp_collector.hpp"

namespace kalvenor::snmp_collector {

namespace {

// Fills the secrets the request lacks; the job's copies of all three are wiped when it ends.
class FilledSecrets {
 public:
  explicit FilledSecrets(SnmpConfig& config) : config_(config) {}
  ~FilledSecrets() {
    for (auto* secret : {&config_.community, &config_.auth_password, &config_.priv_password}) {
      if (*secret) crypto::secure_zero(**secret);
    }
  }
  FilledSecrets(const FilledSecrets&) = delete;
  FilledSecrets& operator=(const FilledSecrets&) = delete;

  Result<void> fill(const std::optional<std::string>& device_id) {
    const device_credentials::SnmpRequestIdentity identity{
        config_.version,
        config_.host,
        config_.port ? std::optional<std::int64_t>(*config_.port) : std::nullopt,
        config_.username,
        config_.security_level,
        config_.auth_protocol,
        config_.priv_protocol,
    };
    return device_credentials::fill_snmp(device_id, identity, config_.community, config_.auth_password,
                                         config_.priv_password);
  }

 private:
  SnmpConfig& config_;
};

Result<SnmpCollectionResponse> collect_device(SnmpConfig config, std::optional<std::string> device_id) {
  const device_access::AuditEntry audit{"snmp.collect", "device", {{"host", config.host}}};
  return device_access::run_device_command(
      "snmp.collect", audit, BlockingFamily::Snmp,
      [config = std::move(config), device_id = std::move(device_id)]() mutable -> Result<SnmpCollectionResponse> {
        FilledSecrets secrets(config);
        if (auto filled = secrets.fill(device_id); !filled) return std::unexpected(filled.error());
        return collect_snmp(config);
      });
}

Result<SnmpInterfaceCollectionResponse> collect_topology_interfaces(SnmpConfig config,
                                                                    std::optional<std::string> device_id) {
  // The topology's polling records no audit entry.
  return device_access::run_device_command(
      "snmp.collect", std::nullopt, BlockingFamily::Snmp,
      [config = std::move(config),
       device_id = std::move(device_id)]() mutable -> Result<SnmpInterfaceCollectionResponse> {
        FilledSecrets secrets(config);
        if (auto filled = secrets.fill(device_id); !filled) return std::unexpected(filled.error());
        return collect_snmp_interfaces(config);
      });
}

}  // namespace

void register_snmp_collector_commands(CommandTable& table) {
  table.async("collect_snmp_device", {"config", "deviceId"}, collect_device);
  table.async("collect_snmp_topology_interfaces", {"config", "deviceId"}, collect_topology_interfaces);
}

}  // namespace kalvenor::snmp_collector
