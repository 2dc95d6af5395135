// Filling of device secrets that a command lacks. A command that names a device by its id may leave out
// a secret; before it connects, its blocking job calls one of the fill functions below. They look the device
// up in the interface's store file "devices.json", check that the stored connection is the very endpoint the
// request is about to contact, and resolve the secret members that hold vault references through the
// read-only credential vault. Nothing is cached and nothing is written.
//
// Common rules of the three functions:
// - `device_id` absent: success, nothing is read.
// - A secret slot counts as missing when it is absent or holds an empty text: a request that names a device
//   and sends an empty secret gets the vault's secret rather than an empty one being tried.
// - `port` absent or 0 means the protocol's default (22, 23, 161).
// - Every failure of the store, the journal or the vault, and every mismatch between the request's endpoint
//   and the stored one, gives the single message `kVaultErrorMessage`; the command must then not connect.
// - A slot that was asked for takes the vault's secret, or becomes absent when the vault holds none for it
//   (an empty text sent becomes absent). Slots change only when the whole fill succeeded: a failed fill
//   leaves the request as it was.
// - Blocking (file and database reads): call from a blocking-pool job, never from the command thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error_kinds.hpp"
#include "platform/result.hpp"

namespace kalvenor::device_credentials {

// The one message of every vault failure; it never names the cause.
inline constexpr const ErrorKind& kVaultError = error_kind("credentialsUnreadable");
inline constexpr std::string_view kVaultErrorMessage = kVaultError.text;
// `fill_ssh` when after a successful pass neither a password nor a private key is known.
inline constexpr const ErrorKind& kSshSecretMissing = error_kind("missingSecret");
inline constexpr std::string_view kSshSecretMissingMessage = kSshSecretMissing.text;

// SSH login secrets. `host`, `port` and `username` are the request's `ip`, `port` and `username`.
// Runs only when both `password` and `private_key` are missing; the store's `authMethod` decides which of the
// two is filled. `enable_password` is passed (non-null) only when the caller wants the device's enable
// password too; it is filled only when it is still missing. Fails with `kSshSecretMissing` when after
// the pass neither a password nor a private key is known (also when the store or the device is missing).
Result<void> fill_ssh(const std::optional<std::string>& device_id, std::string_view host,
                      std::optional<std::int64_t> port, std::string_view username, std::optional<std::string>& password,
                      std::optional<std::string>& private_key, std::optional<std::string>* enable_password = nullptr);

// Telnet login password. Runs only when `password` is missing; a password the vault cannot supply (no store,
// unknown device, no reference) is no error: the command goes on without it.
Result<void> fill_telnet(const std::optional<std::string>& device_id, std::string_view host,
                         std::optional<std::int64_t> port, const std::optional<std::string>& username,
                         std::optional<std::string>& password);

// The identity members of an SNMP request (its `SnmpConfig` apart from the secrets), named as that record
// names them: `version`, `host`, `port`, `username`, `securityLevel`, `authProtocol`, `privProtocol`.
struct SnmpRequestIdentity {
  std::string version;
  std::string host;
  std::optional<std::int64_t> port = {};
  std::optional<std::string> username = {};
  std::optional<std::string> security_level = {};
  std::optional<std::string> auth_protocol = {};
  std::optional<std::string> priv_protocol = {};
};

// SNMP secrets, the version and level read as snmp_names.hpp spells them. v2c asks for a missing
// `community`. v3 asks, unless the security level (default authNoPriv) is noAuthNoPriv, for a missing
// `auth_password`, and at authPriv also for a missing `priv_password`. A version or level that is none of these
// asks nothing. Unfilled members are no error.
Result<void> fill_snmp(const std::optional<std::string>& device_id, const SnmpRequestIdentity& request,
                       std::optional<std::string>& community, std::optional<std::string>& auth_password,
                       std::optional<std::string>& priv_password);

}  // namespace kalvenor::device_credentials
