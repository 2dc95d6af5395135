// The result of a one-shot device job (SSH or Telnet) and its per-command entries, written to JSON with their
// keys in a fixed order.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/json.hpp"

namespace kalvenor::device_cli {

struct SshCommandLog {
  std::string command;
  bool success = false;
  std::string output;
  std::string raw_output;
  std::optional<std::string> error;
  // The reading stopped before the output's end (the output cap, the job's deadline, silence without a prompt,
  // the channel closed): the output's last line may be unfinished, so no value may be read from it.
  bool truncated = false;
};

struct DeviceCommandResult {
  std::string ip;
  bool success = false;
  std::string output;
  std::string raw_output;
  std::optional<std::string> error;
  std::vector<SshCommandLog> command_logs;
  bool truncated = false;  // some command's output was cut (see SshCommandLog::truncated)
  std::string timestamp;   // local time "%Y-%m-%d %H:%M:%S"
};

// Local time now as a result timestamp.
std::string result_timestamp();

void to_json(json& j, const SshCommandLog& log);
void to_json(json& j, const DeviceCommandResult& result);
// The same, taking the texts over: an answer built from a finished result copies none of its outputs.
void to_json(json& j, SshCommandLog&& log);
void to_json(json& j, DeviceCommandResult&& result);

}  // namespace kalvenor::device_cli
