// The records commands read their secrets into (a model call, the embedding, reranking and workbench models, a mail,
// NetBox and phpIPAM connections, SNMP, SSH and Telnet targets, users' passwords, recovery codes, backup passphrases)
// wipe those secrets as they go, so neither the dispatcher's copy, nor a command's own copies of the record, nor those
// handed on to a client keep one.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "ai_api/ai_api.hpp"
#include "commercial/commercial.hpp"
#include "enterprise_control/enterprise_control.hpp"
#include "ipam/sources.hpp"
#include "knowledge_base/model_settings.hpp"
#include "mcp/mcp.hpp"
#include "netbox_sync/netbox_sync.hpp"
#include "platform/secret_arguments.hpp"
#include "smtp_notification/smtp_notification.hpp"
#include "snmp_collector/snmp_collector.hpp"
#include "ssh_executor/batch_ssh.hpp"
#include "ssh_executor/request_records.hpp"
#include "telnet_session/telnet_config.hpp"

namespace kalvenor {
namespace {

// A secret short enough to be kept inside the string (no heap block): whatever the string's destructor leaves
// stays in the record's own storage, where it can be looked for.
constexpr std::string_view kSecret = "pw-0123456";

// Whether a record of type T, its secrets put in by `fill`, leaves a secret's text in its storage once destroyed.
template <class T>
bool leaves_a_secret(const std::function<void(T&, const std::string&)>& fill) {
  alignas(T) std::byte storage[sizeof(T)];
  T* record = new (storage) T{};
  fill(*record, std::string(kSecret));
  const bool held = ::memmem(storage, sizeof storage, kSecret.data(), kSecret.size()) != nullptr;
  record->~T();
  EXPECT_TRUE(held) << "the secret was not put in";
  return ::memmem(storage, sizeof storage, kSecret.data(), kSecret.size()) != nullptr;
}

TEST(SecretArguments, EachRecordACommandReadsASecretIntoWipesItAsItGoes) {
  struct Row {
    const char* record;
    std::function<bool()> leaves;
  };
  const std::vector<Row> rows = {
      {"model call", [] { return leaves_a_secret<ai_api::AiApiRequest>([](auto& r, auto s) { r.api_key = s; }); }},
      {"mail",
       [] {
         return leaves_a_secret<smtp_notification::SendSmtpNotificationRequest>(
             [](auto& r, auto s) { r.password = s; });
       }},
      {"mail credentials",
       [] { return leaves_a_secret<smtp_notification::SmtpCredentials>([](auto& r, auto s) { r.password = s; }); }},
      {"NetBox source",
       [] { return leaves_a_secret<ipam::NetBoxIpamConfig>([](auto& r, auto s) { r.token = std::move(s); }); }},
      {"phpIPAM source token",
       [] { return leaves_a_secret<ipam::PhpIpamConfig>([](auto& r, auto s) { r.token = std::move(s); }); }},
      {"phpIPAM source password",
       [] { return leaves_a_secret<ipam::PhpIpamConfig>([](auto& r, auto s) { r.password = std::move(s); }); }},
      {"NetBox sync",
       [] { return leaves_a_secret<netbox_sync::NetBoxSyncRequest>([](auto& r, auto s) { r.token = std::move(s); }); }},
      {"NetBox device config",
       [] {
         return leaves_a_secret<netbox_sync::NetBoxConfigRequest>([](auto& r, auto s) { r.token = std::move(s); });
       }},
      {"Telnet command",
       [] { return leaves_a_secret<telnet_session::TelnetCommandConfig>([](auto& r, auto s) { r.password = s; }); }},
      {"Telnet session",
       [] { return leaves_a_secret<telnet_session::TelnetConnectionConfig>([](auto& r, auto s) { r.password = s; }); }},
      {"SNMP community",
       [] { return leaves_a_secret<snmp_collector::SnmpConfig>([](auto& r, auto s) { r.community = s; }); }},
      {"SNMPv3 authentication key",
       [] { return leaves_a_secret<snmp_collector::SnmpConfig>([](auto& r, auto s) { r.auth_password = s; }); }},
      {"SNMPv3 privacy key",
       [] { return leaves_a_secret<snmp_collector::SnmpConfig>([](auto& r, auto s) { r.priv_password = s; }); }},
      {"SSH target password",
       [] { return leaves_a_secret<ssh_executor::SshTarget>([](auto& r, auto s) { r.password = s; }); }},
      {"SSH target key",
       [] { return leaves_a_secret<ssh_executor::SshTarget>([](auto& r, auto s) { r.private_key = s; }); }},
      {"SSH session (a target)",
       [] { return leaves_a_secret<ssh_executor::SshConnectionConfig>([](auto& r, auto s) { r.password = s; }); }},
      {"SSH command password",
       [] { return leaves_a_secret<ssh_executor::SshConfig>([](auto& r, auto s) { r.password = s; }); }},
      {"SSH command key",
       [] { return leaves_a_secret<ssh_executor::SshConfig>([](auto& r, auto s) { r.private_key = s; }); }},
      {"SSH enable password",
       [] { return leaves_a_secret<ssh_executor::SshConfig>([](auto& r, auto s) { r.enable_password = s; }); }},
      {"batch SSH password",
       [] { return leaves_a_secret<ssh_executor::BatchDeployRequest>([](auto& r, auto s) { r.password = s; }); }},
      {"embedding model",
       [] { return leaves_a_secret<knowledge_base::EmbeddingConfig>([](auto& r, auto s) { r.api_key = s; }); }},
      {"reranking model",
       [] { return leaves_a_secret<knowledge_base::RerankerConfig>([](auto& r, auto s) { r.api_key = s; }); }},
      {"enterprise record's pairing code",
       [] {
         return leaves_a_secret<enterprise_control::EnterpriseModeConfig>(
             [](auto& r, auto s) { r.pairing_code = std::move(s); });
       }},
      {"enterprise pairing code",
       [] { return leaves_a_secret<enterprise_control::PairingCode>([](auto& r, auto s) { r.code = std::move(s); }); }},
      {"workbench model", [] { return leaves_a_secret<mcp::AiConfigPayload>([](auto& r, auto s) { r.api_key = s; }); }},
      {"a user's new password",
       [] { return leaves_a_secret<commercial::UpsertUserRequest>([](auto& r, auto s) { r.password = s; }); }},
      {"a user's current password",
       [] { return leaves_a_secret<commercial::UpsertUserRequest>([](auto& r, auto s) { r.currentPassword = s; }); }},
      {"recovery code",
       [] {
         return leaves_a_secret<commercial::RecoveryPasswordResetRequest>([](auto& r, auto s) { r.recoveryCode = s; });
       }},
      {"password reset by a recovery code",
       [] {
         return leaves_a_secret<commercial::RecoveryPasswordResetRequest>([](auto& r, auto s) { r.newPassword = s; });
       }},
      {"backup export passphrase",
       [] { return leaves_a_secret<commercial::BackupExportRequest>([](auto& r, auto s) { r.password = s; }); }},
      {"backup import passphrase",
       [] { return leaves_a_secret<commercial::BackupImportRequest>([](auto& r, auto s) { r.password = s; }); }},
      {"batch SSH key",
       [] { return leaves_a_secret<ssh_executor::BatchDeployRequest>([](auto& r, auto s) { r.private_key = s; }); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.record);
    EXPECT_FALSE(row.leaves());
  }
}

// The names a command may take a secret under are secrets (a window's device token too: it takes back its user's
// cached session); their neighbours are not.
TEST(SecretArguments, TheNamesOfSecretsAreTheTablesOnly) {
  for (const auto name : {"apiKey", "password", "pairingCode", "currentPassword", "community", "privPassword",
                          "enable_password", "private_key", "deviceToken"}) {
    EXPECT_TRUE(secret_arguments::is_secret(name)) << name;
  }
  for (const auto name : {"username", "model", "baseUrl", "passwordHash", "requestKey", "factKey", "session"}) {
    EXPECT_FALSE(secret_arguments::is_secret(name)) << name;
  }
}

}  // namespace
}  // namespace kalvenor
