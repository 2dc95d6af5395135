#include "support/credential_vault_writer.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>

#include "platform/crypto.hpp"
#include "platform/encoding.hpp"
#include "platform/uuid.hpp"

namespace kalvenor::test {

namespace fs = std::filesystem;

namespace {

void write_file(const fs::path& path, std::string_view content, fs::perms mode) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path.string());
  fs::permissions(path, mode);
}

template <class T>
T must(Result<T> result) {
  if (!result) throw std::runtime_error(result.error().message);
  return std::move(*result);
}

void must(Result<void> result) {
  if (!result) throw std::runtime_error(result.error().message);
}

std::string compact(const json& value) { return value.dump(); }

}  // namespace

std::string json_string_literal(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20) {
          char escaped[7];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
          out += escaped;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string vault_associated_data(std::string_view installation, std::string_view id, std::string_view purpose,
                                  std::string_view target) {
  return "[" + json_string_literal(kVaultLabel) + "," + json_string_literal(installation) + "," +
         json_string_literal(id) + ",{\"purpose\":" + json_string_literal(purpose) +
         ",\"target\":" + json_string_literal(target) + "}]";
}

std::string ssh_target(std::string_view endpoint, std::string_view username, std::string_view auth_method) {
  return "{\"username\":" + json_string_literal(username) +
         ",\"protocol\":\"ssh\",\"options\":{\"authMethod\":" + json_string_literal(auth_method) +
         "},\"endpoint\":" + json_string_literal(endpoint) + "}";
}

std::string telnet_target(std::string_view endpoint, std::string_view username) {
  return "{\"protocol\":\"telnet\",\"endpoint\":" + json_string_literal(endpoint) +
         ",\"username\":" + json_string_literal(username) + ",\"options\":{}}";
}

std::string snmp_target(std::string_view endpoint, std::string_view username, std::string_view version,
                        std::string_view security_level, std::string_view auth_protocol,
                        std::string_view priv_protocol) {
  return "{\"protocol\":\"snmp\",\"endpoint\":" + json_string_literal(endpoint) +
         ",\"username\":" + json_string_literal(username) +
         ",\"options\":{\"privProtocol\":" + json_string_literal(priv_protocol) +
         ",\"authProtocol\":" + json_string_literal(auth_protocol) +
         ",\"securityLevel\":" + json_string_literal(security_level) + ",\"version\":" + json_string_literal(version) +
         "}}";
}

json ready_reference(const json& credential_ref) {
  return {{"credentialStatus", "ready"}, {"credentialRef", credential_ref}};
}

CredentialVaultWriter::CredentialVaultWriter(fs::path data_dir)
    : data_dir_(std::move(data_dir)), installation_(uuid_v4()), key_(crypto::random_bytes(32)) {
  auto db = open_database();
  must(db.exec_script(
      "PRAGMA application_id = 1263946836;"
      "PRAGMA user_version = 1;"
      "CREATE TABLE metadata (singleton INTEGER PRIMARY KEY CHECK (singleton = 1), installation TEXT NOT NULL,"
      " state TEXT NOT NULL, key_check BLOB NOT NULL);"
      "CREATE TABLE credentials (id TEXT PRIMARY KEY, purpose TEXT NOT NULL, target TEXT NOT NULL,"
      " nonce BLOB NOT NULL, ciphertext BLOB NOT NULL);"));
  const auto key_check = crypto::sha256(key_);
  auto insert =
      must(db.prepare("INSERT INTO metadata (singleton, installation, state, key_check) VALUES (1, ?1, 'ready', ?2)"));
  insert.bind(1, installation_);
  insert.bind_blob(2, key_check.data(), key_check.size());
  must(insert.run());

  fs::create_directories(key_directory());
  fs::permissions(key_directory(), fs::perms::owner_all);
  write_file(key_file(), std::string_view(reinterpret_cast<const char*>(key_.data()), key_.size()),
             fs::perms::owner_read | fs::perms::owner_write);
}

fs::path CredentialVaultWriter::vault_path() const { return data_dir_ / "credentials.vault.sqlite3"; }
fs::path CredentialVaultWriter::key_directory() const { return data_dir_ / ".credential-keys"; }
fs::path CredentialVaultWriter::key_file() const { return key_directory() / (installation_ + ".key"); }

sqlite::Database CredentialVaultWriter::open_database() const {
  auto db = must(sqlite::Database::open(vault_path()));
  // Test vaults need no durability: skipping the syncs keeps the many small writes quick.
  must(db.exec_script("PRAGMA synchronous = OFF;"));
  return db;
}

void CredentialVaultWriter::insert_raw(std::string_view id, std::string_view purpose, std::string_view target,
                                       const std::vector<std::uint8_t>& nonce,
                                       const std::vector<std::uint8_t>& ciphertext) {
  auto db = open_database();
  auto insert =
      must(db.prepare("INSERT INTO credentials (id, purpose, target, nonce, ciphertext) VALUES (?1, ?2, ?3, ?4, ?5)"));
  insert.bind(1, id).bind(2, purpose).bind(3, target);
  insert.bind_blob(4, nonce.data(), nonce.size());
  insert.bind_blob(5, ciphertext.data(), ciphertext.size());
  must(insert.run());
}

void CredentialVaultWriter::add_entry(std::string_view id, std::string_view purpose, std::string_view target,
                                      std::string_view plaintext, const std::string& associated_data) {
  const auto nonce = crypto::random_bytes(12);
  auto sealed = must(crypto::aes256_gcm_encrypt(key_, nonce, plaintext, associated_data));
  sealed.ciphertext.insert(sealed.ciphertext.end(), sealed.tag.begin(), sealed.tag.end());
  insert_raw(id, purpose, target, nonce, sealed.ciphertext);
}

json CredentialVaultWriter::add_secret(std::string_view purpose, std::string_view target, std::string_view plaintext) {
  const std::string id = uuid_v4();
  add_entry(id, purpose, target, plaintext, vault_associated_data(installation_, id, purpose, target));
  return {{"id", id}, {"scope", {{"purpose", purpose}, {"target", target}}}};
}

void write_device_store(const fs::path& data_dir, const json& devices) {
  const json store = {{"devices",
                       {{"devices", devices},
                        {"lastSync", "2026-12-01T08:00:00.000Z"},
                        {"migrationVersions", {{"juniperVendor", "juniper-v1"}}}}}};
  write_file(data_dir / "devices.json", store.dump(2), fs::perms::owner_read | fs::perms::owner_write);
}

json write_migration_journal(CredentialVaultWriter& vault, const JournalFile& file) {
  const std::string& replacement = file.replacement_document;
  const std::string replacement_hash = crypto::sha256_hex(replacement);
  const json chunk = vault.add_secret("migration_backup", "devices:" + file.backup_digest, "{\"devices\":{}}");
  // The chunk id is written in upper case: the canonical text carries the hyphenated lower-case form.
  std::string upper_id = chunk["id"].get<std::string>();
  for (char& c : upper_id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string outcome_pointer = "/devices/devices/0/sshConfig/password";

  std::string bytes_text;
  json bytes = json::array();
  for (unsigned char c : replacement) {
    bytes_text += (bytes_text.empty() ? "" : ",") + std::to_string(c);
    bytes.push_back(c);
  }
  const std::string chunk_text = "{\"id\":" + json_string_literal(chunk["id"].get<std::string>()) +
                                 ",\"scope\":{\"purpose\":\"migration_backup\",\"target\":" +
                                 json_string_literal("devices:" + file.backup_digest) + "}}";
  const std::string canonical = "[1,{\"source\":\"devices\",\"digest\":" + json_string_literal(file.backup_digest) +
                                ",\"byte_len\":14,\"chunks\":[" + chunk_text + "]}," +
                                json_string_literal(replacement_hash) + ",[" + bytes_text +
                                "],[{\"pointer\":" + json_string_literal(outcome_pointer) +
                                ",\"state\":\"migrated\"}]," + json_string_literal(file.state) + "]";
  const json manifest =
      vault.add_secret("migration_manifest", "devices:" + file.backup_digest, crypto::sha256_hex(canonical));

  json journal = {{"version", 1},
                  {"backup",
                   {{"source", "devices"},
                    {"digest", file.backup_digest},
                    {"byte_len", 14},
                    {"chunks", json::array({{{"id", upper_id}, {"scope", chunk["scope"]}}})}}},
                  {"replacement_hash", replacement_hash},
                  {"replacement", bytes},
                  {"outcomes", json::array({{{"pointer", outcome_pointer}, {"state", "migrated"}}})},
                  {"state", file.state},
                  {"manifest", manifest},
                  {"written_by", "test writer"}};
  rewrite_migration_journal(vault.data_dir(), journal);
  return journal;
}

void rewrite_migration_journal(const fs::path& data_dir, const json& journal) {
  write_file(data_dir / ".credentials-devices.migration.json", compact(journal),
             fs::perms::owner_read | fs::perms::owner_write);
}

}  // namespace kalvenor::test
