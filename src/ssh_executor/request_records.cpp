#include "ssh_executor/request_records.hpp"

#include "platform/record_reader.hpp"

namespace kalvenor::ssh_executor {

namespace {
void read_target(RecordReader& read, SshTarget& target) {
  target.ip = read.text("ip");
  target.port = read.optional_port("port");
  target.username = read.text("username");
  target.password = read.optional_text("password");
  target.private_key = read.optional_text("private_key");
  read.finish();
}

// The device's time-out comes in the object form only: the array form keeps the fields its callers send.
std::optional<std::uint64_t> read_device_timeout(const json& j, const char* record) {
  const auto timeout = j.is_object() ? j.find("timeout") : j.end();
  if (!j.is_object() || timeout == j.end()) return std::nullopt;
  const json wrapped = json::array({*timeout});
  RecordReader read(wrapped, record, 1);
  auto seconds = read.optional_seconds("timeout");
  read.finish();
  return seconds;
}
}  // namespace

std::string_view to_string(SshExecutionMode mode) {
  for (const auto& [name, value] : kSshExecutionModeNames) {
    if (value == mode) return name;
  }
  return "auto";
}

void from_json(const json& j, SshExecutionMode& mode) {
  // Read as the single field of a one-element record so the messages are the enumeration's own.
  const json wrapped = json::array({j});
  RecordReader read(wrapped, "SshExecutionMode", 1);
  mode = read.enumeration("execution_mode", kSshExecutionModeNames, SshExecutionMode::Auto);
}

void to_json(json& j, SshExecutionMode mode) { j = std::string(to_string(mode)); }

void from_json(const json& j, SshConfig& config) {
  RecordReader read(j, "SshConfig", 9);
  config.ip = read.text("ip");
  config.port = read.optional_port("port");
  config.username = read.text("username");
  config.password = read.optional_text("password");
  config.private_key = read.optional_text("private_key");
  config.enable_password = read.optional_text("enable_password");
  config.command = read.text("command");
  config.pre_commands = read.optional_texts("pre_commands");
  config.execution_mode = read.enumeration("execution_mode", kSshExecutionModeNames, SshExecutionMode::Auto);
  read.finish();
  config.timeout = read_device_timeout(j, "SshConfig");
}

void to_json(json& j, const SshConfig& config) {
  j = json::object();
  j["ip"] = config.ip;
  j["port"] = config.port;
  j["username"] = config.username;
  j["password"] = config.password;
  j["private_key"] = config.private_key;
  j["enable_password"] = config.enable_password;
  j["command"] = config.command;
  j["pre_commands"] = config.pre_commands;
  j["execution_mode"] = config.execution_mode;
  j["timeout"] = config.timeout;
}

void from_json(const json& j, SshConnectionConfig& config) {
  RecordReader read(j, "SshConnectionConfig", 5);
  read_target(read, config);
}

void from_json(const json& j, SshFileTransferConfig& config) {
  RecordReader read(j, "SshFileTransferConfig", 5);
  read_target(read, config);
  config.timeout = read_device_timeout(j, "SshFileTransferConfig");
}

}  // namespace kalvenor::ssh_executor
