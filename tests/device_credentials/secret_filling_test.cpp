// Filling of device secrets from the store file, the migration journal and the vault, all written to a
// temporary application data directory by the test writer.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "device_credentials/device_credentials.hpp"
#include "device_credentials/secret_resolution.hpp"
#include "platform/crypto.hpp"
#include "platform/paths.hpp"
#include "support/credential_vault_writer.hpp"
#include "support/temp_dir.hpp"

namespace kalvenor::device_credentials {
namespace {

namespace fs = std::filesystem;
using test::CredentialVaultWriter;
using test::ready_reference;
using Slot = std::optional<std::string>;

const std::string kVaultError(kVaultErrorMessage);
const std::string kSshMissing(kSshSecretMissingMessage);
// A secret the interface sealed under a passphrase this installation does not use: it does not open.
const std::string kEncryptedText = "U2FsdGVkX19q0c3Vq3pZkP0kzvM1l3b2n4Ck8JmVxQ4=";
// What crypto-js wrote (`AES.encrypt(text, passphrase).toString()`, as ui/shell/secrets.ts seals): "ssh-pass-1" and
// "enable-2" (sealed twice, as earlier saves did) under the default passphrase, "口令-3" under "site-only-pass".
const std::string kSealedPassword = "U2FsdGVkX1+8sM1bqf6VZz/BnzRjPItTUsYMYV4lbdY=";
const std::string kSealedTwice =
    "U2FsdGVkX18r9Il3UmB+s752uaVTniBoUjk2zz9o7/K37DX+Cy0zMnElfWg7Uwil54O3tCMrycvdPQS9ZeMVrQ==";
const std::string kSealedUnderSitePassphrase = "U2FsdGVkX19ag0LCmMZ7xrxK6Nfm8+s3BZTDLEqzOXI=";

class SecretFilling : public ::testing::Test {
 protected:
  void SetUp() override { paths::set_data_dir_override(dir.path()); }
  void TearDown() override { paths::set_data_dir_override(std::nullopt); }

  const fs::path& data_dir() const { return dir.path(); }
  void write_text(const std::string& name, const std::string& text) const {
    std::ofstream(data_dir() / name, std::ios::binary | std::ios::trunc) << text;
  }

  test::TempDir dir;
};

json device(const std::string& id, const std::string& key, json connection) {
  return {{"id", id}, {"name", "core-" + id}, {"ip", "192.0.2.1"}, {"vendor", "华为"}, {key, std::move(connection)}};
}

struct SshSlots {
  Slot password = {};
  Slot private_key = {};
  Slot enable = {};
};

Result<void> fill(SshSlots& slots, const Slot& device_id, const std::string& host, std::optional<std::int64_t> port,
                  const std::string& username, bool ask_enable) {
  return fill_ssh(device_id, host, port, username, slots.password, slots.private_key,
                  ask_enable ? &slots.enable : nullptr);
}

// A device at 127.0.0.1:2222 whose password and enable password live in the vault.
struct SshDevice {
  explicit SshDevice(const fs::path& data_dir) : vault(data_dir) {
    const std::string target = test::ssh_target("127.0.0.1:2222", "admin");
    connection = {{"host", "127.0.0.1"},
                  {"port", 2222},
                  {"username", "admin"},
                  {"authMethod", "password"},
                  {"password", ready_reference(vault.add_secret("ssh_password", target, "vault-pass"))},
                  {"privateKey", kEncryptedText},
                  {"enablePassword", ready_reference(vault.add_secret("ssh_enable_password", target, "vault-enable"))}};
    save();
  }
  void save() const {
    test::write_device_store(vault.data_dir(), json::array({device("device-1", "sshConfig", connection)}));
  }

  CredentialVaultWriter vault;
  json connection;
};

TEST_F(SecretFilling, SshSecretsMissingFromTheRequestComeFromTheVault) {
  SshDevice stored(data_dir());
  struct Case {
    std::string label;
    SshSlots given;
    bool ask_enable;
    SshSlots expected;
  };
  const std::vector<Case> cases = {
      {"nothing sent", {}, false, {"vault-pass", std::nullopt, std::nullopt}},
      {"enable asked", {}, true, {"vault-pass", std::nullopt, "vault-enable"}},
      {"empty password sent counts as missing",
       {"", std::nullopt, std::nullopt},
       true,
       {"vault-pass", std::nullopt, "vault-enable"}},
      {"empty secrets everywhere", {"", "", ""}, true, {"vault-pass", std::nullopt, "vault-enable"}},
      {"enable sent is kept",
       {std::nullopt, std::nullopt, "typed-enable"},
       true,
       {"vault-pass", std::nullopt, "typed-enable"}},
      {"password sent: nothing read",
       {"typed", std::nullopt, std::nullopt},
       true,
       {"typed", std::nullopt, std::nullopt}},
      {"private key sent: nothing read",
       {std::nullopt, "KEY", std::nullopt},
       true,
       {std::nullopt, "KEY", std::nullopt}},
  };
  for (const Case& c : cases) {
    SshSlots slots = c.given;
    auto filled = fill(slots, "device-1", "127.0.0.1", 2222, "admin", c.ask_enable);
    ASSERT_TRUE(filled) << c.label << ": " << filled.error().message;
    EXPECT_EQ(slots.password, c.expected.password) << c.label;
    EXPECT_EQ(slots.private_key, c.expected.private_key) << c.label;
    EXPECT_EQ(slots.enable, c.expected.enable) << c.label;
  }
}

TEST_F(SecretFilling, StoredAuthMethodDecidesWhichLoginSecretIsFilled) {
  CredentialVaultWriter vault(data_dir());
  const std::string key_target = test::ssh_target("127.0.0.1:22", "root", "private_key");
  json connection = {
      {"host", "127.0.0.1"},
      {"username", "root"},
      {"authMethod", "private_key"},
      {"password", ready_reference(vault.add_secret("ssh_password", key_target, "unused"))},
      {"privateKey", ready_reference(vault.add_secret("ssh_private_key", key_target, "-----KEY-----\n"))}};
  test::write_device_store(data_dir(), json::array({device("device-key", "sshConfig", connection)}));

  // The request sends no method of its own: the store's method is part of the target.
  SshSlots slots;
  ASSERT_TRUE(fill(slots, "device-key", "127.0.0.1", std::nullopt, "root", false));
  EXPECT_EQ(slots.private_key, "-----KEY-----\n");
  EXPECT_EQ(slots.password, std::nullopt);

  // A method the system does not know fills neither secret.
  connection["authMethod"] = "keyboard-interactive";
  test::write_device_store(data_dir(), json::array({device("device-key", "sshConfig", connection)}));
  SshSlots unknown;
  auto refused = fill(unknown, "device-key", "127.0.0.1", std::nullopt, "root", false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, kSshMissing);
}

TEST_F(SecretFilling, ARequestForAnotherEndpointGetsNoSecret) {
  struct Case {
    json stored_host;
    json stored_port;
    std::string sealed_endpoint;  // the canonical endpoint the secret was sealed for
    std::string request_host;
    std::optional<std::int64_t> request_port;
    bool filled;
    std::string request_username = "admin";
  };
  const std::vector<Case> cases = {
      {" [FE80::1] ", 2222, "[fe80::1]:2222", "fe80::1", 2222, true},
      {" [FE80::1] ", 2222, "[fe80::1]:2222", "FE80:0:0:0:0:0:0:1", 2222, true},
      {" [FE80::1] ", 2222, "[fe80::1]:2222", "[fe80:0000::0001]", 2222, true},
      {" [FE80::1] ", 2222, "[fe80::1]:2222", "fe80::2", 2222, false},
      {" [FE80::1] ", 2222, "[fe80::1]:2222", "fe80::1", 22, false},
      {" [FE80::1] ", 2222, "[fe80::1]:2222", "fe80::1", std::nullopt, false},
      {" [FE80::1] ", 2222, "[fe80::1]:2222", "fe80::1%lo", 2222, false},
      {"2001:db8:0:0:1:0:0:1", nullptr, "[2001:db8::1:0:0:1]:22", "2001:DB8::1:0:0:1", 22, true},
      {"2001:db8:0:0:1:0:0:1", nullptr, "[2001:db8::1:0:0:1]:22", "2001:db8:0:0:1::1", 22, true},
      {"2001:db8:0:0:1:0:0:1", nullptr, "[2001:db8::1:0:0:1]:22", "2001:db8::1:0:0:2", 22, false},
      {"10.0.0.1", nullptr, "10.0.0.1:22", "\t10.0.0.1 ", std::nullopt, true},
      {"10.0.0.1", 0, "10.0.0.1:22", "10.0.0.1", 22, true},
      {"10.0.0.1", "2222", "10.0.0.1:22", "10.0.0.1", 0, true},
      {"10.0.0.1", 22, "10.0.0.1:22", "010.0.0.1", 22, false},
      {"10.0.0.1", 22, "10.0.0.1:22", "10.0.0.01", 22, false},
      {"10.0.0.1", 22, "10.0.0.1:22", "::ffff:10.0.0.1", 22, false},
      {"10.0.0.1", 22, "10.0.0.1:22", "10.0.0.2", 22, false},
      {"10.0.0.1", 22, "10.0.0.1:22", "10.0.0.1", 23, false},
      {"10.0.0.1", 22, "10.0.0.1:22", "10.0.0.1", 22, false, "root"},
      {"Core-SW1.LAB.", nullptr, "core-sw1.lab:22", "core-sw1.lab", 22, true},
      {"Core-SW1.LAB.", nullptr, "core-sw1.lab:22", "CORE-sw1.Lab..", std::nullopt, true},
      {"Core-SW1.LAB.", nullptr, "core-sw1.lab:22", "core-sw1.lab.attacker.example", 22, false},
      {"Core-SW1.LAB.", nullptr, "core-sw1.lab:22", "core-sw1", 22, false},
  };
  for (const Case& c : cases) {
    test::TempDir case_dir;
    paths::set_data_dir_override(case_dir.path());
    CredentialVaultWriter vault(case_dir.path());
    json connection = {{"host", c.stored_host},
                       {"username", "admin"},
                       {"password", ready_reference(vault.add_secret(
                                        "ssh_password", test::ssh_target(c.sealed_endpoint, "admin"), "s3cret"))}};
    if (!c.stored_port.is_null()) connection["port"] = c.stored_port;
    test::write_device_store(case_dir.path(), json::array({device("device-1", "sshConfig", connection)}));

    const std::string label = c.stored_host.dump() + " " + c.stored_port.dump() + " <- " + c.request_host + ":" +
                              std::to_string(c.request_port.value_or(-1)) + " " + c.request_username;
    SshSlots slots{""};
    auto filled = fill(slots, "device-1", c.request_host, c.request_port, c.request_username, false);
    if (c.filled) {
      ASSERT_TRUE(filled) << label << ": " << filled.error().message;
      EXPECT_EQ(slots.password, "s3cret") << label;
    } else {
      ASSERT_FALSE(filled) << label;
      EXPECT_EQ(filled.error().message, kVaultError) << label;
      EXPECT_EQ(slots.password, "") << label;
    }
  }
}

TEST_F(SecretFilling, EveryVaultFailureGivesTheOneOpaqueMessageAndChangesNothing) {
  struct Case {
    std::string label;
    std::function<void(SshDevice&)> spoil;
  };
  const std::string other_target = test::ssh_target("127.0.0.2:2222", "admin");
  const std::vector<Case> cases = {
      {"wrong key file",
       [](SshDevice& d) {
         auto other = crypto::random_bytes(32);
         std::ofstream(d.vault.key_file(), std::ios::binary | std::ios::trunc)
             .write(reinterpret_cast<const char*>(other.data()), 32);
       }},
      {"key file readable by others",
       [](SshDevice& d) { fs::permissions(d.vault.key_file(), fs::perms::others_read, fs::perm_options::add); }},
      {"vault missing", [](SshDevice& d) { fs::remove(d.vault.vault_path()); }},
      {"tampered ciphertext",
       [](SshDevice& d) {
         auto db = d.vault.open_database();
         ASSERT_TRUE(db.exec_script(
             "UPDATE credentials SET ciphertext = zeroblob(length(ciphertext)) WHERE purpose = 'ssh_password';"));
       }},
      {"corrupt journal",
       [this](SshDevice& d) {
         d.connection.erase("password");
         d.save();
         write_text(".credentials-devices.migration.json", "{\"version\":1,\"state\":\"published\",");
       }},
      {"password waiting for re-entry",
       [](SshDevice& d) {
         d.connection["password"] = {{"credentialStatus", "needs_reentry"}};
         d.save();
       }},
      {"reference of another purpose",
       [](SshDevice& d) {
         d.connection["password"] = d.connection["enablePassword"];
         d.save();
       }},
      {"reference sealed for another device's endpoint",
       [&other_target](SshDevice& d) {
         d.connection["password"] = ready_reference(d.vault.add_secret("ssh_password", other_target, "theirs"));
         d.save();
       }},
      {"reference with an extra member",
       [](SshDevice& d) {
         d.connection["password"]["credentialRef"]["comment"] = "x";
         d.save();
       }},
      {"reference with a member given twice",
       [this](SshDevice& d) {
         std::string text = json::array({device("device-1", "sshConfig", d.connection)}).dump();
         // The first of the two ids names no entry; a reader that kept the last one would find the secret.
         const std::string opening = "\"credentialRef\":{";
         text.insert(text.find(opening) + opening.size(), "\"id\":\"00000000-0000-4000-8000-000000000000\",");
         write_text("devices.json", "{\"devices\":{\"devices\":" + text + "}}");
       }},
      {"secret that is not UTF-8",
       [](SshDevice& d) {
         d.connection["password"] = ready_reference(
             d.vault.add_secret("ssh_password", test::ssh_target("127.0.0.1:2222", "admin"), "\xff\xfe\xc0\xaf"));
         d.save();
       }},
      {"store larger than 16 MiB",
       [this](SshDevice&) {
         std::ofstream(data_dir() / "devices.json", std::ios::app) << std::string(16 * 1024 * 1024, ' ');
       }},
      {"store that is not JSON", [this](SshDevice&) { write_text("devices.json", "{\"devices\":{\"devices\":["); }},
      {"store that is a symbolic link",
       [this](SshDevice&) {
         fs::rename(data_dir() / "devices.json", data_dir() / "real-devices.json");
         fs::create_symlink(data_dir() / "real-devices.json", data_dir() / "devices.json");
       }},
  };
  for (const Case& c : cases) {
    fs::remove_all(data_dir());
    fs::create_directories(data_dir());
    SshDevice stored(data_dir());
    c.spoil(stored);
    SshSlots slots{"", std::nullopt, std::nullopt};
    auto filled = fill(slots, "device-1", "127.0.0.1", 2222, "admin", true);
    ASSERT_FALSE(filled) << c.label;
    EXPECT_EQ(filled.error().message, kVaultError) << c.label;
    EXPECT_EQ(slots.password, "") << c.label;
    EXPECT_EQ(slots.enable, std::nullopt) << c.label;
  }
}

TEST_F(SecretFilling, NothingStoredToFillIsAnErrorForSshOnly) {
  struct Case {
    std::string label;
    std::function<void(const fs::path&)> prepare;
  };
  // No vault exists in any of these cases: none of them may need one.
  const json password_ref = ready_reference(
      {{"id", "5d1f7a2e-0c3b-4e8f-9a6d-2b4c6e8f0a1c"},
       {"scope", {{"purpose", "ssh_password"}, {"target", test::ssh_target("127.0.0.1:22", "admin")}}}});
  const json plain = {{"host", "127.0.0.1"}, {"username", "admin"}, {"password", kEncryptedText}};
  const std::vector<Case> cases = {
      {"no store file", [](const fs::path&) {}},
      {"empty store", [](const fs::path& d) { std::ofstream(d / "devices.json") << "{}"; }},
      {"unknown device",
       [&](const fs::path& d) { test::write_device_store(d, json::array({device("device-2", "sshConfig", plain)})); }},
      {"device id stored twice",
       [&](const fs::path& d) {
         json with_ref = plain;
         with_ref["password"] = password_ref;
         test::write_device_store(
             d, json::array({device("device-1", "sshConfig", with_ref), device("device-1", "sshConfig", with_ref)}));
       }},
      {"no connection of the protocol",
       [&](const fs::path& d) { test::write_device_store(d, json::array({device("device-1", "webAccess", plain)})); }},
      {"secrets sealed under another passphrase",
       [&](const fs::path& d) {
         json both = plain;
         both["telnetConfig"] = nullptr;
         test::write_device_store(d, json::array({device("device-1", "sshConfig", plain)}));
       }},
      {"secret member held as null",
       [&](const fs::path& d) {
         json null_password = plain;
         null_password["password"] = nullptr;
         test::write_device_store(d, json::array({device("device-1", "sshConfig", null_password)}));
       }},
  };
  for (const Case& c : cases) {
    fs::remove_all(data_dir());
    fs::create_directories(data_dir());
    c.prepare(data_dir());
    SshSlots slots;
    auto ssh = fill(slots, "device-1", "127.0.0.1", std::nullopt, "admin", true);
    ASSERT_FALSE(ssh) << c.label;
    EXPECT_EQ(ssh.error().message, kSshMissing) << c.label;

    Slot telnet_password = "";
    auto telnet = fill_telnet("device-1", "127.0.0.1", std::nullopt, "admin", telnet_password);
    ASSERT_TRUE(telnet) << c.label << ": " << telnet.error().message;
    EXPECT_EQ(telnet_password, std::nullopt) << c.label;
  }
}

// The secrets the interface keeps in the store itself, sealed under the installation's obfuscation passphrase, are
// opened by the core where a command that names the device uses them: the window need not hold the passphrase.
TEST_F(SecretFilling, SecretsSealedInTheStoreAreOpenedWhereTheyAreUsed) {
  const json ssh = {{"host", "127.0.0.1"},         {"port", 2222},
                    {"username", "admin"},         {"authMethod", "password"},
                    {"password", kSealedPassword}, {"enablePassword", kSealedTwice}};
  const json telnet = {{"host", "192.0.2.10"}, {"password", "typed-in-plain"}};
  const json snmp = {{"version", "v2c"}, {"host", "192.0.2.21"}, {"community", kSealedUnderSitePassphrase}};
  json devices = json::array({device("device-1", "sshConfig", ssh), device("device-t", "telnetConfig", telnet),
                              device("device-s", "snmpConfig", snmp)});
  test::write_device_store(data_dir(), devices);

  // No vault exists: none is needed.
  SshSlots slots;
  ASSERT_TRUE(fill(slots, "device-1", "127.0.0.1", 2222, "admin", true));
  EXPECT_EQ(slots.password, "ssh-pass-1");
  EXPECT_EQ(slots.enable, "enable-2");
  Slot telnet_password;
  ASSERT_TRUE(fill_telnet("device-t", "192.0.2.10", std::nullopt, std::nullopt, telnet_password));
  EXPECT_EQ(telnet_password, "typed-in-plain");
  // Sealed under the installation's own passphrase: opened once the settings name it, not before.
  Slot community, auth, priv;
  ASSERT_TRUE(fill_snmp("device-s", {"v2c", "192.0.2.21"}, community, auth, priv));
  EXPECT_EQ(community, std::nullopt);
  write_text("app-settings.json", R"({"appSettings": {"theme": "dark"}, "obfuscationPassphrase": "site-only-pass"})");
  ASSERT_TRUE(fill_snmp("device-s", {"v2c", "192.0.2.21"}, community, auth, priv));
  EXPECT_EQ(community, "口令-3");
  // And what the default sealed no longer opens under it.
  SshSlots other;
  auto missing = fill(other, "device-1", "127.0.0.1", 2222, "admin", false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, kSshMissing);

  // The stored endpoint still binds the secret: a request for another address, port or user gets none.
  fs::remove(data_dir() / "app-settings.json");
  for (const auto& [host, port, user] : std::vector<std::tuple<std::string, std::int64_t, std::string>>{
           {"127.0.0.2", 2222, "admin"}, {"127.0.0.1", 22, "admin"}, {"127.0.0.1", 2222, "root"}}) {
    SshSlots redirected;
    auto refused = fill(redirected, "device-1", host, port, user, true);
    ASSERT_FALSE(refused) << host << ":" << port << " " << user;
    EXPECT_EQ(refused.error().message, kVaultError);
    EXPECT_EQ(redirected.password, std::nullopt);
  }
  // A secret the request sends is used as sent.
  SshSlots typed{"typed"};
  ASSERT_TRUE(fill(typed, "device-1", "127.0.0.1", 2222, "admin", false));
  EXPECT_EQ(typed.password, "typed");
}

TEST(SealedText, OpensWhatCryptoJsSealsAndNothingElse) {
  const std::string passphrase(kDefaultObfuscationPassphrase);
  EXPECT_EQ(text_secret(kSealedPassword, passphrase)->str(), "ssh-pass-1");
  EXPECT_EQ(text_secret(kSealedTwice, passphrase)->str(), "enable-2");
  EXPECT_EQ(text_secret(kSealedUnderSitePassphrase, "site-only-pass")->str(), "口令-3");
  EXPECT_EQ(text_secret("plain", passphrase)->str(), "plain");
  EXPECT_EQ(text_secret(1234, passphrase)->str(), "1234");
  EXPECT_FALSE(text_secret(kSealedUnderSitePassphrase, passphrase));
  EXPECT_FALSE(text_secret("", passphrase));
  EXPECT_FALSE(text_secret(json(nullptr), passphrase));
  EXPECT_FALSE(text_secret("U2FsdGVkX1-not-base64", passphrase));
  // What the core seals opens in the interface's format, under the passphrase it was sealed with only.
  auto sealed = crypto::passphrase_seal("路由器 enable", "p");
  ASSERT_TRUE(sealed);
  EXPECT_TRUE(sealed->starts_with(crypto::kPassphraseSealedPrefix));
  EXPECT_EQ(text_secret(*sealed, "p")->str(), "路由器 enable");
  EXPECT_FALSE(text_secret(*sealed, "q"));
}

TEST_F(SecretFilling, ARequestThatLacksNothingOrNamesNoDeviceReadsNothing) {
  write_text("devices.json", "not json at all");
  SshSlots with_password{"typed"};
  EXPECT_TRUE(fill(with_password, "device-1", "127.0.0.1", 22, "admin", true));
  SshSlots no_device;
  EXPECT_TRUE(fill(no_device, std::nullopt, "127.0.0.1", 22, "admin", true));
  EXPECT_EQ(no_device.password, std::nullopt);

  Slot telnet_password = "typed";
  EXPECT_TRUE(fill_telnet("device-1", "127.0.0.1", 23, std::nullopt, telnet_password));
  Slot community;
  EXPECT_TRUE(fill_snmp(std::nullopt, {"v2c", "127.0.0.1"}, community, community, community));
  Slot auth, priv;
  EXPECT_TRUE(fill_snmp("device-1", {"v3", "127.0.0.1", 161, "monitor", "noAuthNoPriv"}, community, auth, priv));
  EXPECT_TRUE(fill_snmp("device-1", {"v1", "127.0.0.1"}, community, auth, priv));
  EXPECT_EQ(auth, std::nullopt);
}

TEST_F(SecretFilling, ASecretDroppedFromTheStoreIsFoundThroughThePublishedJournal) {
  struct Case {
    std::string label;
    std::string state = "published";
    std::string replacement_host = "127.0.0.1";
    // Changes the journal after it was sealed.
    std::function<void(json&)> change = [](json&) {};
    std::optional<std::string> expected_error;
  };
  const std::vector<Case> cases = {
      {"published journal", "published", "127.0.0.1", [](json&) {}, std::nullopt},
      {"journal not yet published", "prepared", "127.0.0.1", [](json&) {}, kSshMissing},
      {"replacement connection of another endpoint", "published", "127.0.0.9", [](json&) {}, kSshMissing},
      {"replacement hash that does not match", "published", "127.0.0.1",
       [](json& j) { j["replacement_hash"] = std::string(64, '0'); }, kVaultError},
      {"outcomes changed after the manifest was sealed", "published", "127.0.0.1",
       [](json& j) { j["outcomes"][0]["state"] = "skipped"; }, kVaultError},
      {"manifest of another backup", "published", "127.0.0.1",
       [](json& j) { j["manifest"]["scope"]["target"] = "devices:ffff"; }, kVaultError},
      {"version 2", "published", "127.0.0.1", [](json& j) { j["version"] = 2; }, kVaultError},
      {"backup of another store", "published", "127.0.0.1", [](json& j) { j["backup"]["source"] = "ipam"; },
       kVaultError},
      {"replacement byte out of range", "published", "127.0.0.1", [](json& j) { j["replacement"][0] = 256; },
       kVaultError},
      {"member of the wrong type", "published", "127.0.0.1", [](json& j) { j["backup"]["byte_len"] = "14"; },
       kVaultError},
      {"required member missing", "published", "127.0.0.1", [](json& j) { j.erase("outcomes"); }, kVaultError},
  };
  for (const Case& c : cases) {
    fs::remove_all(data_dir());
    fs::create_directories(data_dir());
    CredentialVaultWriter vault(data_dir());
    const std::string target = test::ssh_target("127.0.0.1:22", "admin");
    json replacement_connection = {
        {"host", c.replacement_host},
        {"username", "admin"},
        {"password", ready_reference(vault.add_secret("ssh_password", target, "journal-pass"))}};
    const json replacement_store = {
        {"devices", {{"devices", json::array({device("device-1", "sshConfig", replacement_connection)})}}}};
    json journal = test::write_migration_journal(vault, {replacement_store.dump(), c.state});
    c.change(journal);
    test::rewrite_migration_journal(data_dir(), journal);
    // The interface saved the record again without the member.
    test::write_device_store(
        data_dir(), json::array({device("device-1", "sshConfig", {{"host", "127.0.0.1"}, {"username", "admin"}})}));

    SshSlots slots;
    auto filled = fill(slots, "device-1", "127.0.0.1", 22, "admin", false);
    if (!c.expected_error) {
      ASSERT_TRUE(filled) << c.label << ": " << filled.error().message;
      EXPECT_EQ(slots.password, "journal-pass") << c.label;
    } else {
      ASSERT_FALSE(filled) << c.label;
      EXPECT_EQ(filled.error().message, *c.expected_error) << c.label;
      EXPECT_EQ(slots.password, std::nullopt) << c.label;
    }
  }
}

TEST_F(SecretFilling, TheJournalIsReadOnlyWhenALookedAtMemberIsMissing) {
  write_text(".credentials-devices.migration.json", "corrupt");
  json connection = {{"host", "127.0.0.1"}, {"username", "admin"}, {"password", kEncryptedText}};
  test::write_device_store(data_dir(), json::array({device("device-1", "sshConfig", connection)}));
  SshSlots slots;
  auto present = fill(slots, "device-1", "127.0.0.1", 22, "admin", true);
  ASSERT_FALSE(present);
  EXPECT_EQ(present.error().message, kSshMissing);

  connection.erase("password");
  test::write_device_store(data_dir(), json::array({device("device-1", "sshConfig", connection)}));
  auto absent = fill(slots, "device-1", "127.0.0.1", 22, "admin", true);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().message, kVaultError);
}

TEST_F(SecretFilling, TelnetPasswordComesFromTheVault) {
  CredentialVaultWriter vault(data_dir());
  const json connection = {
      {"host", "192.0.2.10"},
      {"port", 2323},
      {"password",
       ready_reference(vault.add_secret("telnet_password", test::telnet_target("192.0.2.10:2323", ""), "tn-pass"))}};
  test::write_device_store(data_dir(), json::array({device("device-t", "telnetConfig", connection)}));

  Slot password = "";
  ASSERT_TRUE(fill_telnet("device-t", "192.0.2.10", 2323, std::nullopt, password));
  EXPECT_EQ(password, "tn-pass");

  Slot redirected;
  auto refused = fill_telnet("device-t", "192.0.2.11", 2323, std::nullopt, redirected);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, kVaultError);
  EXPECT_EQ(redirected, std::nullopt);
}

TEST_F(SecretFilling, SnmpAsksOnlyForTheSecretsItsVersionAndLevelNeed) {
  CredentialVaultWriter vault(data_dir());
  const std::string v3_target = test::snmp_target("192.0.2.20:161", "monitor", "v3", "authPriv", "sha256", "aes128");
  const std::string v2_target = test::snmp_target("192.0.2.21:1161", "", "v2c");
  const json v3 = {{"version", "v3"},
                   {"host", "192.0.2.20"},
                   {"username", "monitor"},
                   {"securityLevel", "authPriv"},
                   {"authProtocol", "sha256"},
                   {"authPassword", ready_reference(vault.add_secret("snmp_auth_password", v3_target, "auth-secret"))},
                   {"privPassword", ready_reference(vault.add_secret("snmp_priv_password", v3_target, "priv-secret"))}};
  const json v2 = {{"version", "v2c"},
                   {"host", "192.0.2.21"},
                   {"port", 1161},
                   {"community", ready_reference(vault.add_secret("snmp_community", v2_target, "c0mmunity"))}};
  test::write_device_store(data_dir(),
                           json::array({device("device-v3", "snmpConfig", v3), device("device-v2", "snmpConfig", v2)}));

  const SnmpRequestIdentity v3_request{"v3", "192.0.2.20", 161, "monitor", "authPriv", "sha256", "aes128"};
  struct Case {
    std::string label;
    std::string device_id;
    SnmpRequestIdentity request;
    Slot community, auth, priv;
    Slot expected_community, expected_auth, expected_priv;
  };
  const std::vector<Case> cases = {
      {"v3 authPriv, nothing sent", "device-v3", v3_request, {}, {}, {}, {}, "auth-secret", "priv-secret"},
      {"v3 authPriv, auth sent", "device-v3", v3_request, {}, "typed-auth", {}, {}, "typed-auth", "priv-secret"},
      {"v3 authPriv, empty texts sent", "device-v3", v3_request, "", "", "", "", "auth-secret", "priv-secret"},
      {"v2c community", "device-v2", {"v2c", "192.0.2.21", 1161}, {}, {}, {}, "c0mmunity", {}, {}},
      {"v2c community sent", "device-v2", {"v2c", "192.0.2.21", 1161}, "public", {}, {}, "public", {}, {}},
  };
  for (const Case& c : cases) {
    Slot community = c.community, auth = c.auth, priv = c.priv;
    auto filled = fill_snmp(c.device_id, c.request, community, auth, priv);
    ASSERT_TRUE(filled) << c.label << ": " << filled.error().message;
    EXPECT_EQ(community, c.expected_community) << c.label;
    EXPECT_EQ(auth, c.expected_auth) << c.label;
    EXPECT_EQ(priv, c.expected_priv) << c.label;
  }

  // A request whose options differ from the stored connection is another target.
  for (SnmpRequestIdentity other :
       {SnmpRequestIdentity{"v3", "192.0.2.20", 161, "monitor", "authPriv", "md5", "aes128"},
        SnmpRequestIdentity{"v3", "192.0.2.20", 161, "admin", "authPriv", "sha256", "aes128"},
        SnmpRequestIdentity{"v3", "192.0.2.20", 162, "monitor", "authPriv", "sha256", "aes128"}}) {
    Slot community, auth, priv;
    auto refused = fill_snmp("device-v3", other, community, auth, priv);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, kVaultError);
    EXPECT_EQ(auth, std::nullopt);
  }
}

}  // namespace
}  // namespace kalvenor::device_credentials
