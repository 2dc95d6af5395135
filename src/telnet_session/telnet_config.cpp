#include "telnet_session/telnet_config.hpp"

#include <algorithm>

#include "platform/record_reader.hpp"

namespace kalvenor::telnet_session {

void from_json(const json& j, TelnetCommandConfig& config) {
  RecordReader read(j, "TelnetCommandConfig", 7);
  config.ip = read.text("ip");
  config.port = read.optional_port("port");
  config.username = read.optional_text("username");
  config.password = read.optional_text("password");
  config.command = read.text("command");
  config.pre_commands = read.optional_texts("pre_commands");
  config.timeout = read.optional_seconds("timeout");
  read.finish();
}

void from_json(const json& j, TelnetConnectionConfig& config) {
  RecordReader read(j, "TelnetConnectionConfig", 5);
  config.ip = read.text("ip");
  config.port = read.optional_port("port");
  config.username = read.optional_text("username");
  config.password = read.optional_text("password");
  config.timeout = read.optional_seconds("timeout");
  read.finish();
}

std::uint64_t connect_timeout_seconds(std::optional<std::uint64_t> timeout) {
  return std::max<std::uint64_t>(timeout.value_or(kDefaultConnectTimeoutSeconds), 1);
}

}  // namespace kalvenor::telnet_session
