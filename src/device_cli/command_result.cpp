#include "device_cli/command_result.hpp"

#include "platform/time.hpp"

namespace kalvenor::device_cli {

std::string result_timestamp() { return timeutil::format_local(timeutil::now(), "%Y-%m-%d %H:%M:%S"); }

void to_json(json& j, const SshCommandLog& log) {
  j = json::object();
  j["command"] = log.command;
  j["success"] = log.success;
  j["output"] = log.output;
  j["raw_output"] = log.raw_output;
  j["error"] = log.error;
  j["truncated"] = log.truncated;
}

void to_json(json& j, const SshResult& result) {
  j = json::object();
  j["ip"] = result.ip;
  j["success"] = result.success;
  j["output"] = result.output;
  j["raw_output"] = result.raw_output;
  j["error"] = result.error;
  j["command_logs"] = result.command_logs;
  j["truncated"] = result.truncated;
  j["timestamp"] = result.timestamp;
}

}  // namespace kalvenor::device_cli
