// Turning what a CLI printed around a command into the command's own output, and judging from it whether the
// command succeeded. Shared by the SSH shell and the Telnet engine.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ssh_executor/command_result.hpp"

namespace kalvenor::ssh_executor {

// Drops command echoes, prompts, paging prompts and the echo of paging-off commands; trims the result.
std::string clean_network_device_output(std::string_view raw_output, const std::vector<std::string>& command_lines);
// The log entry of one command line from the text read after it.
SshCommandLog build_shell_command_log(std::string_view command, std::string_view raw_output);

inline constexpr const char* kNoOutputReceived = "No output received from device";

}  // namespace kalvenor::ssh_executor
