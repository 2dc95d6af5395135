// Like every device command: the permission is checked, the audit entry (where there is one) is written before
// the device is contacted, and one blocking-pool job fills the secrets the request lacks from the credential
// vault and collects. Only a session that cannot be set up fails the call; a data group that fails travels
// in the response.
#include "snmp_collector/commands.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "commercial/commercial.hpp"
#include "device_credentials/device_credentials.hpp"
#include "platform/crypto.hpp"
#include "platform/runtime.hpp"
#include "snmp_collector/snmp_collector.hpp"

namespace kalvenor::snmp_collector {

namespace {

// Runs `job` (answering a Result) on the blocking pool and waits for it; a job that throws answers an error.
template <class Job>
auto run_job(Job job) -> std::invoke_result_t<Job&> {
  auto future = Runtime::instance().run_blocking(std::move(job));
  try {
    return future.get();
  } catch (const std::exception& e) {
    return fail(fmt::format("blocking job failed: {}", e.what()));
  } catch (...) {
    return fail("blocking job failed");
  }
}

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
  if (auto session = commercial::require_permission("snmp.collect"); !session) {
    return std::unexpected(session.error());
  }
  (void)commercial::record_audit("system", "snmp.collect", "device", {{"host", config.host}});
  return run_job([config = std::move(config), device_id = std::move(device_id)]() mutable
                 -> Result<SnmpCollectionResponse> {
    FilledSecrets secrets(config);
    if (auto filled = secrets.fill(device_id); !filled) return std::unexpected(filled.error());
    return collect_snmp(config);
  });
}

Result<SnmpInterfaceCollectionResponse> collect_topology_interfaces(SnmpConfig config,
                                                                    std::optional<std::string> device_id) {
  if (auto session = commercial::require_permission("snmp.collect"); !session) {
    return std::unexpected(session.error());
  }
  return run_job([config = std::move(config), device_id = std::move(device_id)]() mutable
                 -> Result<SnmpInterfaceCollectionResponse> {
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
