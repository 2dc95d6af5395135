// The write-back suites' fixture: both source fakes on loopback, started once per suite, fresh data and logs for
// each test, and the source settings that reach them.
#pragma once

#include <string>

#include "ipam/store_fixture.hpp"
#include "peers/source_http/source_peer.hpp"

namespace kalvenor::ipam::test {

class SourcePeersTest : public IpamTest {
 protected:
  static constexpr const char* kToken = "0123456789abcdef0123456789abcdef01234567";

  static void SetUpTestSuite() {
    using kalvenor::test::SourcePeer;
    netbox_ = SourcePeer::start(SourcePeer::Kind::NetBox, {"--token", kToken}).release();
    phpipam_ = SourcePeer::start(SourcePeer::Kind::PhpIpam).release();
  }
  static void TearDownTestSuite() {
    delete netbox_;
    delete phpipam_;
    netbox_ = phpipam_ = nullptr;
  }
  // Each test starts from these records on the fakes, with empty logs and a created store.
  void start_with(const json& netbox_data, const json& phpipam_data) {
    ASSERT_NE(netbox_, nullptr);
    ASSERT_NE(phpipam_, nullptr);
    netbox_->set_data(netbox_data);
    phpipam_->set_data(phpipam_data);
    netbox_->clear_log();
    phpipam_->clear_log();
    create_store();
  }

  // Both sources enabled; NetBox's URL ends with "/", which no request doubles.
  static json config(const std::string& netbox_scenario = "", const std::string& phpipam_scenario = "") {
    return {{"netbox", {{"url", netbox_->base(netbox_scenario) + "/"}, {"token", kToken}, {"enabled", true}}},
            {"phpipam",
             {{"url", phpipam_->base(phpipam_scenario)},
              {"app_id", "kalv"},
              {"token", ""},
              {"username", "ipam-reader"},
              {"password", "S3cret pass"},
              {"auth_mode", "user_token"},
              {"enabled", true}}}};
  }

  static inline kalvenor::test::SourcePeer* netbox_ = nullptr;
  static inline kalvenor::test::SourcePeer* phpipam_ = nullptr;
};

}  // namespace kalvenor::ipam::test
