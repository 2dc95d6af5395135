// The credential vault reader against vaults, key files and entries produced by the test writer.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "device_credentials/device_credentials.hpp"
#include "device_credentials/json_reading.hpp"
#include "device_credentials/platform_key_store.hpp"
#include "device_credentials/vault_reader.hpp"
#include "platform/crypto.hpp"
#include "platform/uuid.hpp"
#include "support/credential_vault_writer.hpp"
#include "support/temp_dir.hpp"

namespace kalvenor::device_credentials {
namespace {

namespace fs = std::filesystem;
using test::CredentialVaultWriter;

std::string text_of(const crypto::SecretBytes& bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

void overwrite(const fs::path& path, std::string_view content) {
  const auto mode = fs::status(path).permissions();
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(content.data(), static_cast<std::streamsize>(content.size()));
  fs::permissions(path, mode);
}

void run_sql(const CredentialVaultWriter& vault, const std::string& sql) {
  auto db = vault.open_database();
  ASSERT_TRUE(db.exec_script(sql)) << sql;
}

Reference reference_of(const json& credential_ref) {
  auto reference = reference_from_json(credential_ref);
  EXPECT_TRUE(reference);
  return reference.value_or(Reference{});
}

// Installs a platform key lookup for one test and removes it afterwards.
class PlatformKeyLookupGuard {
 public:
  explicit PlatformKeyLookupGuard(PlatformKeyLookup lookup) { set_platform_key_lookup(std::move(lookup)); }
  ~PlatformKeyLookupGuard() { set_platform_key_lookup({}); }
};

void expect_vault_error(const Result<VaultReader>& reader, const std::string& label) {
  ASSERT_FALSE(reader) << label;
  EXPECT_EQ(reader.error().message, kVaultErrorMessage) << label;
}

TEST(VaultReader, ResolvesEntriesUnderEveryTextualFormOfTheirId) {
  test::TempDir dir;
  CredentialVaultWriter vault(dir.path());
  // Non-ASCII, quotes, "/" and control characters in the scope exercise the associated data's escaping.
  const std::string target = "{\"endpoint\":\"核心交换机/1:22\",\"note\":\"tab\\t\\\"quoted\\\" \\u0001\"}\x01\x7f";
  const json ref = vault.add_secret("ssh_password", target, "pässwörd 密码");
  const std::string id = ref["id"];

  std::string upper = id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string simple;
  for (char c : id) {
    if (c != '-') simple.push_back(c);
  }
  auto reader = VaultReader::open(dir.path());
  ASSERT_TRUE(reader) << reader.error().message;
  for (const std::string& form : {id, upper, simple, "{" + id + "}", "urn:uuid:" + id}) {
    json written = ref;
    written["id"] = form;
    auto secret = reader->resolve(reference_of(written));
    ASSERT_TRUE(secret) << form;
    EXPECT_EQ(text_of(*secret), "pässwörd 密码") << form;
  }
}

TEST(VaultReader, RefusesVaultsAndKeysThatDeviateFromTheLayout) {
  struct Case {
    std::string label;
    std::function<void(CredentialVaultWriter&)> spoil;
  };
  const std::vector<Case> cases = {
      {"vault file missing", [](auto& v) { fs::remove(v.vault_path()); }},
      {"vault file is a symbolic link to a valid vault",
       [](auto& v) {
         fs::rename(v.vault_path(), v.data_dir() / "real.sqlite3");
         fs::create_symlink(v.data_dir() / "real.sqlite3", v.vault_path());
       }},
      {"vault file is not a database", [](auto& v) { overwrite(v.vault_path(), "this is not SQLite"); }},
      {"user_version 2", [](auto& v) { run_sql(v, "PRAGMA user_version = 2;"); }},
      {"another application_id", [](auto& v) { run_sql(v, "PRAGMA application_id = 1263946837;"); }},
      {"no metadata row", [](auto& v) { run_sql(v, "DELETE FROM metadata;"); }},
      {"state other than ready", [](auto& v) { run_sql(v, "UPDATE metadata SET state = 'migrating';"); }},
      {"installation that is not a UUID",
       [](auto& v) {
         run_sql(v, "UPDATE metadata SET installation = 'workstation-7';");
         fs::copy_file(v.key_file(), v.key_directory() / "workstation-7.key");
       }},
      {"key_check stored as text", [](auto& v) { run_sql(v, "UPDATE metadata SET key_check = hex(key_check);"); }},
      {"key_check of another key", [](auto& v) { run_sql(v, "UPDATE metadata SET key_check = randomblob(32);"); }},
      {"key file readable by the group",
       [](auto& v) { fs::permissions(v.key_file(), fs::perms::group_read, fs::perm_options::add); }},
      {"key file readable by others",
       [](auto& v) { fs::permissions(v.key_file(), fs::perms::others_read, fs::perm_options::add); }},
      {"key directory open to the group",
       [](auto& v) { fs::permissions(v.key_directory(), fs::perms::group_exec, fs::perm_options::add); }},
      {"key directory is a symbolic link to a directory",
       [](auto& v) {
         fs::rename(v.key_directory(), v.data_dir() / "keys-elsewhere");
         fs::create_directory_symlink(v.data_dir() / "keys-elsewhere", v.key_directory());
       }},
      {"key file is a symbolic link",
       [](auto& v) {
         fs::rename(v.key_file(), v.key_directory() / "real.key");
         fs::create_symlink(v.key_directory() / "real.key", v.key_file());
       }},
      {"key file of 33 bytes",
       [](auto& v) {
         auto key = v.key();
         key.push_back(0);
         overwrite(v.key_file(), std::string(key.begin(), key.end()));
       }},
      {"key file of 31 bytes",
       [](auto& v) { overwrite(v.key_file(), std::string(v.key().begin(), v.key().end() - 1)); }},
      {"key file holding another key",
       [](auto& v) {
         auto other = crypto::random_bytes(32);
         overwrite(v.key_file(), std::string(other.begin(), other.end()));
       }},
      {"key file missing and no platform secret store", [](auto& v) { fs::remove(v.key_file()); }},
  };
  for (const Case& c : cases) {
    test::TempDir dir;
    CredentialVaultWriter vault(dir.path());
    ASSERT_TRUE(VaultReader::open(dir.path())) << "before: " << c.label;
    c.spoil(vault);
    expect_vault_error(VaultReader::open(dir.path()), c.label);
  }
}

TEST(VaultReader, RefusesKeyFilesOfAnotherOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing a file's owner needs root";
  for (const char* which : {"key file", "key directory", "vault file"}) {
    test::TempDir dir;
    CredentialVaultWriter vault(dir.path());
    const fs::path path = std::string(which) == "key file"        ? vault.key_file()
                          : std::string(which) == "key directory" ? vault.key_directory()
                                                                  : vault.vault_path();
    ASSERT_EQ(::chown(path.c_str(), 65534, static_cast<gid_t>(-1)), 0);
    expect_vault_error(VaultReader::open(dir.path()), which);
  }
}

TEST(VaultReader, PlatformSecretStoreIsAskedOnlyWhenTheKeyFileIsMissing) {
  test::TempDir dir;
  CredentialVaultWriter vault(dir.path());
  const json ref = vault.add_secret("telnet_password", "t", "from the store");
  std::vector<std::string> asked;
  PlatformKeyLookupGuard guard([&](std::string_view service, std::string_view account) {
    asked.emplace_back(std::string(service) + "|" + std::string(account));
    return std::optional<crypto::SecretBytes>(crypto::SecretBytes(vault.key()));
  });

  // A key file with loose permissions is refused, not replaced by the store's key.
  fs::permissions(vault.key_file(), fs::perms::group_read, fs::perm_options::add);
  expect_vault_error(VaultReader::open(dir.path()), "loose key file");
  EXPECT_TRUE(asked.empty());

  fs::remove(vault.key_file());
  auto reader = VaultReader::open(dir.path());
  ASSERT_TRUE(reader) << reader.error().message;
  EXPECT_EQ(asked, std::vector<std::string>{std::string(kSecretStoreService) + "|" + vault.installation()});
  auto secret = reader->resolve(reference_of(ref));
  ASSERT_TRUE(secret);
  EXPECT_EQ(text_of(*secret), "from the store");
}

TEST(VaultReader, RefusesEntriesThatDoNotDecryptUnderTheirOwnScope) {
  const std::string target = test::ssh_target("10.0.0.1:22", "admin");
  struct Case {
    std::string label;
    // Stores an entry and answers the reference that names it.
    std::function<json(CredentialVaultWriter&)> store;
  };
  auto sealed_with = [&](CredentialVaultWriter& v, const std::string& aad_installation, const std::string& aad_id,
                         const std::string& aad_purpose, const std::string& aad_target) {
    const std::string id = uuid_v4();
    v.add_entry(id, "ssh_password", target, "secret",
                test::vault_associated_data(aad_installation, aad_id.empty() ? id : aad_id, aad_purpose, aad_target));
    return json{{"id", id}, {"scope", {{"purpose", "ssh_password"}, {"target", target}}}};
  };
  const std::vector<Case> cases = {
      {"no entry with that id",
       [&](auto&) {
         return json{{"id", uuid_v4()}, {"scope", {{"purpose", "ssh_password"}, {"target", target}}}};
       }},
      {"entry stored under another purpose",
       [&](auto& v) {
         json ref = v.add_secret("ssh_enable_password", target, "secret");
         ref["scope"]["purpose"] = "ssh_password";
         return ref;
       }},
      {"entry stored under another target",
       [&](auto& v) {
         json ref = v.add_secret("ssh_password", test::ssh_target("10.0.0.2:22", "admin"), "secret");
         ref["scope"]["target"] = target;
         return ref;
       }},
      {"sealed for another installation",
       [&](auto& v) { return sealed_with(v, uuid_v4(), "", "ssh_password", target); }},
      {"sealed for another id",
       [&](auto& v) { return sealed_with(v, v.installation(), uuid_v4(), "ssh_password", target); }},
      {"sealed for another purpose",
       [&](auto& v) { return sealed_with(v, v.installation(), "", "telnet_password", target); }},
      {"sealed for another target",
       [&](auto& v) {
         return sealed_with(v, v.installation(), "", "ssh_password", test::ssh_target("10.0.0.1:23", "admin"));
       }},
      {"tampered ciphertext",
       [&](auto& v) {
         json ref = v.add_secret("ssh_password", target, "secret");
         auto db = v.open_database();
         auto row = db.query("SELECT ciphertext FROM credentials WHERE id = ?1", ref["id"].get<std::string>());
         EXPECT_TRUE(row && *row->step());
         auto bytes = row->blob(0);
         bytes[0] ^= 0x01;
         auto update = db.prepare("UPDATE credentials SET ciphertext = ?1 WHERE id = ?2");
         update->bind_blob(1, bytes.data(), bytes.size());
         update->bind(2, ref["id"].get<std::string>());
         EXPECT_TRUE(update->run());
         return ref;
       }},
      {"nonce of 11 bytes",
       [&](auto& v) {
         const std::string id = uuid_v4();
         v.insert_raw(id, "ssh_password", target, crypto::random_bytes(11), crypto::random_bytes(32));
         return json{{"id", id}, {"scope", {{"purpose", "ssh_password"}, {"target", target}}}};
       }},
      {"ciphertext shorter than its tag",
       [&](auto& v) {
         const std::string id = uuid_v4();
         v.insert_raw(id, "ssh_password", target, crypto::random_bytes(12), crypto::random_bytes(15));
         return json{{"id", id}, {"scope", {{"purpose", "ssh_password"}, {"target", target}}}};
       }},
      {"nonce stored as text",
       [&](auto& v) {
         json ref = v.add_secret("ssh_password", target, "secret");
         run_sql(v, "UPDATE credentials SET nonce = hex(nonce);");
         return ref;
       }},
  };
  for (const Case& c : cases) {
    test::TempDir dir;
    CredentialVaultWriter vault(dir.path());
    const json ref = c.store(vault);
    auto reader = VaultReader::open(dir.path());
    ASSERT_TRUE(reader) << c.label;
    auto secret = reader->resolve(reference_of(ref));
    ASSERT_FALSE(secret) << c.label;
    EXPECT_EQ(secret.error().message, kVaultErrorMessage) << c.label;
  }
}

TEST(VaultReader, CiphertextSizeLimitIsOneMebibytePlusTheTag) {
  test::TempDir dir;
  CredentialVaultWriter vault(dir.path());
  const std::string largest(1024 * 1024, 'k');
  const json fits = vault.add_secret("ssh_private_key", "t", largest);
  const std::string id = uuid_v4();
  vault.insert_raw(id, "ssh_private_key", "t", crypto::random_bytes(12), crypto::random_bytes(1024 * 1024 + 17));
  auto reader = VaultReader::open(dir.path());
  ASSERT_TRUE(reader);

  auto secret = reader->resolve(reference_of(fits));
  ASSERT_TRUE(secret);
  EXPECT_EQ(secret->size(), largest.size());
  auto too_large = reader->resolve(Reference{id, Scope{"ssh_private_key", "t"}});
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().message, kVaultErrorMessage);
}

TEST(VaultReader, ReferencesAdmitExactlyTheirTwoMembers) {
  const std::string id = "0b7e4ad1-54c2-4f4a-9d2c-8a7e4c1d2f00";
  const std::vector<std::pair<std::string, bool>> cases = {
      {R"({"id":"0B7E4AD1-54C2-4F4A-9D2C-8A7E4C1D2F00","scope":{"purpose":"p","target":"t"}})", true},
      {R"({"scope":{"target":"t","purpose":"p"},"id":"0b7e4ad154c24f4a9d2c8a7e4c1d2f00"})", true},
      {R"({"id":"0b7e4ad1-54c2-4f4a-9d2c-8a7e4c1d2f00","scope":{"purpose":"p","target":"t"},"note":1})", false},
      {R"({"id":"0b7e4ad1-54c2-4f4a-9d2c-8a7e4c1d2f00","scope":{"purpose":"p","target":"t","x":null}})", false},
      {R"({"id":"0b7e4ad1-54c2-4f4a-9d2c-8a7e4c1d2f00","id":"0b7e4ad1-54c2-4f4a-9d2c-8a7e4c1d2f00","scope":{"purpose":"p","target":"t"}})",
       false},
      {R"({"id":"0b7e4ad1-54c2-4f4a-9d2c-8a7e4c1d2f00","scope":{"purpose":"p","purpose":"p","target":"t"}})", false},
      {R"({"id":"0b7e4ad1-54c2-4f4a-9d2c-8a7e4c1d2f00"})", false},
      {R"({"id":"0b7e4ad1-54c2-4f4a-9d2c-8a7e4c1d2f00","scope":{"purpose":"p","target":{"endpoint":"x"}}})", false},
      {R"({"id":"0b7e4ad1-54c2-4f4a-9d2c-8a7e4c1d2f0","scope":{"purpose":"p","target":"t"}})", false},
      {R"({"id":"0b7e4ad1-54c2-4f4a-9d2c-8a7e4c1d2fzz","scope":{"purpose":"p","target":"t"}})", false},
      {R"({"id":"0b7e4ad1-54c24f4a-9d2c-8a7e4c1d2f00-","scope":{"purpose":"p","target":"t"}})", false},
      {R"({"id":42,"scope":{"purpose":"p","target":"t"}})", false},
  };
  for (const auto& [text, accepted] : cases) {
    const auto* begin = reinterpret_cast<const std::uint8_t*>(text.data());
    auto value = parse_json_marking_duplicates(begin, begin + text.size());
    ASSERT_TRUE(value) << text;
    auto reference = reference_from_json(*value);
    EXPECT_EQ(reference.has_value(), accepted) << text;
    if (reference) {
      EXPECT_EQ(reference->id, id);
      EXPECT_EQ(reference->scope.purpose, "p");
      EXPECT_EQ(reference->scope.target, "t");
    }
  }
}

TEST(VaultReader, ReadBoundedReadsOnlyRegularFilesWithinTheLimit) {
  test::TempDir dir;
  const fs::path file = dir.path() / "devices.json";
  std::ofstream(file) << "0123456789";

  auto exact = read_bounded(file, 10);
  ASSERT_TRUE(exact && *exact);
  EXPECT_EQ(text_of(**exact), "0123456789");
  auto absent = read_bounded(dir.path() / "missing.json", 10);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);

  fs::create_symlink(file, dir.path() / "link.json");
  fs::create_directory(dir.path() / "folder");
  for (auto [path, limit] : std::vector<std::pair<fs::path, std::size_t>>{
           {file, 9}, {dir.path() / "link.json", 10}, {dir.path() / "folder", 10}}) {
    auto refused = read_bounded(path, limit);
    ASSERT_FALSE(refused) << path;
    EXPECT_EQ(refused.error().message, kVaultErrorMessage);
  }
}

}  // namespace
}  // namespace kalvenor::device_credentials
