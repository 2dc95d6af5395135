#include "peers/source_http/source_peer.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>

#include "platform/http_client.hpp"

namespace kalvenor::test {

namespace {

json call(const std::string& method, const std::string& url, std::optional<std::string> body = std::nullopt) {
  http::Request request;
  request.method = method;
  request.url = url;
  request.body = std::move(body);
  request.total_timeout = std::chrono::milliseconds(20000);
  auto answer = http::perform(request);
  EXPECT_TRUE(answer) << (answer ? "" : answer.error().description);
  if (!answer) return json();
  auto parsed = parse_json(answer->body);
  EXPECT_TRUE(parsed) << answer->body;
  return parsed ? *parsed : json();
}

}  // namespace

std::unique_ptr<SourcePeer> SourcePeer::start(Kind kind, const std::vector<std::string>& args) {
  std::vector<std::string> argv{kind == Kind::NetBox ? KALVENOR_NETBOX_SCRIPT : KALVENOR_PHPIPAM_SCRIPT};
  argv.insert(argv.end(), args.begin(), args.end());
  auto peer = NodePeer::start(KALVENOR_NODE, argv);
  if (!peer) return nullptr;
  std::unique_ptr<SourcePeer> server(new SourcePeer());
  server->port_ = peer->announced()["port"].get<std::uint16_t>();
  server->foreign_port_ = peer->announced().value("foreignPort", std::uint16_t{0});
  server->peer_ = std::move(peer);
  return server;
}

SourcePeer::~SourcePeer() = default;

std::string SourcePeer::base(const std::string& scenario, bool secure) const {
  return fmt::format("{}://127.0.0.1:{}{}", secure ? "https" : "http", port_, scenario.empty() ? "" : "/s/" + scenario);
}

json SourcePeer::requests() const { return call("GET", base() + "/__log"); }

void SourcePeer::clear_log() const { (void)call("DELETE", base() + "/__log"); }

void SourcePeer::set_data(const json& data) const { (void)call("POST", base() + "/__data", data.dump()); }

json SourcePeer::data() const { return call("GET", base() + "/__data"); }

void SourcePeer::hold(const std::string& path) const { (void)call("POST", base() + "/__hold", path); }

void SourcePeer::release() const { (void)call("DELETE", base() + "/__hold"); }

json netbox_addresses(int count) {
  json addresses = json::array();
  for (int i = 0; i < count; ++i) {
    addresses.push_back({{"id", i + 1},
                         {"address", fmt::format("10.{}.{}.{}/16", i / 60000, i / 250 % 240, i % 250 + 1)},
                         {"status", {{"value", "active"}}},
                         {"description", fmt::format("host {}", i)}});
  }
  return addresses;
}

int SourcePeer::foreign_hits() const {
  return call("GET", fmt::format("http://127.0.0.1:{}/__foreign", foreign_port_)).value("hits", -1);
}

}  // namespace kalvenor::test
