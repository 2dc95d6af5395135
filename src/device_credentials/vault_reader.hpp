// Read-only access to the local credential vault "credentials.vault.sqlite3": an SQLite database whose
// entries are sealed with AES-256-GCM under a 32-byte key kept outside it (".credential-keys/{installation}.key"
// beside the vault, else the platform secret store). The core never creates, changes or re-keys a vault; a
// vault that deviates from the expected layout in any point is refused as a whole.
//
// Every failure here yields the vault error (`kVaultErrorMessage`) and never names its cause. Every buffer
// that holds file content, the key or a decrypted secret is zeroed before it is released.
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/crypto.hpp"
#include "platform/json.hpp"
#include "platform/result.hpp"

namespace kalvenor::device_credentials {

inline constexpr const char* kVaultFileName = "credentials.vault.sqlite3";
inline constexpr const char* kKeyDirectoryName = ".credential-keys";
inline constexpr std::uint32_t kVaultApplicationId = 0x4B564C54;  // "KVLT"
inline constexpr std::uint32_t kVaultUserVersion = 1;
// First element of every entry's associated data: names the vault format and its version.
inline constexpr std::string_view kVaultLabel = "kalvenor.credential-vault.v1";
inline constexpr std::size_t kVaultKeySize = 32;
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kMaxCiphertextSize = 1024 * 1024 + kTagSize;

// The vault error as a failed result.
std::unexpected<Error> vault_error();

struct Scope {
  std::string purpose;
  std::string target;
};

struct Reference {
  std::string id;  // always the hyphenated lower-case form
  Scope scope;
};

// Parses a UUID in any usual text form (hyphenated, 32 hex digits, braced, "urn:uuid:"; any case) into its
// hyphenated lower-case form.
std::optional<std::string> parse_uuid(std::string_view text);

// A reference in JSON: exactly the members `id` (a UUID string) and `scope` (exactly the string members
// `purpose` and `target`), none of them twice.
std::optional<Reference> reference_from_json(const json& value);

// SHA-256 of `data` as 64 lower-case hexadecimal characters.
std::string hash(std::string_view data);
inline std::string hash(const crypto::SecretBytes& data) {
  return hash(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

// Reads a regular file (never through a symbolic link) of at most `limit` bytes. nullopt when the file does
// not exist; the vault error for anything else that is wrong.
Result<std::optional<crypto::SecretBytes>> read_bounded(const std::filesystem::path& path, std::size_t limit);

// The vault key of an installation: the key file (owner-only permissions, same owner as the vault) or, when
// the key file's metadata cannot be read, the platform secret store.
Result<crypto::SecretBytes> load_native_key(const std::filesystem::path& vault_path, const std::string& installation);

// The associated data that binds an entry to its installation, id and scope.
std::string associated_data(std::string_view installation, std::string_view id, const Scope& scope);

class VaultReader {
 public:
  // Opens and checks the vault in `data_dir` and loads and checks its key.
  static Result<VaultReader> open(const std::filesystem::path& data_dir);
  // The plaintext of the entry a reference names.
  Result<crypto::SecretBytes> resolve(const Reference& reference) const;

 private:
  struct CloseDatabase {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
  };
  VaultReader(std::unique_ptr<sqlite3, CloseDatabase> db, std::string installation, crypto::SecretBytes key)
      : db_(std::move(db)), installation_(std::move(installation)), key_(std::move(key)) {}

  std::unique_ptr<sqlite3, CloseDatabase> db_;
  std::string installation_;
  crypto::SecretBytes key_;
};

}  // namespace kalvenor::device_credentials
