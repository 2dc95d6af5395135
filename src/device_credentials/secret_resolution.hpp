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

// A secret member of a connection and the purpose its vault reference must carry.
struct SecretField {
  std::string member;
  std::string purpose;
};

// One result per field, in order: the secret, or nothing when the store holds none for it (no store file,
// unknown device, a member that is text or missing). `request` is the request's connection as the store
// would write it (`host`, `port`, `username`, and the protocol's options); for ssh the store's `authMethod`
// replaces the request's. The vault error for every failure and for a request endpoint that differs from the
// stored one.
Result<std::vector<std::optional<crypto::SecretString>>> resolve_fields(const std::filesystem::path& data_dir,
                                                                        std::string_view device_id,
                                                                        std::string_view protocol, json request,
                                                                        const std::vector<SecretField>& fields);

}  // namespace kalvenor::device_credentials
