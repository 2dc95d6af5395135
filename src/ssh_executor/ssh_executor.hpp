// One-shot SSH command jobs on network devices and servers: log in, run the command text on an exec channel or
// in an interactive shell (prompts, paging, enable, configuration displays, commit), and return the result.
// Blocking: callers run it on the blocking-work pool. Nothing survives the job.
//
// The module's other headers, for the Telnet engine, the terminals, uploads and command handlers:
//   request_records.hpp  SshConfig, SshExecutionMode, SshConnectionConfig, SshFileTransferConfig (JSON readers)
//   command_result.hpp   DeviceCommandResult, SshCommandLog
//   ssh_connection.hpp   create_authenticated_session (time-outs, host keys, password / key / keyboard-interactive)
//   terminal_text.hpp    decoding (also streamed), control sequences, command lines, paging-off, CLI errors
//   device_prompts.hpp   prompt, paging, configuration-display and commit tests
//   output_cleaning.hpp  clean_network_device_output, build_shell_command_log
//   shell_reader.hpp     reading a CLI until a command is complete, over any DeviceStream
//   ssh_channel_stream.hpp  an SSH channel as a DeviceStream
#pragma once

#include <string>
#include <vector>

#include "platform/result.hpp"
#include "device_cli/command_result.hpp"
#include "ssh_executor/request_records.hpp"
#include "ssh_executor/ssh_connection.hpp"

namespace kalvenor::ssh_executor {

// Fails only when the connection, authentication, a channel, the enable step or a channel write/read fails;
// a device that answered with errors gives an DeviceCommandResult with `success` false.
Result<device_cli::DeviceCommandResult> execute_ssh_command(const SshConfig& config);
Result<device_cli::DeviceCommandResult> execute_ssh_command(const SshConfig& config, const SessionOptions& options);

// Whether the job runs in an interactive shell ("shell", or "auto" by the command text) or on an exec channel.
bool uses_interactive_shell(const SshConfig& config);
// The commands sent before the command lines: the given ones trimmed, then the paging-off commands not already
// among them.
std::vector<std::string> resolve_pre_commands(const SshConfig& config);

}  // namespace kalvenor::ssh_executor
