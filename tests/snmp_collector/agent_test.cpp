// The collector against a real snmpd on loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "peers/snmpd/snmpd_peer.hpp"
#include "snmp_collector/snmp_collector.hpp"

namespace kalvenor::snmp_collector {
namespace {

using test::SnmpdPeer;

class AgentTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { peer_ = SnmpdPeer::start().release(); }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
  }

  static SnmpConfig v2c(std::string community = SnmpdPeer::kCommunity) {
    SnmpConfig config;
    config.version = "v2c";
    config.host = "127.0.0.1";
    config.port = peer_->port();
    config.timeout = 1;
    config.community = std::move(community);
    return config;
  }

  static SnmpConfig v3(const test::SnmpdUser& user) {
    SnmpConfig config;
    config.version = "v3";
    config.host = "127.0.0.1";
    config.port = peer_->port();
    config.timeout = 1;
    config.username = user.name;
    config.security_level = user.security_level;
    if (!user.auth_protocol.empty()) {
      config.auth_protocol = user.auth_protocol;
      config.auth_password = SnmpdPeer::kAuthPassword;
    }
    if (!user.priv_protocol.empty()) {
      config.priv_protocol = user.priv_protocol;
      config.priv_password = SnmpdPeer::kPrivPassword;
    }
    return config;
  }

  static const test::SnmpdUser& user(const std::string& name) {
    for (const auto& u : SnmpdPeer::users()) {
      if (u.name == name) return u;
    }
    throw std::runtime_error("no such test user " + name);
  }

  static SnmpdPeer* peer_;
};

SnmpdPeer* AgentTest::peer_ = nullptr;

const Oid kSysName = {1, 3, 6, 1, 2, 1, 1, 5, 0};
const Oid kIfDescr = {1, 3, 6, 1, 2, 1, 2, 2, 1, 2};

TEST_F(AgentTest, EverySecurityLevelAndProtocolPairReadsTheAgent) {
  for (const auto& user : SnmpdPeer::users()) {
    SCOPED_TRACE(user.name);
    auto session = create_session(v3(user));
    ASSERT_TRUE(session) << session.error().message;
    auto values = get_scalars(*session, {kSysName});
    ASSERT_TRUE(values) << values.error().message;
    auto name = value_to_text(values->at(oid_key(kSysName)));
    ASSERT_TRUE(name.has_value());
    EXPECT_FALSE(name->empty());
    auto rows = walk_table(*session, kIfDescr, 512);
    ASSERT_TRUE(rows) << rows.error().message;
    EXPECT_TRUE(rows->contains("1"));
  }
  auto session = create_session(v2c());
  ASSERT_TRUE(session) << session.error().message;
  EXPECT_TRUE(get_scalars(*session, {kSysName}));
}

}  // namespace
}  // namespace kalvenor::snmp_collector
