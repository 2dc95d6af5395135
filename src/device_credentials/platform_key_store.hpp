// The platform secret store that may hold a vault key when no key file exists. This system ships no secret
// store of its own: a lookup can be installed (a desktop integration, or the tests); without one every lookup
// answers "no key", and a vault whose key file is missing cannot be opened.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "platform/crypto.hpp"

namespace kalvenor::device_credentials {

// The service name under which a vault key is stored; the account is the installation text.
inline constexpr std::string_view kSecretStoreService = "wkv.pmgigvvz.bqwrsmrugj-abvim.a2";

using PlatformKeyLookup =
    std::function<std::optional<crypto::SecretBytes>(std::string_view service, std::string_view account)>;

// Installs the lookup (an empty function removes it). Thread-safe.
void set_platform_key_lookup(PlatformKeyLookup lookup);

// The raw key stored for `installation`, or nullopt when there is no store or no such item.
std::optional<crypto::SecretBytes> platform_vault_key(std::string_view installation);

}  // namespace kalvenor::device_credentials
