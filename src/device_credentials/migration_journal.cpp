#include "device_credentials/migration_journal.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>

#include "device_credentials/json_reading.hpp"
#include "platform/encoding.hpp"

namespace kalvenor::device_credentials {

namespace {

// Grows a zeroing byte buffer without leaving copies of its content behind.
class ZeroingByteCollector {
 public:
  bool push(std::uint8_t byte, std::size_t limit) {
    if (used_ == limit) return false;
    if (used_ == buffer_.size()) {
      crypto::SecretBytes larger(crypto::Bytes(std::min(limit, std::max<std::size_t>(4096, buffer_.size() * 2))));
      if (used_ > 0) std::memcpy(larger.bytes().data(), buffer_.data(), used_);
      buffer_ = std::move(larger);
    }
    buffer_.bytes()[used_++] = byte;
    return true;
  }
  crypto::SecretBytes take() {
    buffer_.bytes().resize(used_);
    return std::move(buffer_);
  }

 private:
  crypto::SecretBytes buffer_;
  std::size_t used_ = 0;
};

const json* member(const json& object, const char* name) {
  auto found = object.find(name);
  return found == object.end() ? nullptr : &*found;
}

std::optional<std::string> string_member(const json& object, const char* name) {
  const json* value = member(object, name);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::optional<std::uint64_t> unsigned_member(const json& object, const char* name) {
  const json* value = member(object, name);
  if (!value || !value->is_number_unsigned()) return std::nullopt;
  return value->get<std::uint64_t>();
}

std::optional<MigrationBackup> backup_from_json(const json& value) {
  if (!value.is_object() || had_duplicate_member(value)) return std::nullopt;
  auto source = string_member(value, "source");
  auto digest = string_member(value, "digest");
  auto byte_len = unsigned_member(value, "byte_len");
  const json* chunks = member(value, "chunks");
  if (!source || !digest || !byte_len || !chunks || !chunks->is_array()) return std::nullopt;
  MigrationBackup backup{std::move(*source), std::move(*digest), *byte_len, {}};
  for (const json& chunk : *chunks) {
    auto reference = reference_from_json(chunk);
    if (!reference) return std::nullopt;
    backup.chunks.push_back(std::move(*reference));
  }
  return backup;
}

std::optional<std::vector<FieldOutcome>> outcomes_from_json(const json& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<FieldOutcome> outcomes;
  for (const json& outcome : value) {
    if (!outcome.is_object() || had_duplicate_member(outcome)) return std::nullopt;
    auto pointer = string_member(outcome, "pointer");
    auto state = string_member(outcome, "state");
    if (!pointer || !state) return std::nullopt;
    outcomes.push_back({std::move(*pointer), std::move(*state)});
  }
  return outcomes;
}

nlohmann::ordered_json reference_to_canonical_json(const Reference& reference) {
  nlohmann::ordered_json scope;
  scope["purpose"] = reference.scope.purpose;
  scope["target"] = reference.scope.target;
  nlohmann::ordered_json object;
  object["id"] = reference.id;
  object["scope"] = std::move(scope);
  return object;
}

std::string compact(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
}

// SHA-256 (lower-case hex) of the canonical text: the compact JSON array [1, backup, replacement_hash,
// replacement bytes, outcomes, state], with the objects' members in their declared order. Hashed piece by
// piece so that the (up to 64 MiB) text is never held whole.
std::string canonical_digest(const MigrationJournal& journal) {
  nlohmann::ordered_json backup;
  backup["source"] = journal.backup.source;
  backup["digest"] = journal.backup.digest;
  backup["byte_len"] = journal.backup.byte_len;
  backup["chunks"] = nlohmann::ordered_json::array();
  for (const Reference& chunk : journal.backup.chunks) backup["chunks"].push_back(reference_to_canonical_json(chunk));
  nlohmann::ordered_json outcomes = nlohmann::ordered_json::array();
  for (const FieldOutcome& outcome : journal.outcomes) {
    nlohmann::ordered_json object;
    object["pointer"] = outcome.pointer;
    object["state"] = outcome.state;
    outcomes.push_back(std::move(object));
  }
  const std::string head = "[1," + compact(backup) + "," + compact(journal.replacement_hash) + ",[";
  const std::string tail = "]," + compact(outcomes) + "," + compact(journal.state) + "]";

  crypto::StreamingHash digest;
  digest.update(head);
  char piece[5];  // at most ",255"
  for (std::size_t i = 0; i < journal.replacement.size(); ++i) {
    const int length = std::snprintf(piece, sizeof piece, i == 0 ? "%u" : ",%u", journal.replacement.data()[i]);
    digest.update(piece, static_cast<std::size_t>(length));
  }
  crypto::secure_zero(piece, sizeof piece);
  digest.update(tail);
  auto hashed = digest.finish();
  if (!hashed) return {};
  return encoding::hex_encode(*hashed);
}

}  // namespace

std::optional<MigrationJournal> parse_migration_journal(const crypto::SecretBytes& text) {
  // The replacement bytes go straight into a zeroing buffer instead of the parsed document.
  ZeroingByteCollector replacement;
  std::string top_level_key;
  bool in_replacement = false;
  bool saw_replacement = false;
  bool replacement_valid = true;
  std::vector<bool> duplicates;
  std::vector<std::vector<std::string>> member_names;

  auto callback = [&](int depth, json::parse_event_t event, json& parsed) -> bool {
    switch (event) {
      case json::parse_event_t::object_start:
        if (in_replacement) replacement_valid = false;
        member_names.emplace_back();
        duplicates.push_back(false);
        return true;
      case json::parse_event_t::key: {
        auto name = parsed.get<std::string>();
        auto& names = member_names.back();
        if (std::find(names.begin(), names.end(), name) != names.end()) duplicates.back() = true;
        names.push_back(name);
        if (depth == 1) top_level_key = std::move(name);
        return true;
      }
      case json::parse_event_t::object_end:
        if (duplicates.back())
          parsed[std::string(
              "\xff\xfe"
              "duplicate-member")] = true;
        member_names.pop_back();
        duplicates.pop_back();
        return true;
      case json::parse_event_t::array_start:
        if (in_replacement) {
          replacement_valid = false;
        } else if (depth == 1 && top_level_key == "replacement") {
          if (saw_replacement) replacement_valid = false;
          in_replacement = saw_replacement = true;
        }
        return true;
      case json::parse_event_t::array_end:
        if (depth == 1 && in_replacement) in_replacement = false;
        return true;
      case json::parse_event_t::value:
        if (in_replacement && depth == 2) {
          if (!parsed.is_number_unsigned() || parsed.get<std::uint64_t>() > 255 ||
              !replacement.push(static_cast<std::uint8_t>(parsed.get<std::uint64_t>()), kMaxJournalSize)) {
            replacement_valid = false;
          }
          parsed = 0;
          return false;
        }
        return true;
    }
    return true;
  };

  auto parsed = parse_json(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()), callback);
  if (!parsed) return std::nullopt;
  json document = std::move(*parsed);
  if (!replacement_valid || !saw_replacement) return std::nullopt;
  if (!document.is_object() || had_duplicate_member(document)) return std::nullopt;

  auto version = unsigned_member(document, "version");
  const json* backup_value = member(document, "backup");
  auto replacement_hash = string_member(document, "replacement_hash");
  const json* outcomes_value = member(document, "outcomes");
  auto state = string_member(document, "state");
  const json* manifest_value = member(document, "manifest");
  if (!version || *version > std::numeric_limits<std::uint32_t>::max() || !backup_value || !replacement_hash ||
      !outcomes_value || !state || !manifest_value) {
    return std::nullopt;
  }
  auto backup = backup_from_json(*backup_value);
  auto outcomes = outcomes_from_json(*outcomes_value);
  auto manifest = reference_from_json(*manifest_value);
  if (!backup || !outcomes || !manifest) return std::nullopt;

  return MigrationJournal{static_cast<std::uint32_t>(*version),
                          std::move(*backup),
                          std::move(*replacement_hash),
                          replacement.take(),
                          std::move(*outcomes),
                          std::move(*state),
                          std::move(*manifest)};
}

Result<json> verify_migration_journal(const MigrationJournal& journal, const VaultReader& vault) {
  if (journal.version != 1 || journal.state != kPublishedState || journal.backup.source != "devices" ||
      journal.replacement.size() > kMaxReplacementSize) {
    return vault_error();
  }
  if (hash(journal.replacement) != journal.replacement_hash) return vault_error();
  if (journal.manifest.scope.purpose != "migration_manifest" ||
      journal.manifest.scope.target != "devices:" + journal.backup.digest) {
    return vault_error();
  }
  std::string expected_digest;
  try {
    expected_digest = canonical_digest(journal);
  } catch (const nlohmann::json::exception&) {
    return vault_error();
  }
  auto manifest = vault.resolve(journal.manifest);
  if (!manifest) return std::unexpected(manifest.error());
  if (expected_digest.empty() ||
      std::string_view(reinterpret_cast<const char*>(manifest->data()), manifest->size()) != expected_digest) {
    return vault_error();
  }
  auto document = parse_json_marking_duplicates(journal.replacement.data(),
                                                journal.replacement.data() + journal.replacement.size());
  if (!document) return vault_error();
  return std::move(*document);
}

}  // namespace kalvenor::device_credentials
