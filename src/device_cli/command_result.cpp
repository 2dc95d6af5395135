#include "device_cli/command_result.hpp"

#include <type_traits>
#include <utility>

#include "platform/time.hpp"

namespace kalvenor::device_cli {

std::string result_timestamp() { return timeutil::format_local(timeutil::now(), "%Y-%m-%d %H:%M:%S"); }

namespace {

// Writes a log or a result as a copy, or taking its texts over when it is given as a temporary.
template <class Log>
json log_json(Log&& log) {
  json j = json::object();
  j["command"] = std::forward<Log>(log).command;
  j["success"] = log.success;
  j["output"] = std::forward<Log>(log).output;
  j["raw_output"] = std::forward<Log>(log).raw_output;
  j["error"] = std::forward<Log>(log).error;
  j["truncated"] = log.truncated;
  return j;
}

template <class Result>
json result_json(Result&& result) {
  json j = json::object();
  j["ip"] = std::forward<Result>(result).ip;
  j["success"] = result.success;
  j["output"] = std::forward<Result>(result).output;
  j["raw_output"] = std::forward<Result>(result).raw_output;
  j["error"] = std::forward<Result>(result).error;
  json logs = json::array();
  for (auto& log : result.command_logs) {
    if constexpr (std::is_lvalue_reference_v<Result>) {
      logs.push_back(log_json(log));
    } else {
      logs.push_back(log_json(std::move(log)));
    }
  }
  j["command_logs"] = std::move(logs);
  j["truncated"] = result.truncated;
  j["timestamp"] = std::forward<Result>(result).timestamp;
  return j;
}

}  // namespace

void to_json(json& j, const SshCommandLog& log) { j = log_json(log); }
void to_json(json& j, SshCommandLog&& log) { j = log_json(std::move(log)); }
void to_json(json& j, const DeviceCommandResult& result) { j = result_json(result); }
void to_json(json& j, DeviceCommandResult&& result) { j = result_json(std::move(result)); }

}  // namespace kalvenor::device_cli
