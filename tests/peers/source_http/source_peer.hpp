// Starts the NetBox or phpIPAM fake (Node) on loopback for one test suite and stops it. One port serves HTTP
// and HTTPS with a self-signed certificate made at start.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/json.hpp"
#include "support/node_peer.hpp"

namespace kalvenor::test {

class SourcePeer {
 public:
  enum class Kind { NetBox, PhpIpam };
  // `args` are the server's own options (--token, --app, --page-cap, ...). Fails the calling test and answers
  // nothing when the fake does not announce itself within 30 s.
  static std::unique_ptr<SourcePeer> start(Kind kind, const std::vector<std::string>& args = {});
  ~SourcePeer();
  SourcePeer(const SourcePeer&) = delete;
  SourcePeer& operator=(const SourcePeer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:P" (or https), with "/s/<scenario>" appended unless the scenario is empty.
  std::string base(const std::string& scenario = "", bool secure = false) const;

  // Every request since the last clear_log(), oldest first: {method, path, secure, host, headers}.
  json requests() const;
  void clear_log() const;
  // Replaces the fake's records; data() answers them as they are now.
  void set_data(const json& data) const;
  json data() const;
  // Holds every answer to a path ending with `path` (each still logged as asked) until release(); a hold never
  // released ends by itself after 30 s.
  void hold(const std::string& path) const;
  void release() const;
  // NetBox only: the requests the other listener (the target of foreign next links) got.
  int foreign_hits() const;

 private:
  SourcePeer() = default;
  std::unique_ptr<NodePeer> peer_;
  std::uint16_t port_ = 0;
  std::uint16_t foreign_port_ = 0;
};

// `count` active NetBox addresses with ids from 1 and a description each, hosts of 10.0.0.0/8 in turn.
json netbox_addresses(int count);

}  // namespace kalvenor::test
