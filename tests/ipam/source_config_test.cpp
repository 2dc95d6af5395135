// The source settings file through its commands: strict reading, the written form, the refusal of secrets in
// the clear, and who may read or write it.
#include <sys/stat.h>

#include <fstream>

#include "ipam/sources.hpp"
#include "ipam/store_fixture.hpp"
#include "platform/encoding.hpp"
#include "platform/error_kinds.hpp"
#include "platform/secret_members.hpp"
#include "support/temp_dir.hpp"

namespace kalvenor::ipam::test {
namespace {

// A value of the interface's salted form: "Salted__", an 8-byte salt and two AES blocks.
std::string ciphertext(char fill) {
  std::string bytes = "Salted__" + std::string(8, 's') + std::string(32, fill);
  return encoding::base64_encode(bytes);
}

json with(json record, const std::string& key, const std::string& value) {
  record[key] = value;
  return record;
}

class SourceConfigTest : public IpamTest {
 protected:
  std::filesystem::path config_file() const { return dir_.path() / "ipam_sources.json"; }
  void write(const std::string& text) {
    std::ofstream out(config_file(), std::ios::binary);
    out << text;
  }
  std::string read() {
    std::ifstream in(config_file(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST_F(SourceConfigTest, MissingFileReadsAsNoSourcesAndCreatesNothing) {
  EXPECT_EQ(ok("ipam_get_source_config"), (json{{"netbox", nullptr}, {"phpipam", nullptr}}));
  EXPECT_FALSE(std::filesystem::exists(config_file()));
}

TEST_F(SourceConfigTest, FileTextsReadStrictly) {
  const json full_php{{"url", "http://php"}, {"app_id", "ops"},   {"token", ""},
                      {"username", ""},      {"password", ""},    {"auth_mode", "ssl_app_code_token"},
                      {"enabled", true},     {"verify_tls", true}};
  struct Case {
    std::string text;
    json expected;                 // the answer of ipam_get_source_config when the read succeeds
    std::optional<Error> failure;  // the whole failure otherwise
  };
  // A file that cannot be read names the file and, where it is known, the field; never the reader's own words.
  const auto field = [](std::string name) {
    return make_error(error_kind("ipam.configFieldUnreadable"),
                      {{"file", "ipam_sources.json"}, {"field", std::move(name)}});
  };
  const std::vector<Case> cases{
      {"{}", json{{"netbox", nullptr}, {"phpipam", nullptr}}, {}},
      {R"({"netbox": null, "phpipam": null, "extra": 1})", json{{"netbox", nullptr}, {"phpipam", nullptr}}, {}},
      {R"({"phpipam": {"url": "http://php", "app_id": "ops", "token": "", "enabled": true}})",
       json{{"netbox", nullptr}, {"phpipam", full_php}},
       {}},
      {R"({"phpipam": {"url": "http://php", "app_id": "ops", "token": "", "auth_mode": "static_token", "enabled": true}})",
       json{{"netbox", nullptr}, {"phpipam", full_php}},
       {}},
      {R"({"phpipam": {"url": "http://php", "app_id": "ops", "token": "", "auth_mode": {"ssl_app_code_token": null}, "enabled": true, "verify_tls": null}})",
       json{{"netbox", nullptr}, {"phpipam", full_php}},
       {}},
      {R"({"netbox": ["https://nb", "", true, false]})",
       json{{"netbox", {{"url", "https://nb"}, {"token", ""}, {"enabled", true}, {"verify_tls", false}}},
            {"phpipam", nullptr}},
       {}},
      {"", json(), make_error(error_kind("json.invalidAt"), {{"at", "1"}})},
      {"[]", json(), make_error(error_kind("ipam.configUnreadable"), {{"file", "ipam_sources.json"}})},
      {R"({"netbox": {"url": "https://nb", "token": ""}, "phpipam": {"url": "x", "app_id": "a", "token": "", "enabled": true}})",
       json(), field("netbox")},
      {R"({"phpipam": {"url": "x", "app_id": "a", "token": "", "auth_mode": "USER_TOKEN", "enabled": true}})", json(),
       field("phpipam.auth_mode")},
      {R"({"netbox": {"url": "https://a", "url": "https://b", "token": "", "enabled": true}})", json(),
       make_error(error_kind("ipam.duplicateField"), {{"field", "url"}})},
      {R"({"netbox": {"url": "https://nb", "token": "", "enabled": "yes"}})", json(), field("netbox.enabled")},
      {R"({"netbox": {"url": "https://nb", "token": null, "enabled": true}})", json(), field("netbox.token")},
  };
  for (const auto& c : cases) {
    write(c.text);
    auto answer = call("ipam_get_source_config");
    if (!c.failure) {
      ASSERT_TRUE(answer) << c.text << ": " << answer.error().message;
      EXPECT_EQ(*answer, c.expected) << c.text;
    } else {
      ASSERT_FALSE(answer) << c.text;
      EXPECT_EQ(answer.error(), *c.failure) << c.text;
      EXPECT_EQ(answer.error().params, c.failure->params) << c.text;
    }
  }
}

TEST_F(SourceConfigTest, SaveWritesThePrettyFormOwnerOnlyAndReadsBack) {
  std::filesystem::remove_all(dir_.path());  // saving creates the data directory
  const std::string token = ciphertext('t');
  const std::string user = ciphertext('u');
  const json config{{"netbox", {{"url", "https://nb/"}, {"token", token}, {"enabled", true}}},
                    {"phpipam",
                     {{"url", "http://php"},
                      {"app_id", "ops"},
                      {"token", ""},
                      {"username", user},
                      {"password", ciphertext('p')},
                      {"auth_mode", "static_token"},
                      {"enabled", false},
                      {"verify_tls", false}}}};
  EXPECT_EQ(ok("ipam_save_source_config", {{"config", config}}), json(nullptr));
  const std::string expected =
      "{\n"
      "  \"netbox\": {\n"
      "    \"url\": \"https://nb/\",\n"
      "    \"token\": \"" +
      token +
      "\",\n"
      "    \"enabled\": true,\n"
      "    \"verify_tls\": true\n"
      "  },\n"
      "  \"phpipam\": {\n"
      "    \"url\": \"http://php\",\n"
      "    \"app_id\": \"ops\",\n"
      "    \"token\": \"\",\n"
      "    \"username\": \"" +
      user +
      "\",\n"
      "    \"password\": \"" +
      ciphertext('p') +
      "\",\n"
      "    \"auth_mode\": \"ssl_app_code_token\",\n"
      "    \"enabled\": false,\n"
      "    \"verify_tls\": false\n"
      "  }\n"
      "}";
  EXPECT_EQ(read(), expected);
  struct stat info {};
  ASSERT_EQ(::stat(config_file().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(ok("ipam_get_source_config")["phpipam"]["auth_mode"], "ssl_app_code_token");

  // An empty record writes both keys as null; a hard link made before, outside the data directory, keeps nothing of
  // the tokens it held.
  kalvenor::test::TempDir outside;
  const auto link = outside.path() / "sources-copy.json";
  std::filesystem::create_hard_link(config_file(), link);
  ok("ipam_save_source_config", {{"config", json::object()}});
  EXPECT_EQ(read(), "{\n  \"netbox\": null,\n  \"phpipam\": null\n}");
  EXPECT_EQ(std::filesystem::file_size(link), 0u);
}

TEST_F(SourceConfigTest, SecretsInTheClearAreRefusedAndNothingIsWritten) {
  write("{}");
  const json php{{"url", "http://php"}, {"app_id", "ops"}, {"token", ""}, {"enabled", true}};
  const std::vector<json> refused{
      {{"netbox", {{"url", "https://nb"}, {"token", "0123456789abcdef"}, {"enabled", true}}}},
      {{"phpipam", with(php, "token", "app-code-plain")}},
      {{"phpipam", with(php, "username", "admin")}},
      {{"phpipam", with(php, "password", "S3cret pass")}},
      // Base64 that is not the salted form, and the salted form cut inside a block.
      {{"phpipam", with(php, "password", encoding::base64_encode(std::string(48, 'x')))}},
      {{"phpipam",
        with(php, "password", encoding::base64_encode("Salted__" + std::string(8, 's') + std::string(20, 'c')))}},
  };
  for (const auto& config : refused) {
    auto answer = call("ipam_save_source_config", {{"config", config}});
    ASSERT_FALSE(answer) << config.dump();
    EXPECT_EQ(answer.error(), make_error(error_kind("ipam.secretsInClear"), {}));
    EXPECT_EQ(read(), "{}") << config.dump();
  }
  // Empty secrets and ciphertext pass.
  ok("ipam_save_source_config", {{"config", {{"phpipam", with(php, "password", ciphertext('p'))}}}});
}

TEST_F(SourceConfigTest, ReadNeedsIpamReadAndSaveNeedsIpamSync) {
  sign_in_as_viewer();
  ok("ipam_get_source_config");
  EXPECT_EQ(error("ipam_save_source_config", {{"config", json::object()}}), "当前用户缺少权限: ipam.sync");
  EXPECT_FALSE(std::filesystem::exists(config_file()));
  commercial::clear_current_session();
  EXPECT_EQ(error("ipam_get_source_config"), "请先登录后再操作。");
}

// The tokens and the phpIPAM password reach only who may change the sources ("ipam.sync"); every other reader is
// shown the marker, and a save that sends the marker back keeps the stored secret.
TEST_F(SourceConfigTest, SecretsReachOnlyWhoMayChangeTheSources) {
  const std::string netbox_token = ciphertext('n');
  const std::string php_token = ciphertext('t');
  const std::string password = ciphertext('p');
  const std::string user = ciphertext('u');
  const json stored{{"netbox", {{"url", "https://nb"}, {"token", netbox_token}, {"enabled", true}}},
                    {"phpipam",
                     {{"url", "http://ops:pa55@php"},
                      {"app_id", "ops"},
                      {"token", php_token},
                      {"username", user},
                      {"password", password},
                      {"auth_mode", "user_token"},
                      {"enabled", true}}}};
  write(stored.dump());
  using secret_members::marker_for;
  struct Case {
    const char* who;
    std::vector<std::string> permissions;
    bool shown;
  };
  const std::vector<Case> cases = {
      {"viewer", {"device.read", "ipam.read", "knowledge.read", "audit.read"}, false},
      {"operator", {"device.read", "device.write", "ipam.read", "ipam.write", "settings.manage"}, false},
      {"syncer", {"ipam.read", "ipam.sync"}, true},
  };
  for (const auto& c : cases) {
    commercial::set_current_session(commercial::build_session("u", c.who, c.who, "r", c.who, c.permissions));
    const json answer = ok("ipam_get_source_config");
    EXPECT_EQ(answer["netbox"]["token"], c.shown ? netbox_token : marker_for("/netbox/token")) << c.who;
    EXPECT_EQ(answer["phpipam"]["token"], c.shown ? php_token : marker_for("/phpipam/token")) << c.who;
    EXPECT_EQ(answer["phpipam"]["password"], c.shown ? password : marker_for("/phpipam/password")) << c.who;
    EXPECT_EQ(answer["phpipam"]["username"], user) << c.who;
    EXPECT_EQ(answer["netbox"]["url"], "https://nb") << c.who;
    // The credentials an address carries are its secret part.
    EXPECT_EQ(answer["phpipam"]["url"],
              c.shown ? "http://ops:pa55@php" : "http://" + std::string(secret_members::kStoredSecretMarker) + "@php")
        << c.who;
  }
  // The settings saved back as a masked reader was shown them, with the URL changed: the secrets stay as stored.
  sign_in_as_viewer();
  json shown = ok("ipam_get_source_config");
  shown["netbox"]["url"] = "https://nb2";
  sign_in_as_admin();
  EXPECT_EQ(ok("ipam_save_source_config", {{"config", shown}}), json(nullptr));
  const json saved = json::parse(read());
  EXPECT_EQ(saved["netbox"]["url"], "https://nb2");
  EXPECT_EQ(saved["netbox"]["token"], netbox_token);
  EXPECT_EQ(saved["phpipam"]["token"], php_token);
  EXPECT_EQ(saved["phpipam"]["password"], password);
  EXPECT_EQ(saved["phpipam"]["url"], "http://ops:pa55@php");
}

TEST_F(SourceConfigTest, ResolveTakesThePassedSettingsWhole) {
  write(R"({"netbox": null, "phpipam": {"url": "http://php", "app_id": "ops", "token": "", "enabled": true}})");
  IpamSourceConfig passed;
  passed.netbox = NetBoxIpamConfig{"https://nb", "t", true, true};
  auto resolved = resolve_ipam_source_config(passed);
  ASSERT_TRUE(resolved);
  EXPECT_TRUE(resolved->netbox);
  EXPECT_FALSE(resolved->phpipam);
  auto from_file = resolve_ipam_source_config(std::nullopt);
  ASSERT_TRUE(from_file);
  EXPECT_FALSE(from_file->netbox);
  ASSERT_TRUE(from_file->phpipam);
  EXPECT_EQ(from_file->phpipam->app_id, "ops");
}

}  // namespace
}  // namespace kalvenor::ipam::test
