// The part of a one-shot interactive job that SSH and Telnet share once the device shows its prompt: the
// preparation commands, each command line read to its end (a commit waits for its verdict), and the result.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "device_cli/command_result.hpp"
#include "device_cli/shell_reader.hpp"
#include "platform/result.hpp"

namespace kalvenor::device_cli {

// The commands sent before the command lines: the given ones trimmed, blank ones left out, then the paging-off
// commands the command text calls for, unless one of them is already there (ignoring ASCII case).
std::vector<std::string> preparation_commands(const std::optional<std::vector<std::string>>& given,
                                              std::string_view command_text);

// The idle rounds each step of the job tolerates. Each transport keeps its own counts: an idle round is one read
// time-out and a rest, and the read time-outs differ (an SSH channel waits 500 ms, a Telnet socket 100 ms), so
// one count would mean a different silence on each.
struct ShellIdleLimits {
  int pre_command;
  int command;
  int vrp_configuration;
};

// What a transport brings to the shared job.
struct ShellTransport {
  DeviceStream& stream;
  std::string_view log_tag;  // "[SSH]", "[Telnet]"
  ShellIdleLimits idle;
  // Whether a preparation command is written to the log. The Telnet job logs only command lines.
  bool log_preparation;
  // Whether a failed read after a preparation command ends the job with that read's error. The SSH job drops it
  // as it drops the preparation's answer: a channel that really broke fails the next line's write or read.
  bool preparation_read_failure_ends_job;
  // Ends the session after the command lines ran (closes the channel, says "exit"); not called when there was no
  // command line or the job failed.
  std::function<void()> end_session;
};

// Runs `preparation` and then each command line of `command_text` at the device's prompt (`device_prompt`, empty
// when it was not learned; `prompt_unconfirmed`, see ShellStart), within `budget`. Fails on a write failure or a
// read failure of a command line; a device that answered with errors gives an DeviceCommandResult with `success` false.
Result<DeviceCommandResult> run_shell_job(const ShellTransport& transport, OutputBudget& budget, const std::string& ip,
                                          std::string_view command_text, const std::vector<std::string>& preparation,
                                          std::string_view device_prompt, bool prompt_unconfirmed = false);

}  // namespace kalvenor::device_cli
