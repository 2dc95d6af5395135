#include "device_cli/shell_job.hpp"

#include "device_cli/device_prompts.hpp"
#include "device_cli/output_cleaning.hpp"
#include "device_cli/terminal_text.hpp"
#include "platform/error_kinds.hpp"
#include "platform/log.hpp"
#include "platform/mask_secrets.hpp"

namespace kalvenor::device_cli {

namespace {

Error closed_during(std::string_view line) {
  return make_error(error_kind("deviceClosed"), {{"command", std::string(line)}});
}

// Whether a log's error is the device's own words (an error line it printed, a commit it refused) rather than what
// the reading made of an output that stopped short (nothing, an incomplete display, an unconfirmed commit).
bool device_said_error(const SshCommandLog& log) {
  if (device_refusal(log.output) || device_refusal(log.raw_output)) return true;
  return is_commit_command(log.command) && classify_commit_output(log.raw_output).kind == CommitOutcome::Kind::Failed;
}

// The job's answer when the device closed the session at a preparation line, before any command line ran.
DeviceCommandResult closed_at_preparation(const std::string& ip, std::string_view line) {
  DeviceCommandResult result;
  result.ip = ip;
  result.error = closed_during(line);
  result.timestamp = result_timestamp();
  return result;
}

}  // namespace

std::vector<std::string> preparation_commands(const std::optional<std::vector<std::string>>& given,
                                              std::string_view command_text) {
  std::vector<std::string> commands;
  if (given) {
    for (const auto& entry : *given) {
      const auto trimmed = trim(entry);
      if (!trimmed.empty()) commands.emplace_back(trimmed);
    }
  }
  for (auto& paging_off : build_pagination_disable_commands(command_text)) {
    bool listed = false;
    for (const auto& existing : commands) listed = listed || equals_ignore_ascii_case(existing, paging_off);
    if (!listed) commands.push_back(std::move(paging_off));
  }
  return commands;
}

Result<DeviceCommandResult> run_shell_job(const ShellTransport& transport, OutputBudget& budget, const std::string& ip,
                                          std::string_view command_text, const std::vector<std::string>& preparation,
                                          std::string_view device_prompt, bool prompt_unconfirmed) {
  DeviceStream& stream = transport.stream;
  // At the device's own prompt a line needs no pause before its answer is read.
  const auto pause_after_line = device_prompt.empty() ? kPauseAfterWrite : std::chrono::milliseconds(0);
  // At a prompt taken from the login, each line's text starts at the line's own echo.
  const auto echo_of = [&](std::string_view line) { return prompt_unconfirmed ? line : std::string_view{}; };

  PagingOffLines paging_off(command_text);
  for (const auto& line : preparation) {
    if (budget.spent()) break;
    if (paging_off.not_needed(line)) continue;
    if (transport.log_preparation) log::info(transport.log_tag, "发送前置命令: {}", masking::mask_secrets(line));
    if (auto written = write_shell_line(stream, line, pause_after_line); !written) {
      if (stream_ended(stream)) return closed_at_preparation(ip, line);
      return std::unexpected(written.error());
    }
    auto answer = read_shell_chunk_with_options(stream, budget, transport.idle.pre_command, false, std::nullopt,
                                                device_prompt, echo_of(line));
    if (!answer) {
      if (transport.preparation_read_failure_ends_job) return std::unexpected(answer.error());
      continue;
    }
    if (answer->closed) return closed_at_preparation(ip, line);
    paging_off.note_answer(line, answer->text);
  }

  const auto command_lines = extract_command_lines(command_text);
  if (command_lines.empty()) {
    DeviceCommandResult result;
    result.ip = ip;
    result.error = make_error(error_kind("noCommand"), {});
    result.timestamp = result_timestamp();
    return result;
  }

  std::vector<SshCommandLog> logs;
  std::vector<std::string> raw_outputs;
  for (const auto& line : command_lines) {
    if (budget.spent()) break;
    log::info(transport.log_tag, "发送命令: {}", masking::mask_secrets(line));
    Result<ShellChunk> raw;
    if (auto written = write_shell_line(stream, line, pause_after_line); !written) {
      // A device that closed after the last answer: the line never reached it, and the job says the close.
      if (!stream_ended(stream)) return std::unexpected(written.error());
      raw = ShellChunk{{}, false, true};
    } else if (is_commit_command(line)) {
      // A commit may stay silent far longer than a command line's idle limit, and some devices wait for a
      // further carriage return before they answer: on every transport it is read until its verdict, so that a
      // commit still running is never reported as unconfirmed while the next line lands in the middle of it.
      raw = wait_for_commit_output(stream, budget);
      if (raw && prompt_unconfirmed) drop_text_before_echo(raw->text, line);
    } else if (classify_configuration_command(line) == ConfigurationDisplay::Vrp) {
      raw = read_shell_chunk_with_options(stream, budget, transport.idle.vrp_configuration, true, line, device_prompt,
                                          echo_of(line));
    } else {
      raw = read_shell_chunk_with_options(stream, budget, transport.idle.command, false, line, device_prompt,
                                          echo_of(line));
    }
    if (!raw) return std::unexpected(raw.error());
    logs.push_back(build_shell_command_log(line, raw->text, raw->cut || raw->closed));
    if (!is_blank(raw->text)) raw_outputs.push_back(std::move(raw->text));
    if (raw->closed) {
      // The lines after it never reach the device. An error the device printed stands; otherwise the log says
      // that the device closed.
      SshCommandLog& log = logs.back();
      if (!device_said_error(log)) log.error = closed_during(line);
      log.success = false;
      return build_shell_result(ip, command_lines, std::move(logs), raw_outputs, budget.cut());
    }
  }
  if (transport.end_session) transport.end_session();
  return build_shell_result(ip, command_lines, std::move(logs), raw_outputs, budget.cut());
}

}  // namespace kalvenor::device_cli
