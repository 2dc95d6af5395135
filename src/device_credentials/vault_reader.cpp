#include "device_credentials/vault_reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "device_credentials/device_credentials.hpp"
#include "device_credentials/json_reading.hpp"
#include "device_credentials/platform_key_store.hpp"

namespace kalvenor::device_credentials {

namespace fs = std::filesystem;

std::unexpected<Error> vault_error() { return fail(kVaultError); }

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Closes a file descriptor on scope exit.
struct FileDescriptor {
  int fd;
  ~FileDescriptor() {
    if (fd >= 0) ::close(fd);
  }
};

struct FinalizeStatement {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using StatementHandle = std::unique_ptr<sqlite3_stmt, FinalizeStatement>;

StatementHandle prepare(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return nullptr;
  }
  return StatementHandle(stmt);
}

// The first row of a query, or nothing when there is none or the query fails.
bool step_to_first_row(sqlite3_stmt* stmt) { return stmt && sqlite3_step(stmt) == SQLITE_ROW; }

// A column that must hold an SQLite TEXT value.
std::optional<std::string> text_column(sqlite3_stmt* stmt, int column) {
  if (sqlite3_column_type(stmt, column) != SQLITE_TEXT) return std::nullopt;
  const auto* text = sqlite3_column_text(stmt, column);
  return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)));
}

// A column that must hold an SQLite BLOB value.
std::optional<crypto::Bytes> blob_column(sqlite3_stmt* stmt, int column) {
  if (sqlite3_column_type(stmt, column) != SQLITE_BLOB) return std::nullopt;
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt, column));
  const auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt, column));
  return size == 0 ? crypto::Bytes{} : crypto::Bytes(data, data + size);
}

std::optional<std::uint32_t> pragma_u32(sqlite3* db, std::string_view pragma) {
  auto stmt = prepare(db, pragma);
  if (!step_to_first_row(stmt.get()) || sqlite3_column_type(stmt.get(), 0) != SQLITE_INTEGER) return std::nullopt;
  return static_cast<std::uint32_t>(sqlite3_column_int64(stmt.get(), 0));
}

bool group_or_others_bits_set(const struct stat& info) { return (info.st_mode & 077) != 0; }

bool constant_time_equal(const crypto::Bytes& a, const crypto::Bytes& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

std::optional<std::string> parse_uuid(std::string_view text) {
  if (text.size() == 45 && text.substr(0, 9) == "urn:uuid:") text.remove_prefix(9);
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
  std::string digits;
  if (text.size() == 36) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      const bool hyphen_position = i == 8 || i == 13 || i == 18 || i == 23;
      if (hyphen_position != (text[i] == '-')) return std::nullopt;
      if (!hyphen_position) digits.push_back(text[i]);
    }
  } else if (text.size() == 32) {
    digits = text;
  } else {
    return std::nullopt;
  }
  std::string formatted;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (hex_value(digits[i]) < 0) return std::nullopt;
    if (i == 8 || i == 12 || i == 16 || i == 20) formatted.push_back('-');
    formatted.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(digits[i]))));
  }
  return formatted;
}

std::optional<Reference> reference_from_json(const json& value) {
  if (!value.is_object() || value.size() != 2 || !value.contains("id") || !value.contains("scope")) return std::nullopt;
  const json& id = value["id"];
  const json& scope = value["scope"];
  if (!id.is_string() || !scope.is_object() || scope.size() != 2) return std::nullopt;
  if (!scope.contains("purpose") || !scope.contains("target")) return std::nullopt;
  const json& purpose = scope["purpose"];
  const json& target = scope["target"];
  if (!purpose.is_string() || !target.is_string()) return std::nullopt;
  // A duplicated member adds a marker member, so the size checks above already refuse it; kept explicit.
  if (had_duplicate_member(value) || had_duplicate_member(scope)) return std::nullopt;
  auto canonical_id = parse_uuid(id.get<std::string>());
  if (!canonical_id) return std::nullopt;
  return Reference{*canonical_id, Scope{purpose.get<std::string>(), target.get<std::string>()}};
}

std::string hash(std::string_view data) { return crypto::sha256_hex(data); }

Result<std::optional<crypto::SecretBytes>> read_bounded(const fs::path& path, std::size_t limit) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return std::optional<crypto::SecretBytes>();
    return vault_error();
  }
  if (!S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) > limit) return vault_error();

  FileDescriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)};
  if (file.fd < 0) return vault_error();
  // Sized (not reserved) so that the zeroing on release covers every byte that was ever read; growth copies
  // into a new buffer and the old one is zeroed as it goes.
  crypto::SecretBytes buffer(crypto::Bytes(std::min<std::size_t>(static_cast<std::size_t>(info.st_size), limit) + 1));
  std::size_t used = 0;
  while (true) {
    if (used == buffer.size()) {
      if (used > limit) return vault_error();  // the file grew past the limit
      crypto::SecretBytes larger(crypto::Bytes(std::min(limit + 1, buffer.size() * 2)));
      std::memcpy(larger.bytes().data(), buffer.data(), used);
      buffer = std::move(larger);
    }
    const ssize_t count = ::read(file.fd, buffer.bytes().data() + used, buffer.size() - used);
    if (count < 0) {
      if (errno == EINTR) continue;
      return vault_error();
    }
    if (count == 0) break;
    used += static_cast<std::size_t>(count);
  }
  if (used > limit) return vault_error();
  buffer.bytes().resize(used);  // shrinking keeps the allocation: the tail was never written
  return std::optional<crypto::SecretBytes>(std::move(buffer));
}

Result<crypto::SecretBytes> load_native_key(const fs::path& vault_path, const std::string& installation) {
  const fs::path key_directory = vault_path.parent_path() / kKeyDirectoryName;
  const fs::path key_file = key_directory / (installation + ".key");

  struct stat key_info {};
  if (::lstat(key_file.c_str(), &key_info) != 0) {
    auto key = platform_vault_key(installation);
    if (!key) return vault_error();
    return std::move(*key);
  }

  struct stat vault_info {};
  struct stat directory_info {};
  if (::stat(vault_path.c_str(), &vault_info) != 0) return vault_error();
  if (::lstat(key_directory.c_str(), &directory_info) != 0 || !S_ISDIR(directory_info.st_mode)) return vault_error();
  if (group_or_others_bits_set(directory_info) || group_or_others_bits_set(key_info)) return vault_error();
  if (key_info.st_uid != directory_info.st_uid || key_info.st_uid != vault_info.st_uid) return vault_error();

  auto key = read_bounded(key_file, kVaultKeySize);
  if (!key || !*key) return vault_error();
  return std::move(**key);
}

std::string associated_data(std::string_view installation, std::string_view id, const Scope& scope) {
  // ordered_json keeps `purpose` before `target`; compact dump writes non-ASCII as itself. Throws on text
  // that is not UTF-8.
  nlohmann::ordered_json scope_object;
  scope_object["purpose"] = scope.purpose;
  scope_object["target"] = scope.target;
  nlohmann::ordered_json document = nlohmann::ordered_json::array(
      {std::string(kVaultLabel), std::string(installation), std::string(id), std::move(scope_object)});
  return document.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
}

// Opened for each device command and never kept: the vault belongs to another writer and is only read here, and
// every use checks the key file's owner and mode again and holds the key no longer than the command.
Result<VaultReader> VaultReader::open(const fs::path& data_dir) {
  const fs::path vault_path = data_dir / kVaultFileName;
  struct stat info {};
  if (::lstat(vault_path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return vault_error();

  sqlite3* raw = nullptr;
  const int opened = sqlite3_open_v2(vault_path.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW, nullptr);
  std::unique_ptr<sqlite3, CloseDatabase> db(raw);
  if (opened != SQLITE_OK) return vault_error();
  sqlite3_busy_timeout(db.get(), 5000);

  if (pragma_u32(db.get(), "PRAGMA user_version") != kVaultUserVersion) return vault_error();
  if (pragma_u32(db.get(), "PRAGMA application_id") != kVaultApplicationId) return vault_error();

  auto stmt = prepare(db.get(), "SELECT installation,state,key_check FROM metadata WHERE singleton=1");
  if (!step_to_first_row(stmt.get())) return vault_error();
  auto installation = text_column(stmt.get(), 0);
  auto state = text_column(stmt.get(), 1);
  auto key_check = blob_column(stmt.get(), 2);
  stmt.reset();
  if (!installation || !state || !key_check || *state != "ready" || !parse_uuid(*installation)) return vault_error();

  auto key = load_native_key(vault_path, *installation);
  if (!key) return std::unexpected(key.error());
  if (key->size() != kVaultKeySize || key_check->size() != 32) return vault_error();
  if (!constant_time_equal(crypto::sha256(key->bytes()), *key_check)) return vault_error();

  return VaultReader(std::move(db), std::move(*installation), std::move(*key));
}

Result<crypto::SecretBytes> VaultReader::resolve(const Reference& reference) const {
  auto stmt = prepare(db_.get(), "SELECT nonce,ciphertext FROM credentials WHERE id=?1 AND purpose=?2 AND target=?3");
  if (!stmt) return vault_error();
  sqlite3_bind_text(stmt.get(), 1, reference.id.data(), static_cast<int>(reference.id.size()), SQLITE_TRANSIENT);
  sqlite3_bind_text(stmt.get(), 2, reference.scope.purpose.data(), static_cast<int>(reference.scope.purpose.size()),
                    SQLITE_TRANSIENT);
  sqlite3_bind_text(stmt.get(), 3, reference.scope.target.data(), static_cast<int>(reference.scope.target.size()),
                    SQLITE_TRANSIENT);
  if (!step_to_first_row(stmt.get())) return vault_error();
  auto nonce = blob_column(stmt.get(), 0);
  auto sealed = blob_column(stmt.get(), 1);
  if (!nonce || !sealed || nonce->size() != kNonceSize || sealed->size() > kMaxCiphertextSize ||
      sealed->size() < kTagSize) {
    return vault_error();
  }
  const crypto::Bytes tag(sealed->end() - kTagSize, sealed->end());
  sealed->resize(sealed->size() - kTagSize);
  std::string aad;
  try {
    aad = associated_data(installation_, reference.id, reference.scope);
  } catch (const nlohmann::json::exception&) {
    return vault_error();
  }
  auto plaintext = crypto::aes256_gcm_decrypt(key_.bytes(), *nonce, *sealed, tag, aad);
  if (!plaintext) return vault_error();
  return std::move(*plaintext);
}

}  // namespace kalvenor::device_credentials
