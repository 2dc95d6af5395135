// Test-only producer of credential vaults, key files, migration journals and device store files, written
// from the file layouts alone (it shares no code with the reader), so that the tests drive the real reader.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"
#include "platform/sqlite.hpp"

namespace kalvenor::test {

// The label that opens every entry's associated data.
inline constexpr std::string_view kVaultLabel = "kalvenor.credential-vault.v1";

// A JSON string literal: `"` and `\` escaped, \b \t \n \f \r, other control characters as \u00xx (lower-case
// hex), everything else (non-ASCII, "/") as itself.
std::string json_string_literal(std::string_view text);

// The associated data of one entry.
std::string vault_associated_data(std::string_view installation, std::string_view id, std::string_view purpose,
                                  std::string_view target);

// The target document text of a connection, with the members in an order of the writer's own.
std::string ssh_target(std::string_view endpoint, std::string_view username, std::string_view auth_method = "password");
std::string telnet_target(std::string_view endpoint, std::string_view username);
std::string snmp_target(std::string_view endpoint, std::string_view username, std::string_view version,
                        std::string_view security_level = "authNoPriv", std::string_view auth_protocol = "sha1",
                        std::string_view priv_protocol = "aes128");

// A secret member that points into the vault.
json ready_reference(const json& credential_ref);

class CredentialVaultWriter {
 public:
  // Creates "credentials.vault.sqlite3" (ready, with a fresh installation id and key) in `data_dir`, and the
  // key file ".credential-keys/{installation}.key" (directory 0700, file 0600).
  explicit CredentialVaultWriter(std::filesystem::path data_dir);

  // Seals `plaintext` under a new entry and answers its `credentialRef` object.
  json add_secret(std::string_view purpose, std::string_view target, std::string_view plaintext);
  // Seals an entry with the given id and associated data (a different one than the reader expects makes it
  // undecryptable).
  void add_entry(std::string_view id, std::string_view purpose, std::string_view target, std::string_view plaintext,
                 const std::string& associated_data);
  // Stores an entry exactly as given.
  void insert_raw(std::string_view id, std::string_view purpose, std::string_view target,
                  const std::vector<std::uint8_t>& nonce, const std::vector<std::uint8_t>& ciphertext);

  sqlite::Database open_database() const;
  const std::filesystem::path& data_dir() const { return data_dir_; }
  std::filesystem::path vault_path() const;
  std::filesystem::path key_directory() const;
  std::filesystem::path key_file() const;
  const std::string& installation() const { return installation_; }
  const std::vector<std::uint8_t>& key() const { return key_; }

 private:
  std::filesystem::path data_dir_;
  std::string installation_;
  std::vector<std::uint8_t> key_;
};

// Writes the interface's store file "devices.json" holding `devices` as its device list.
void write_device_store(const std::filesystem::path& data_dir, const json& devices);

// A migration journal whose replacement document is `replacement_document` (the text of a store document).
struct JournalFile {
  std::string replacement_document;
  std::string state = "published";
  std::string backup_digest = "3f4c0d5e";
};

// Writes ".credentials-devices.migration.json" and seals its manifest entry (and one backup chunk) in the
// vault. Answers the journal as written, for tests that then change it.
json write_migration_journal(CredentialVaultWriter& vault, const JournalFile& file);
// Replaces the journal file's content with `journal` as it stands (the manifest is not resealed).
void rewrite_migration_journal(const std::filesystem::path& data_dir, const json& journal);

}  // namespace kalvenor::test
