#include "device_credentials/secret_resolution.hpp"

#include <cmath>

#include "device_credentials/device_store.hpp"
#include "device_credentials/json_reading.hpp"
#include "device_credentials/migration_journal.hpp"
#include "device_credentials/vault_reader.hpp"

namespace kalvenor::device_credentials {

namespace fs = std::filesystem;

namespace {

using Secrets = std::vector<std::optional<crypto::SecretString>>;

Secrets nothing_for(const std::vector<SecretField>& fields) { return Secrets(fields.size()); }

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(const crypto::SecretBytes& bytes) {
  const std::uint8_t* p = bytes.data();
  const std::uint8_t* end = p + bytes.size();
  while (p < end) {
    const std::uint8_t lead = *p;
    std::size_t length = 0;
    std::uint32_t min = 0;
    std::uint32_t code = 0;
    if (lead < 0x80) {
      ++p;
      continue;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2, min = 0x80, code = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3, min = 0x800, code = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4, min = 0x10000, code = lead & 0x07;
    } else {
      return false;
    }
    if (static_cast<std::size_t>(end - p) < length) return false;
    for (std::size_t i = 1; i < length; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      code = (code << 6) | (p[i] & 0x3F);
    }
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    p += length;
  }
  return true;
}

// Copies a decrypted secret into a zeroing string. The capacity is kept above the small-string size so the
// text lives on the heap and moving it leaves no copy behind.
crypto::SecretString secret_text(const crypto::SecretBytes& bytes) {
  std::string text;
  text.reserve(std::max<std::size_t>(bytes.size(), 64));
  text.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return crypto::SecretString(std::move(text));
}

// For ssh the stored method decides which login secret is looked at: the other one is skipped.
bool skipped_for_method(std::string_view protocol, const std::string& member, const std::string& method) {
  if (protocol != "ssh") return false;
  if (member == "privateKey") return method != "private_key";
  if (member == "password") return method != "password";
  return false;
}

// The journal, when a looked-at member is missing from the stored connection and a published journal exists.
Result<std::optional<MigrationJournal>> journal_if_needed(const fs::path& data_dir, std::string_view protocol,
                                                          const json& stored, const std::string& method,
                                                          const std::vector<SecretField>& fields) {
  for (const SecretField& field : fields) {
    if (field.member == "enablePassword" || skipped_for_method(protocol, field.member, method)) continue;
    if (stored.contains(field.member)) continue;
    auto file = read_bounded(data_dir / kMigrationJournalFileName, kMaxJournalSize);
    if (!file) return std::unexpected(file.error());
    if (!*file) return std::optional<MigrationJournal>();
    auto journal = parse_migration_journal(**file);
    if (!journal) return vault_error();
    if (journal->state != kPublishedState) return std::optional<MigrationJournal>();
    return std::optional<MigrationJournal>(std::move(*journal));
  }
  return std::optional<MigrationJournal>();
}

// Resolves one member value that holds a reference object.
Result<crypto::SecretString> resolve_reference(const json& value, const SecretField& field, const json& stored_target,
                                               const VaultReader& vault) {
  auto status = value.find("credentialStatus");
  if (status == value.end() || !status->is_string() || status->get_ref<const std::string&>() != "ready") {
    return vault_error();
  }
  auto reference_value = value.find("credentialRef");
  if (reference_value == value.end()) return vault_error();
  auto reference = reference_from_json(*reference_value);
  if (!reference || reference->scope.purpose != field.purpose) return vault_error();
  const auto scope_target = parse_json(reference->scope.target);
  if (!scope_target || *scope_target != stored_target) return vault_error();
  auto plaintext = vault.resolve(*reference);
  if (!plaintext) return std::unexpected(plaintext.error());
  if (!is_valid_utf8(*plaintext)) return vault_error();
  return secret_text(*plaintext);
}

// The installation's obfuscation passphrase: the settings file's "obfuscationPassphrase" when it holds one, else
// the one every installation shares.
Result<crypto::SecretString> obfuscation_passphrase(const fs::path& data_dir) {
  auto file = read_bounded(data_dir / kAppSettingsFileName, kMaxDeviceStoreSize);
  if (!file) return std::unexpected(file.error());
  if (*file) {
    auto settings = parse_json_marking_duplicates((*file)->data(), (*file)->data() + (*file)->size());
    if (settings && settings->is_object()) {
      ScrubOnExit scrub;
      scrub.add(*settings);
      auto passphrase = settings->find("obfuscationPassphrase");
      if (passphrase != settings->end() && passphrase->is_string() &&
          !passphrase->get_ref<const std::string&>().empty()) {
        return crypto::SecretString(std::string(passphrase->get_ref<const std::string&>()));
      }
    }
  }
  return crypto::SecretString(std::string(kDefaultObfuscationPassphrase));
}

}  // namespace

std::optional<crypto::SecretString> text_secret(const json& value, std::string_view passphrase) {
  const bool number = value.is_number_integer() || value.is_number_unsigned() ||
                      (value.is_number_float() && std::isfinite(value.get<double>()));
  if (!value.is_string() && !number) return std::nullopt;
  // Copied straight from the value into the text it hands over: no intermediate string keeps a copy.
  crypto::SecretString held(value.is_string() ? std::string(value.get_ref<const std::string&>()) : value.dump());
  // As the interface reads it: at most three layers, an earlier save may have sealed the text more than once.
  for (int layer = 0; layer < 3 && held.str().starts_with(crypto::kPassphraseSealedPrefix); ++layer) {
    auto opened = crypto::passphrase_open(held.str(), passphrase);
    if (!opened || opened->size() == 0 || !is_valid_utf8(*opened)) return std::nullopt;
    held = secret_text(*opened);
  }
  if (held.empty() || held.str().starts_with(crypto::kPassphraseSealedPrefix)) return std::nullopt;
  return held;
}

Result<Secrets> resolve_fields(const fs::path& data_dir, std::string_view device_id, std::string_view protocol,
                               json request, const std::vector<SecretField>& fields) {
  std::optional<json> store;
  std::optional<json> stored;
  std::optional<json> replacement_document;
  std::optional<json> replacement_connection;
  // Every document and copy taken from the store or the journal's replacement is scrubbed on the way out
  // (declared after them, so it runs before they are destroyed).
  ScrubOnExit scrub;
  {
    auto file = read_bounded(data_dir / kDeviceStoreFileName, kMaxDeviceStoreSize);
    if (!file) return std::unexpected(file.error());
    if (!*file) return nothing_for(fields);
    store = parse_json_marking_duplicates((*file)->data(), (*file)->data() + (*file)->size());
    if (!store) return vault_error();
    scrub.add(*store);
  }  // the file's bytes are zeroed here

  const std::string connection_key = std::string(protocol) + "Config";
  stored = find_connection(*store, device_id, connection_key);
  if (!stored) return nothing_for(fields);
  scrub.add(*stored);

  auto stored_target = target(*stored, protocol);
  if (!stored_target) return vault_error();
  std::string method;
  if (protocol == "ssh") {
    method = (*stored_target)["options"]["authMethod"].get<std::string>();
    request["authMethod"] = method;
  }
  auto request_target = target(request, protocol);
  if (!request_target || *request_target != *stored_target) return vault_error();

  auto journal = journal_if_needed(data_dir, protocol, *stored, method, fields);
  if (!journal) return std::unexpected(journal.error());

  // What the looked-at members hold: vault references, texts sealed under the passphrase (or plain), nothing.
  const auto any_stored = [&](auto holds) {
    return std::any_of(fields.begin(), fields.end(), [&](const SecretField& field) {
      if (skipped_for_method(protocol, field.member, method)) return false;
      auto value = stored->find(field.member);
      return value != stored->end() && holds(*value);
    });
  };
  const bool any_reference = any_stored([](const json& value) { return value.is_object(); });
  if (!*journal && !any_reference &&
      !any_stored([](const json& value) { return value.is_string() || value.is_number(); })) {
    return nothing_for(fields);
  }

  // The vault is opened only when a reference or the journal needs it.
  std::optional<VaultReader> vault;
  if (*journal || any_reference) {
    auto opened = VaultReader::open(data_dir);
    if (!opened) return std::unexpected(opened.error());
    vault.emplace(std::move(*opened));
  }
  std::optional<crypto::SecretString> passphrase;

  if (*journal) {
    auto replacement = verify_migration_journal(**journal, *vault);
    if (!replacement) return std::unexpected(replacement.error());
    replacement_document = std::move(*replacement);
    scrub.add(*replacement_document);
    replacement_connection = find_connection(*replacement_document, device_id, connection_key);
    if (replacement_connection) scrub.add(*replacement_connection);
  }
  // A replacement connection counts only when it is the same endpoint as the stored one.
  const bool use_replacement = replacement_connection && target(*replacement_connection, protocol) == stored_target;

  Secrets results;
  for (const SecretField& field : fields) {
    const json* value = nullptr;
    if (!skipped_for_method(protocol, field.member, method)) {
      if (auto own = stored->find(field.member); own != stored->end()) {
        value = &*own;
      } else if (use_replacement) {
        if (auto moved = replacement_connection->find(field.member); moved != replacement_connection->end()) {
          value = &*moved;
        }
      }
    }
    if (value && (value->is_string() || value->is_number())) {
      // A secret the interface keeps in the store itself, sealed under the installation's passphrase: opened here,
      // where it is used, so the window need not hold it.
      if (!passphrase) {
        auto read = obfuscation_passphrase(data_dir);
        if (!read) return std::unexpected(read.error());
        passphrase.emplace(std::move(*read));
      }
      results.push_back(text_secret(*value, passphrase->str()));
      continue;
    }
    if (!value || !value->is_object() || !vault) {
      results.emplace_back();
      continue;
    }
    auto secret = resolve_reference(*value, field, *stored_target, *vault);
    if (!secret) return std::unexpected(secret.error());
    results.emplace_back(std::move(*secret));
  }
  return results;
}

}  // namespace kalvenor::device_credentials
