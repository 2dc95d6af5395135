// The shared pass behind the fill functions: find the device's stored connection, check it against the
// request's endpoint, and resolve the secret members that hold vault references.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/crypto.hpp"
#include "platform/json.hpp"
#include "platform/result.hpp"

namespace kalvenor::device_credentials {

inline constexpr std::size_t kMaxDeviceStoreSize = 16 * 1024 * 1024;
// The interface's settings file, which holds the installation's obfuscation passphrase when it has one of its own.
inline constexpr const char* kAppSettingsFileName = "app-settings.json";
// The passphrase every installation obfuscates its store secrets with unless its settings name another (the
// interface's `brandConfig.defaultEncryptionKey`).
inline constexpr std::string_view kDefaultObfuscationPassphrase = crypto::kDefaultStorePassphrase;

// A secret member of a connection and the purpose its vault reference must carry.
struct SecretField {
  std::string member;
  std::string purpose;
};

// The secret a store member holds as text (or a number), as the interface reads it: opened under `passphrase`
// (up to three sealed layers) or, when not sealed, the text itself. Nothing for an empty text, one that does not
// open or does not open to UTF-8, or any other value.
std::optional<crypto::SecretString> text_secret(const json& value, std::string_view passphrase);

// One result per field, in order: the secret, or nothing when the store holds none for it (no store file,
// unknown device, a member that is missing or a text that does not open). A member holding a vault reference is
// resolved through the vault; one holding a text sealed under the installation's obfuscation passphrase (the
// settings file's, else the default) is opened. `request` is the request's connection as the store
// would write it (`host`, `port`, `username`, and the protocol's options); for ssh the store's `authMethod`
// replaces the request's. The vault error for every failure and for a request endpoint that differs from the
// stored one.
Result<std::vector<std::optional<crypto::SecretString>>> resolve_fields(const std::filesystem::path& data_dir,
                                                                        std::string_view device_id,
                                                                        std::string_view protocol, json request,
                                                                        const std::vector<SecretField>& fields);

}  // namespace kalvenor::device_credentials
