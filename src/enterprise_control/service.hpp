// The master service: a TLS listener on the runtime's Asio loop, one request per connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/json.hpp"
#include "platform/result.hpp"

namespace kalvenor::enterprise_control {

struct EnterpriseControlStatus {
  bool running = false;
  std::optional<std::string> address;
  std::uint16_t port = 18765;
  // SHA-256 hex of the served public key, which children pin; null while stopped.
  std::optional<std::string> fingerprint;
};
void to_json(json& j, const EnterpriseControlStatus& s);

// `bind_host` is "0.0.0.0" for the app; tests keep to loopback. Port 0 binds a free port, which the status shows.
Result<EnterpriseControlStatus> enterprise_control_start(std::optional<std::uint16_t> port,
                                                         const std::string& bind_host = "0.0.0.0");
EnterpriseControlStatus enterprise_control_stop();
EnterpriseControlStatus enterprise_control_status();
std::string get_default_master_address(std::optional<std::uint16_t> port);
// This machine's LAN address, "127.0.0.1" when none is found.
std::string local_lan_ip();

}  // namespace kalvenor::enterprise_control
