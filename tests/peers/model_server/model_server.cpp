#include "peers/model_server/model_server.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>

#include "platform/http_client.hpp"

namespace kalvenor::test {

namespace {

json fetch_json(const std::string& method, const std::string& url, std::optional<std::string> body = std::nullopt) {
  http::Request request;
  request.method = method;
  request.url = url;
  request.body = std::move(body);
  request.total_timeout = std::chrono::milliseconds(5000);
  auto answer = http::perform(request);
  EXPECT_TRUE(answer) << (answer ? "" : answer.error().description);
  if (!answer) return json();
  auto parsed = parse_json(answer->body);
  EXPECT_TRUE(parsed);
  return parsed ? *parsed : json();
}

}  // namespace

std::unique_ptr<ModelServer> ModelServer::start(const std::string& scenario) {
  auto peer = NodePeer::start(KALVENOR_NODE, {KALVENOR_MODEL_SERVER_SCRIPT, "--scenario", scenario});
  if (!peer) return nullptr;
  std::unique_ptr<ModelServer> server(new ModelServer());
  server->port_ = peer->announced()["port"].get<std::uint16_t>();
  server->second_port_ = peer->announced()["secondPort"].get<std::uint16_t>();
  server->h2_port_ = peer->announced()["h2Port"].get<std::uint16_t>();
  server->peer_ = std::move(peer);
  return server;
}

ModelServer::~ModelServer() = default;

std::string ModelServer::url(const std::string& path) const {
  return fmt::format("http://127.0.0.1:{}{}", port_, path);
}

json ModelServer::requests() const { return fetch_json("GET", url("/__log")); }

void ModelServer::clear_log() const { (void)fetch_json("DELETE", url("/__log")); }

void ModelServer::script(const std::vector<std::string>& answers) const {
  (void)fetch_json("DELETE", url("/__script"));
  (void)fetch_json("POST", url("/__script"), json{{"answers", answers}}.dump());
}

int ModelServer::release() const { return fetch_json("POST", url("/__release")).value("released", -1); }

int ModelServer::second_port_hits() const { return fetch_json("GET", url("/raw/second-hits")).value("hits", -1); }

}  // namespace kalvenor::test
