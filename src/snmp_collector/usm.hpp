// SNMPv3 user-based security: key derivation and localisation, message authentication and the privacy
// ciphers, on OpenSSL.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "platform/crypto.hpp"
#include "platform/result.hpp"

namespace kalvenor::snmp_collector::usm {

enum class AuthProtocol { Md5, Sha1, Sha224, Sha256, Sha384, Sha512 };
enum class PrivProtocol { Des, Aes128, Aes192, Aes256 };

using Bytes = std::vector<std::uint8_t>;

// Length of the truncated MAC carried in msgAuthenticationParameters.
std::size_t mac_length(AuthProtocol protocol);

// The password turned into a key and localised to the engine. The password must not be empty.
Result<crypto::SecretBytes> localized_key(AuthProtocol protocol, std::string_view password,
                                          std::span<const std::uint8_t> engine_id);

// A localised privacy key lengthened to what the cipher needs, by appending the hash of the key so far.
crypto::SecretBytes extend_privacy_key(AuthProtocol protocol, crypto::SecretBytes key, PrivProtocol cipher);

// The truncated HMAC of a whole message.
Result<Bytes> message_mac(AuthProtocol protocol, const crypto::SecretBytes& key, std::span<const std::uint8_t> message);

// Encrypts a scoped PDU; `salt` is the 8-byte value sent as msgPrivacyParameters.
Result<Bytes> encrypt(PrivProtocol cipher, const crypto::SecretBytes& key, std::uint32_t engine_boots,
                      std::uint32_t engine_time, std::span<const std::uint8_t> salt,
                      std::span<const std::uint8_t> plaintext);
Result<Bytes> decrypt(PrivProtocol cipher, const crypto::SecretBytes& key, std::uint32_t engine_boots,
                      std::uint32_t engine_time, std::span<const std::uint8_t> salt,
                      std::span<const std::uint8_t> ciphertext);

}  // namespace kalvenor::snmp_collector::usm
