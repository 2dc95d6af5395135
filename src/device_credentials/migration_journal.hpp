// The migration journal ".credentials-devices.migration.json": written when secrets of the device store were
// moved into the vault, it holds the store document with the secrets replaced by references (the
// replacement) and is tied to the vault by a manifest entry whose plaintext is the digest of the journal's
// canonical text. It lets a reference that has since vanished from the store still be found.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "device_credentials/vault_reader.hpp"
#include "platform/crypto.hpp"
#include "platform/json.hpp"

namespace kalvenor::device_credentials {

inline constexpr const char* kMigrationJournalFileName = ".credentials-devices.migration.json";
inline constexpr std::size_t kMaxJournalSize = 80 * 1024 * 1024;
inline constexpr std::size_t kMaxReplacementSize = 16 * 1024 * 1024;
inline constexpr std::string_view kPublishedState = "published";

struct MigrationBackup {
  std::string source;
  std::string digest;
  std::uint64_t byte_len = 0;
  std::vector<Reference> chunks;
};

struct FieldOutcome {
  std::string pointer;
  std::string state;
};

struct MigrationJournal {
  std::uint32_t version = 0;
  MigrationBackup backup;
  std::string replacement_hash;
  crypto::SecretBytes replacement;  // the bytes of the replacement store document
  std::vector<FieldOutcome> outcomes;
  std::string state;
  Reference manifest;
};

// Reads the journal's JSON text; nothing when it is not a well-formed journal (a required member missing or
// of the wrong type, a member given twice, a replacement byte outside 0..255). The replacement's size limit
// is checked by the verification.
std::optional<MigrationJournal> parse_migration_journal(const crypto::SecretBytes& text);

// Checks a published journal against its hash and the vault's manifest entry and returns the replacement
// document; the vault error when anything does not hold.
Result<json> verify_migration_journal(const MigrationJournal& journal, const VaultReader& vault);

}  // namespace kalvenor::device_credentials
