#include "device_credentials/platform_key_store.hpp"

#include <mutex>

namespace kalvenor::device_credentials {

namespace {
std::mutex g_mutex;
PlatformKeyLookup g_lookup;
}  // namespace

void set_platform_key_lookup(PlatformKeyLookup lookup) {
  std::lock_guard lock(g_mutex);
  g_lookup = std::move(lookup);
}

std::optional<crypto::SecretBytes> platform_vault_key(std::string_view installation) {
  PlatformKeyLookup lookup;
  {
    std::lock_guard lock(g_mutex);
    lookup = g_lookup;
  }
  if (!lookup) return std::nullopt;
  return lookup(kSecretStoreService, installation);
}

}  // namespace kalvenor::device_credentials
