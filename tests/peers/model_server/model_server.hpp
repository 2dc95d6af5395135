// Starts the scripted model provider (server.mjs, under Node) on loopback for one test suite and stops it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/json.hpp"
#include "support/node_peer.hpp"

namespace kalvenor::test {

class ModelServer {
 public:
  // Fails the calling test (and answers nothing) when the server does not announce its ports within 30 s (node starts
  // slowly on a busy machine).
  static std::unique_ptr<ModelServer> start(const std::string& scenario = "ok");
  ~ModelServer();
  ModelServer(const ModelServer&) = delete;
  ModelServer& operator=(const ModelServer&) = delete;

  std::uint16_t port() const { return port_; }
  // A second listener, the target of the scripted redirects; it counts the requests it gets.
  std::uint16_t second_port() const { return second_port_; }
  // A listener offering HTTP/2 over TLS (a self-signed certificate), answering with the HTTP version it was asked in.
  std::uint16_t h2_port() const { return h2_port_; }
  std::string url(const std::string& path) const;

  // Every request the server got since the last clear_log(), oldest first.
  json requests() const;
  void clear_log() const;
  // Queues answers for the "scripted" scenario, one per call.
  void script(const std::vector<std::string>& answers) const;
  // Answers every call held by the "hold" scenario; how many there were.
  int release() const;
  int second_port_hits() const;

 private:
  ModelServer() = default;
  std::unique_ptr<NodePeer> peer_;
  std::uint16_t port_ = 0;
  std::uint16_t h2_port_ = 0;
  std::uint16_t second_port_ = 0;
};

}  // namespace kalvenor::test
