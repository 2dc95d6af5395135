#include "device_credentials/device_credentials.hpp"
#include "device_credentials/secret_resolution.hpp"
#include "device_credentials/snmp_names.hpp"
#include "device_credentials/vault_reader.hpp"
#include "platform/paths.hpp"

namespace kalvenor::device_credentials {

namespace {

// An empty secret in a request that names a device is treated like an absent one.
bool missing(const std::optional<std::string>& secret) { return !secret || secret->empty(); }

json port_value(const std::optional<std::int64_t>& port) { return port ? json(*port) : json(); }

Result<std::vector<std::optional<crypto::SecretString>>> resolve(std::string_view device_id, std::string_view protocol,
                                                                 json request, const std::vector<SecretField>& fields) {
  auto data_dir = paths::data_dir();
  if (!data_dir) return vault_error();
  return resolve_fields(*data_dir, device_id, protocol, std::move(request), fields);
}

// A slot that was asked for takes the pass's result: the secret, or absent (an empty text sent becomes
// absent too, so the engine never mistakes it for a secret to try).
void fill_from(std::optional<std::string>& slot, const std::optional<crypto::SecretString>& secret) {
  if (secret) {
    slot = secret->str();
  } else {
    slot.reset();
  }
}

}  // namespace

Result<void> fill_ssh(const std::optional<std::string>& device_id, std::string_view host,
                      std::optional<std::int64_t> port, std::string_view username, std::optional<std::string>& password,
                      std::optional<std::string>& private_key, std::optional<std::string>* enable_password) {
  if (!device_id || !missing(password) || !missing(private_key)) return {};

  std::vector<SecretField> fields = {{"password", "ssh_password"}, {"privateKey", "ssh_private_key"}};
  if (enable_password) fields.push_back({"enablePassword", "ssh_enable_password"});
  json request = {{"host", std::string(host)}, {"port", port_value(port)}, {"username", std::string(username)}};

  auto secrets = resolve(*device_id, "ssh", std::move(request), fields);
  if (!secrets) return std::unexpected(secrets.error());
  const auto& found = *secrets;
  // Checked before any slot changes, so a failed fill leaves the request as it was. A secret that decrypts
  // to an empty text counts as unknown too.
  const auto known = [](const std::optional<crypto::SecretString>& secret) { return secret && !secret->empty(); };
  if (!known(found[0]) && !known(found[1])) return fail(kSshSecretMissing);
  fill_from(password, found[0]);
  fill_from(private_key, found[1]);
  if (enable_password && missing(*enable_password)) fill_from(*enable_password, found[2]);
  return {};
}

Result<void> fill_telnet(const std::optional<std::string>& device_id, std::string_view host,
                         std::optional<std::int64_t> port, const std::optional<std::string>& username,
                         std::optional<std::string>& password) {
  if (!device_id || !missing(password)) return {};
  json request = {{"host", std::string(host)}, {"port", port_value(port)}, {"username", username}};
  auto secrets = resolve(*device_id, "telnet", std::move(request), {{"password", "telnet_password"}});
  if (!secrets) return std::unexpected(secrets.error());
  fill_from(password, (*secrets)[0]);
  return {};
}

Result<void> fill_snmp(const std::optional<std::string>& device_id, const SnmpRequestIdentity& request,
                       std::optional<std::string>& community, std::optional<std::string>& auth_password,
                       std::optional<std::string>& priv_password) {
  if (!device_id) return {};

  // Each asked field and the slot it fills, in the order they are asked.
  std::vector<SecretField> fields;
  std::vector<std::optional<std::string>*> slots;
  // Spelled as the collector reads it; a version or level it refuses asks nothing.
  const auto version = snmp_version_name(request.version);
  if (version == "v3") {
    const auto level = snmp_security_level_name(request.security_level.value_or(std::string()));
    if (!level || level == "noAuthNoPriv") return {};
    if (missing(auth_password)) {
      fields.push_back({"authPassword", "snmp_auth_password"});
      slots.push_back(&auth_password);
    }
    if (level == "authPriv" && missing(priv_password)) {
      fields.push_back({"privPassword", "snmp_priv_password"});
      slots.push_back(&priv_password);
    }
  } else if (version == "v2c" && missing(community)) {
    fields.push_back({"community", "snmp_community"});
    slots.push_back(&community);
  }
  if (fields.empty()) return {};

  json request_object = {{"version", request.version},
                         {"host", request.host},
                         {"port", port_value(request.port)},
                         {"username", request.username},
                         {"securityLevel", request.security_level},
                         {"authProtocol", request.auth_protocol},
                         {"privProtocol", request.priv_protocol}};
  auto secrets = resolve(*device_id, "snmp", std::move(request_object), fields);
  if (!secrets) return std::unexpected(secrets.error());
  for (std::size_t i = 0; i < slots.size(); ++i) fill_from(*slots[i], (*secrets)[i]);
  return {};
}

}  // namespace kalvenor::device_credentials
