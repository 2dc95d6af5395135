// Pure rules: value conversion and readings, merging, masks, the memory row choice, the request record's JSON
// form and the checks made before any device is contacted.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "device_credentials/snmp_names.hpp"
#include "snmp_collector/snmp_collector.hpp"

namespace kalvenor::snmp_collector {
namespace {

SnmpValue wire(std::uint8_t type, std::string bytes = {}) {
  SnmpValue value;
  value.type = type;
  value.bytes = std::move(bytes);
  return value;
}

TEST(OwnedValues, ConvertEveryReceivedType) {
  SnmpValue integer = wire(ber::tag::kInteger);
  integer.integer = -42;
  SnmpValue ticks = wire(ber::tag::kTimeTicks);
  ticks.number = 8640000;
  SnmpValue counter64 = wire(ber::tag::kCounter64);
  counter64.number = UINT64_MAX;
  SnmpValue oid = wire(ber::tag::kObjectId);
  oid.oid = {1, 3, 6, 1, 2, 1, 25, 2, 1, 2};
  struct Case {
    const char* name;
    SnmpValue value;
    OwnedValue expected;
  };
  const std::vector<Case> cases = {
      {"INTEGER", integer, OwnedValue::of_integer(-42)},
      {"TimeTicks", ticks, OwnedValue::of_unsigned(8640000)},
      {"Counter64", counter64, OwnedValue::of_unsigned(UINT64_MAX)},
      {"OCTET STRING trimmed", wire(ber::tag::kOctetString, "  GigabitEthernet0/1 \r\n"),
       OwnedValue::of_text("GigabitEthernet0/1")},
      {"OCTET STRING empty", wire(ber::tag::kOctetString, ""), OwnedValue::of_text("")},
      {"OCTET STRING invalid UTF-8",
       wire(ber::tag::kOctetString,
            "a\xFF"
            "b\xE4\xBD"),
       OwnedValue::of_text("a\uFFFDb\uFFFD")},
      {"OCTET STRING Chinese", wire(ber::tag::kOctetString, "\xE6\x8E\xA5\xE5\x8F\xA3\xE3\x80\x80"),
       OwnedValue::of_text("接口")},
      {"IpAddress", wire(ber::tag::kIpAddress, std::string("\xC0\xA8\x01\x01", 4)), OwnedValue::of_text("192.168.1.1")},
      {"OBJECT IDENTIFIER", oid, OwnedValue::of_object_id("1.3.6.1.2.1.25.2.1.2")},
      {"NULL", wire(ber::tag::kNull), OwnedValue::absent()},
      {"noSuchObject", wire(ber::tag::kNoSuchObject), OwnedValue::absent()},
      {"noSuchInstance", wire(ber::tag::kNoSuchInstance), OwnedValue::absent()},
      {"endOfMibView", wire(ber::tag::kEndOfMibView), OwnedValue::absent()},
      {"BOOLEAN", wire(ber::tag::kBoolean, std::string("\x01", 1)), OwnedValue::of_text("true")},
      {"Opaque", wire(ber::tag::kOpaque, std::string("\x9f\x78", 2)), OwnedValue::of_text("Opaque: 9F 78")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(OwnedValue::from_value(c.value), c.expected);
  }
}

TEST(OwnedValues, Readings) {
  using O = OwnedValue;
  struct Case {
    OwnedValue value;
    std::optional<std::uint64_t> u64;
    std::optional<std::string> text;
    std::optional<std::string> status;
  };
  const std::vector<Case> cases = {
      {O::of_integer(5), 5, "5", "dormant"},
      {O::of_integer(-1), std::nullopt, "-1", std::nullopt},
      {O::of_integer(0), 0, "0", "0"},
      {O::of_unsigned(9), 9, "9", "9"},
      {O::of_unsigned(7), 7, "7", "lowerLayerDown"},
      {O::of_text("42"), 42, "42", "42"},
      {O::of_text("+42"), 42, "+42", "42"},
      {O::of_text("2"), 2, "2", "down"},
      {O::of_text("-1"), std::nullopt, "-1", std::nullopt},
      {O::of_text(" 42"), std::nullopt, " 42", std::nullopt},
      {O::of_text("+"), std::nullopt, "+", std::nullopt},
      {O::of_text(""), std::nullopt, std::nullopt, std::nullopt},
      {O::of_text("18446744073709551615"), UINT64_MAX, "18446744073709551615", "18446744073709551615"},
      {O::of_text("18446744073709551616"), std::nullopt, "18446744073709551616", std::nullopt},
      {O::of_object_id("1.3.6"), std::nullopt, "1.3.6", std::nullopt},
      {O::absent(), std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text));
    EXPECT_EQ(value_to_u64(c.value), c.u64);
    EXPECT_EQ(value_to_text(c.value), c.text);
    EXPECT_EQ(value_to_status(c.value), c.status);
    EXPECT_EQ(value_to_f64(c.value), c.u64 ? std::optional(static_cast<double>(*c.u64)) : std::nullopt);
  }
  EXPECT_EQ(oid_key({1, 3, 6, 1, 2, 1, 1, 5, 0}), "1.3.6.1.2.1.1.5.0");
}

TEST(ColumnMaps, MergePreferReplacesAndAdds) {
  using O = OwnedValue;
  struct Case {
    ColumnMap base, preferred, expected;
  };
  const std::vector<Case> cases = {
      {{{"1", O::of_unsigned(10)}, {"2", O::of_unsigned(20)}},
       {{"2", O::of_unsigned(99)}, {"3", O::of_unsigned(30)}},
       {{"1", O::of_unsigned(10)}, {"2", O::of_unsigned(99)}, {"3", O::of_unsigned(30)}}},
      {{{"1", O::of_unsigned(10)}}, {}, {{"1", O::of_unsigned(10)}}},
      {{}, {{"4", O::absent()}}, {{"4", O::absent()}}},
  };
  for (const auto& c : cases) EXPECT_EQ(merge_prefer(c.base, c.preferred), c.expected);
}

TEST(ColumnMaps, NetmaskPrefixLengths) {
  const std::vector<std::pair<std::string, std::optional<std::uint32_t>>> cases = {
      {"255.255.255.0", 24},
      {"255.255.255.255", 32},
      {"0.0.0.0", 0},
      {"255.128.0.0", 9},
      {"255.255.0.255", std::nullopt},
      {"255.255.255", std::nullopt},
      {"255.255.255.0.0", std::nullopt},
      {"256.0.0.0", std::nullopt},
      {"255..255.0", std::nullopt},
      {"", std::nullopt},
      {"+255.0.0.0", std::nullopt},
      {"255.0.0.0 ", std::nullopt},
      {"0.255.255.255", std::nullopt},
  };
  for (const auto& [mask, expected] : cases) EXPECT_EQ(netmask_to_prefix_length(mask), expected) << mask;
}

TEST(ColumnMaps, MemoryRowChoiceFollowsAFixedOrder) {
  using O = OwnedValue;
  const O ram = O::of_object_id("1.3.6.1.2.1.25.2.1.2");
  const O virtual_memory = O::of_object_id("1.3.6.1.2.1.25.2.1.3");
  const O other = O::of_object_id("1.3.6.1.2.1.25.2.1.1");
  const O disk = O::of_object_id("1.3.6.1.2.1.25.2.1.4");
  struct Case {
    const char* name;
    ColumnMap types, descriptions;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"Physical memory beats lower-indexed memory rows",
       {{"1", virtual_memory}, {"3", other}, {"6", ram}},
       {{"1", O::of_text("Virtual memory")}, {"3", O::of_text("Memory buffers")}, {"6", O::of_text("Physical memory")}},
       "6"},
      {"a RAM-typed row beats a row merely described as memory",
       {{"2", other}, {"9", ram}},
       {{"2", O::of_text("Cached memory")}, {"9", O::of_text("main")}},
       "9"},
      {"among equals the lowest index wins",
       {{"10", other}, {"9", other}},
       {{"10", O::of_text("Real Memory")}, {"9", O::of_text("RAM")}},
       "9"},
      {"a RAM description qualifies whatever its type", {{"4", disk}}, {{"4", O::of_text("RAM")}}, "4"},
      {"nothing qualifies",
       {{"1", disk}, {"2", other}},
       {{"1", O::of_text("/")}, {"2", O::of_text("Swap space")}},
       std::nullopt},
      {"no type column", {}, {{"1", O::of_text("Physical memory")}}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(choose_memory_row(c.types, c.descriptions), c.expected) << c.name;
}

TEST(SnmpConfigJson, ReadsObjectsAndArraysAndWritesAllKeys) {
  const json object = {{"version", "v3"},
                       {"host", " 10.0.0.1 "},
                       {"port", 1161},
                       {"timeout", 0},
                       {"retries", 3},
                       {"username", "ops"},
                       {"securityLevel", "authPriv"},
                       {"authProtocol", "sha256"},
                       {"authPassword", "a-secret"},
                       {"privProtocol", "aes256"},
                       {"privPassword", "p-secret"},
                       {"community", nullptr},
                       {"deviceName", "ignored"}};
  auto config = object.get<SnmpConfig>();
  EXPECT_EQ(config.host, " 10.0.0.1 ");
  EXPECT_EQ(config.port, 1161);
  EXPECT_EQ(config.timeout, 0u);
  EXPECT_EQ(config.retries, 3);
  EXPECT_EQ(config.community, std::nullopt);
  EXPECT_EQ(config.security_level, "authPriv");
  EXPECT_EQ(config.priv_password, "p-secret");

  const json written = config;
  EXPECT_EQ(written.size(), 12u);
  EXPECT_EQ(written["community"], nullptr);
  EXPECT_EQ(written["authProtocol"], "sha256");
  EXPECT_FALSE(written.contains("deviceName"));
  EXPECT_EQ(written.get<SnmpConfig>().auth_password, "a-secret");

  const json array = {"v2c",   "sw1",   nullptr, nullptr, nullptr, "public",
                      nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  auto from_array = array.get<SnmpConfig>();
  EXPECT_EQ(from_array.host, "sw1");
  EXPECT_EQ(from_array.community, "public");
  EXPECT_EQ(from_array.port, std::nullopt);
}

TEST(SnmpConfigJson, RefusesMissingFieldsAndValuesOutOfRange) {
  const std::vector<std::pair<json, std::string>> cases = {
      {{{"host", "sw1"}}, "missing field `version`"},
      {{{"version", "v2c"}}, "missing field `host`"},
      {{{"version", "v2c"}, {"host", nullptr}}, "missing field `host`"},
      {{{"version", 2}, {"host", "sw1"}}, "invalid type: number, expected a string for `version`"},
      {{{"version", "v2c"}, {"host", "sw1"}, {"port", 65536}},
       "invalid value: 65536, expected an integer from 0 to 65535 for `port`"},
      {{{"version", "v2c"}, {"host", "sw1"}, {"port", -1}},
       "invalid value: -1, expected an integer from 0 to 65535 for `port`"},
      {{{"version", "v2c"}, {"host", "sw1"}, {"port", "161"}}, "invalid type: string, expected an integer for `port`"},
      {{{"version", "v2c"}, {"host", "sw1"}, {"timeout", 1.5}},
       "invalid type: number, expected an integer for `timeout`"},
      {{{"version", "v2c"}, {"host", "sw1"}, {"retries", 256}},
       "invalid value: 256, expected an integer from 0 to 255 for `retries`"},
      {{{"version", "v2c"}, {"host", "sw1"}, {"community", 5}},
       "invalid type: number, expected a string for `community`"},
      {json::array({"v2c", "sw1"}), "invalid length 2, expected an array of 12 values"},
      {json("v2c"), "invalid type: string, expected an SNMP configuration object"},
  };
  for (const auto& [input, message] : cases) {
    try {
      (void)input.get<SnmpConfig>();
      ADD_FAILURE() << "accepted " << input.dump();
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), message) << input.dump();
    }
  }
}

// The spellings of the two versions, shared with the interface's reader: each is that version wherever a
// version is read (the session opened, the secrets asked of the vault, the identity of the stored secret), and
// anything else, SNMPv1 included, is refused with its own words, never polled as another version.
TEST(SessionChecks, EverySpellingOfAVersionIsThatVersionAndAnyOtherIsRefused) {
  std::ifstream file(KALVENOR_SNMP_VERSION_CASES);
  ASSERT_TRUE(file) << KALVENOR_SNMP_VERSION_CASES;
  const json table = json::parse(file);
  // Without a community or a user the session stops at its first check, which names the version it took.
  const std::map<std::string, std::string> first_check = {{"v2c", "SNMPv2c 缺少团体名"}, {"v3", "SNMPv3 缺少用户名"}};
  std::size_t accepted = 0;
  for (const auto& [name, spellings] : table["accepted"].items()) {
    for (const auto& spelling : spellings) {
      const std::string text = spelling.get<std::string>();
      SCOPED_TRACE("\"" + text + "\"");
      EXPECT_EQ(device_credentials::snmp_version_name(text), name);
      SnmpConfig config;
      config.version = text;
      config.host = "192.0.2.1";  // never contacted
      auto session = create_session(config);
      ASSERT_FALSE(session);
      EXPECT_EQ(session.error().message, first_check.at(name));
      ++accepted;
    }
  }
  EXPECT_GT(accepted, 20u);
  for (const auto& spelling : table["refused"]) {
    const std::string text = spelling.get<std::string>();
    SCOPED_TRACE("\"" + text + "\"");
    EXPECT_EQ(device_credentials::snmp_version_name(text), std::nullopt);
    // Credentials for every version, so only the version itself can stop it.
    SnmpConfig config;
    config.version = text;
    config.host = "192.0.2.1";
    config.community = "public";
    config.username = "ops";
    config.auth_password = "secret-123";
    auto session = create_session(config);
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().message, "不支持 SNMP 版本 " + text + "，仅支持 SNMPv2c 和 SNMPv3");
    EXPECT_EQ(session.error().kind, "snmpUnknownVersion");
  }
}

TEST(SessionChecks, RequestsWithoutUsableCredentialsAreRefusedBeforeContact) {
  auto config = [](std::string version) {
    SnmpConfig c;
    c.version = std::move(version);
    c.host = "192.0.2.1";  // never contacted: every case stops before a packet is sent
    return c;
  };
  struct Case {
    const char* name;
    SnmpConfig config;
    std::string error;
  };
  std::vector<Case> cases;
  cases.push_back({"v2c without community", config("v2c"), "SNMPv2c 缺少团体名"});
  auto blank = config("v2c");
  blank.community = " \t ";
  cases.push_back({"v2c blank community", blank, "SNMPv2c 缺少团体名"});
  cases.push_back({"v3 without user", config("v3"), "SNMPv3 缺少用户名"});
  auto blank_user = config("v3");
  blank_user.username = "  ";
  cases.push_back({"v3 blank user", blank_user, "SNMPv3 缺少用户名"});
  for (std::optional<std::string> level : {std::optional<std::string>(), std::optional<std::string>("authnopriv"),
                                           std::optional<std::string>("AuthNoPriv")}) {
    auto c = config("v3");
    c.username = "ops";
    c.security_level = level;
    c.auth_password = " ";
    cases.push_back({"authNoPriv by default", c, "SNMPv3 authNoPriv 缺少认证密码"});
  }
  auto no_priv = config("v3");
  no_priv.username = "ops";
  no_priv.security_level = "authPriv";
  no_priv.auth_password = "secret-123";
  cases.push_back({"authPriv without privacy password", no_priv, "SNMPv3 authPriv 缺少加密密码"});
  auto no_auth = no_priv;
  no_auth.auth_password.reset();
  no_auth.priv_password = "secret-456";
  cases.push_back({"authPriv without authentication password", no_auth, "SNMPv3 authPriv 缺少认证密码"});
  auto blank_auth = no_auth;
  blank_auth.auth_password = "   ";
  cases.push_back({"authPriv with blank authentication password", blank_auth, "SNMPv3 authPriv 缺少认证密码"});
  // A protocol name that is none of the known ones is refused, not taken as SHA-1 or AES-128.
  auto unknown_auth = config("v3");
  unknown_auth.username = "ops";
  unknown_auth.auth_password = "secret-123";
  unknown_auth.auth_protocol = "sha3-256";
  cases.push_back({"authNoPriv with an unknown authentication protocol", unknown_auth,
                   "SNMPv3 认证协议 sha3-256 未知，可选 md5、sha1、sha224、sha256、sha384、sha512"});
  auto unknown_auth_priv = no_priv;
  unknown_auth_priv.priv_password = "secret-456";
  unknown_auth_priv.auth_protocol = "hmac-sha2";
  cases.push_back({"authPriv with an unknown authentication protocol", unknown_auth_priv,
                   "SNMPv3 认证协议 hmac-sha2 未知，可选 md5、sha1、sha224、sha256、sha384、sha512"});
  auto unknown_priv = unknown_auth_priv;
  unknown_priv.auth_protocol = "sha256";
  unknown_priv.priv_protocol = "3des";
  cases.push_back({"authPriv with an unknown privacy protocol", unknown_priv,
                   "SNMPv3 加密协议 3des 未知，可选 des、aes128、aes192、aes256"});

  // A setting given blank is no setting: refused, never read as the default.
  for (const char* blank : {"", " \t "}) {
    auto blank_level = no_priv;
    blank_level.security_level = blank;
    cases.push_back({"a blank level", blank_level, "SNMPv3 securityLevel 为空：请填写，或不填此项以使用默认值"});
    auto blank_auth_protocol = no_priv;
    blank_auth_protocol.priv_password = "secret-456";
    blank_auth_protocol.auth_protocol = blank;
    cases.push_back({"a blank authentication protocol", blank_auth_protocol,
                     "SNMPv3 authProtocol 为空：请填写，或不填此项以使用默认值"});
    auto blank_priv_protocol = blank_auth_protocol;
    blank_priv_protocol.auth_protocol = "sha256";
    blank_priv_protocol.priv_protocol = blank;
    cases.push_back(
        {"a blank privacy protocol", blank_priv_protocol, "SNMPv3 privProtocol 为空：请填写，或不填此项以使用默认值"});
  }

  // A level spelled in another case is that level; any other name is refused, never polled as authNoPriv.
  auto upper_priv = no_priv;
  upper_priv.security_level = "AuthPriv";
  cases.push_back({"AuthPriv in another case", upper_priv, "SNMPv3 authPriv 缺少加密密码"});
  for (const char* level : {"authPrivacy", "priv", "auth-priv", "none"}) {
    auto unknown_level = no_priv;
    unknown_level.security_level = level;
    unknown_level.priv_password = "secret-456";
    cases.push_back({"an unknown level", unknown_level,
                     fmt::format("SNMPv3 安全级别 {} 未知，可选 noAuthNoPriv、authNoPriv、authPriv", level)});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto session = create_session(c.config);
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().message, c.error);
  }
}

// The interface's names and the spellings of agents' configurations name the protocols; anything else is refused.
TEST(SessionChecks, ProtocolNamesResolveOrAreRefused) {
  using Auth = usm::AuthProtocol;
  using Priv = usm::PrivProtocol;
  const std::vector<std::pair<std::optional<std::string>, std::optional<Auth>>> auth = {
      {"md5", Auth::Md5},       {"sha1", Auth::Sha1},      {"sha224", Auth::Sha224},   {"sha256", Auth::Sha256},
      {"sha384", Auth::Sha384}, {"sha512", Auth::Sha512},  {std::nullopt, Auth::Sha1}, {"", std::nullopt},
      {"SHA", Auth::Sha1},      {"SHA-256", Auth::Sha256}, {"SHA256", Auth::Sha256},   {"MD5", Auth::Md5},
      {"sha3", std::nullopt},   {"sha2", std::nullopt},    {"hmac", std::nullopt},     {"des", std::nullopt},
  };
  for (const auto& [name, expected] : auth) {
    SCOPED_TRACE(name.value_or("(absent)"));
    auto resolved = resolve_auth_protocol(name);
    ASSERT_EQ(resolved.has_value(), expected.has_value());
    if (expected) {
      EXPECT_EQ(*resolved, *expected);
    } else {
      EXPECT_EQ(resolved.error().kind, name->empty() ? "snmpBlankSetting" : "snmpUnknownAuthProtocol");
      EXPECT_NE(resolved.error().message.find(*name), std::string::npos);
    }
  }
  const std::vector<std::pair<std::optional<std::string>, std::optional<Priv>>> priv = {
      {"des", Priv::Des},           {"aes128", Priv::Aes128}, {"aes192", Priv::Aes192}, {"aes256", Priv::Aes256},
      {"aes", Priv::Aes128},        {"AES", Priv::Aes128},    {"AES256", Priv::Aes256}, {"AES-192", Priv::Aes192},
      {std::nullopt, Priv::Aes128}, {"", std::nullopt},       {"3des", std::nullopt},   {"aes512", std::nullopt},
      {"sha1", std::nullopt},
  };
  for (const auto& [name, expected] : priv) {
    SCOPED_TRACE(name.value_or("(absent)"));
    auto resolved = resolve_priv_protocol(name);
    ASSERT_EQ(resolved.has_value(), expected.has_value());
    if (expected) {
      EXPECT_EQ(*resolved, *expected);
    } else {
      EXPECT_EQ(resolved.error().kind, name->empty() ? "snmpBlankSetting" : "snmpUnknownPrivProtocol");
    }
  }
}

TEST(Usm, KeyLocalisationMatchesThePublishedVectors) {
  // The password "maplesyrup" localised to engine 00 00 00 00 00 00 00 00 00 00 00 02.
  const std::vector<std::uint8_t> engine = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
  auto hex = [](const crypto::SecretBytes& key) {
    std::string out;
    for (auto b : key.bytes()) out += fmt::format("{:02x}", b);
    return out;
  };
  auto md5 = usm::localized_key(usm::AuthProtocol::Md5, "maplesyrup", engine);
  ASSERT_TRUE(md5);
  EXPECT_EQ(hex(*md5), "526f5eed9fcce26f8964c2930787d82b");
  auto sha1 = usm::localized_key(usm::AuthProtocol::Sha1, "maplesyrup", engine);
  ASSERT_TRUE(sha1);
  EXPECT_EQ(hex(*sha1), "6695febc9288e36282235fc7151f128497b38f3f");
  EXPECT_FALSE(usm::localized_key(usm::AuthProtocol::Sha256, "", engine));
}

TEST(Ber, MalformedMessagesAreRejectedNotOverread) {
  const std::vector<std::vector<std::uint8_t>> inputs = {
      {},
      {0x30},
      {0x30, 0x05, 0x02, 0x01},              // content shorter than its length
      {0x30, 0x84, 0xFF, 0xFF, 0xFF, 0xFF},  // length far beyond the buffer
      {0x30, 0x80, 0x00, 0x00},              // indefinite length
      {0x30, 0x89, 1, 2, 3, 4, 5, 6, 7, 8, 9},
      {0x1F, 0x01, 0x00},  // multi-octet tag
  };
  for (const auto& input : inputs) {
    ber::Reader reader(input);
    auto element = reader.enter(ber::tag::kSequence);
    if (element) {
      EXPECT_FALSE(element->read_integer()) << input.size();
    }
  }
  const std::vector<std::uint8_t> long_arc = {0x2B, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F};
  EXPECT_FALSE(ber::decode_oid(long_arc));
  const std::vector<std::uint8_t> truncated = {0x2B, 0x86};
  EXPECT_FALSE(ber::decode_oid(truncated));
  const std::vector<std::uint8_t> sys_name = {0x2B, 6, 1, 2, 1, 1, 5, 0};
  EXPECT_EQ(ber::decode_oid(sys_name).value(), (Oid{1, 3, 6, 1, 2, 1, 1, 5, 0}));
  const std::vector<std::uint8_t> nine_octets = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(ber::decode_unsigned(nine_octets).value(), UINT64_MAX);
}

}  // namespace
}  // namespace kalvenor::snmp_collector
