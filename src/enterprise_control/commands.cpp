#include "enterprise_control/commands.hpp"

#include <optional>

#include "commercial/commercial.hpp"
#include "enterprise_control/child.hpp"
#include "enterprise_control/enterprise_control.hpp"
#include "enterprise_control/service.hpp"
#include "platform/error_kinds.hpp"
#include "platform/secret_json.hpp"
#include "platform/record_reader.hpp"
#include "platform/text.hpp"

namespace kalvenor::enterprise_control {

void register_enterprise_control_commands(CommandTable& table) {
  // Sessions handed to `commercial_set_cached_session` are checked against this installation's binding.
  commercial::set_cached_session_guard(child_session_guard());

  table.async(
      "enterprise_control_start", {"port"},
      [](std::optional<Unsigned<std::uint16_t>> port) -> Result<EnterpriseControlStatus> {
        auto session = commercial::require_permission("settings.manage");
        if (!session) return std::unexpected(session.error());
        auto status = enterprise_control_start(port ? std::optional(port->value) : std::nullopt);
        if (status)
          (void)commercial::record_audit("system", "enterprise.master_start", "enterprise", {{"port", status->port}});
        return status;
      });
  table.async("enterprise_control_stop", {}, []() -> Result<EnterpriseControlStatus> {
    auto session = commercial::require_permission("settings.manage");
    if (!session) return std::unexpected(session.error());
    auto status = enterprise_control_stop();
    (void)commercial::record_audit("system", "enterprise.master_stop", "enterprise", json::object());
    return status;
  });
  table.sync("enterprise_control_status", {}, [] { return enterprise_control_status(); });
  table.async("get_default_master_address", {"port"}, [](std::optional<Unsigned<std::uint16_t>> port) {
    return get_default_master_address(port ? std::optional(port->value) : std::nullopt);
  });
  // The snapshot carries decrypted secrets: only an operator who may change settings publishes it.
  table.sync("enterprise_control_publish_sync_snapshot", {"snapshot"}, [](json snapshot) -> Result<void> {
    auto session = commercial::require_permission("settings.manage");
    if (!session) return std::unexpected(session.error());
    if (!snapshot.is_object()) return fail(error_kind("enterprise.snapshotNotObject"));
    publish_sync_snapshot(std::move(snapshot));
    return {};
  });

  // The child side. Sign-in runs before anyone is signed in here; the master checks it. Binding runs signed out
  // only on a fresh installation without users; otherwise it needs an administrator here (checked in
  // child_register).
  table.async("enterprise_child_register", {"masterAddress", "nodeName", "pairingCode"},
              [](std::string master_address, std::string node_name, crypto::SecretString pairing_code) {
                auto bound = child_register(master_address, node_name, pairing_code.str());
                if (bound) {
                  (void)commercial::record_audit(
                      "system", "enterprise.child_register", "enterprise",
                      {{"masterAddress", (*bound)["masterAddress"]}, {"fingerprint", (*bound)["fingerprint"]}});
                }
                return bound;
              });
  table.async("enterprise_child_login", {"username", "password"},
              [](std::string username, crypto::SecretString password) {
                auto answer = child_login(username, password.str());
                if (answer) (void)commercial::record_audit("system", "enterprise.child_login", "auth", json::object());
                return answer;
              });
  table.async("enterprise_child_pull", {}, [] { return child_pull(); });
  table.async("enterprise_child_standing", {}, [] { return child_standing(); });
  table.async(
      "enterprise_child_request_approval",
      {"requestKey", "operation", "targetCount", "summary", "detail", "targetNames"},
      [](std::string request_key, std::string operation, Unsigned<std::uint64_t> target_count, std::string summary,
         std::optional<std::string> detail, std::optional<std::vector<std::string>> target_names) {
        return child_request_approval({std::move(request_key), std::move(operation), target_count.value,
                                       std::move(summary), std::move(detail), std::move(target_names)});
      });
  table.async("enterprise_offline_login", {"username", "password", "deviceToken"},
              [](std::string username, crypto::SecretString password, std::optional<crypto::SecretString> device_token,
                 const CallContext& ctx) {
                const auto caller = commercial::guess_caller(commercial::window_caller(ctx.window),
                                                             commercial::device_token_text(device_token),
                                                             trim_white_space(username), offline_user_stands);
                auto session = offline_login(username, password.str(), caller);
                if (session) {
                  (void)commercial::record_audit("system", "enterprise.offline_login", "auth", json::object());
                }
                return session;
              });
}

}  // namespace kalvenor::enterprise_control
