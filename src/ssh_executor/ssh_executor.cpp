#include "ssh_executor/ssh_executor.hpp"

#include <poll.h>

#include <array>
#include <fmt/format.h>

#include "platform/error_kinds.hpp"
#include "platform/crypto.hpp"
#include "platform/log.hpp"
#include "device_cli/device_prompts.hpp"
#include "device_cli/shell_job.hpp"
#include "device_cli/shell_reader.hpp"
#include "ssh_executor/ssh_channel_stream.hpp"
#include "device_cli/terminal_text.hpp"

namespace kalvenor::ssh_executor {

namespace {

constexpr auto kShellReadTimeout = std::chrono::milliseconds(500);

// Read-only and configuration words that only make sense inside a device CLI.
bool starts_with_shell_keyword(std::string_view line) {
  static constexpr std::array<std::string_view, 13> kKeywords = {
      "show ",   "display ",    "dis ",      "configure", "config",   "edit", "set ",
      "delete ", "deactivate ", "activate ", "commit",    "rollback", "exit"};
  const std::string lower = device_cli::to_lower_ascii(line);
  for (auto keyword : kKeywords) {
    if (lower.starts_with(keyword)) return true;
  }
  return false;
}

struct ExecStreams {
  std::string out;
  std::string err;
};

// Reads standard output and standard error side by side to their ends, so a chatty error stream can never
// stall the output stream. Gives up after `idle_timeout` without any data; stops, keeping what came, once the
// budget is spent (the output cap or the job's deadline).
Result<ExecStreams> read_exec_streams(const SshSession& session, ssh_channel channel, const std::string& ip,
                                      std::chrono::milliseconds idle_timeout, device_cli::OutputBudget& budget) {
  constexpr auto kRound = std::chrono::milliseconds(100);
  ExecStreams streams;
  std::array<char, 16384> buffer{};
  auto quiet_since = std::chrono::steady_clock::now();
  while (!budget.spent()) {
    bool progressed = false;
    // What the library already holds of either stream is taken without waiting.
    for (int is_stderr : {0, 1}) {
      const int n = ssh_channel_read_nonblocking(channel, buffer.data(), buffer.size(), is_stderr);
      if (n > 0) {
        (is_stderr ? streams.err : streams.out).append(buffer.data(), budget.admit(static_cast<std::size_t>(n)));
        progressed = true;
      } else if (n == SSH_ERROR && !is_stderr) {
        // A device that dropped the connection ended the command: said as a close, not as a failed read.
        if (!ssh_is_connected(session.get())) return streams;
        return fail(error_kind("readFailed"), {{"address", ip}});
      }
    }
    if (progressed) {
      quiet_since = std::chrono::steady_clock::now();
      continue;
    }
    if (ssh_channel_is_eof(channel) || ssh_channel_is_closed(channel) || !ssh_is_connected(session.get())) break;
    // Both streams are empty: wait for the device on the socket, where either stream's data wakes the wait.
    pollfd waiting{session.socket(), POLLIN, 0};
    if (::poll(&waiting, 1, static_cast<int>(kRound.count())) == 0 &&
        std::chrono::steady_clock::now() - quiet_since >= idle_timeout) {
      const auto wait = std::chrono::duration_cast<std::chrono::seconds>(idle_timeout).count();
      return fail(error_kind("sshTimedOut"),
                  {{"address", ip}, {"wait", std::to_string(wait)}, {"step", "读取命令输出"}});
    }
  }
  return streams;
}

Result<device_cli::DeviceCommandResult> run_exec(const SshSession& session, const SshConfig& config,
                                                 std::chrono::milliseconds blocking_timeout) {
  log::info("[SSH]", "使用标准 exec 执行");
  SshChannel channel = open_session_channel(session);
  if (!channel) return fail(error_kind("sshChannelFailed"), {{"address", config.ip}});
  if (ssh_channel_request_exec(channel.get(), config.command.c_str()) != SSH_OK) {
    return fail(error_kind("execFailed"), {{"address", config.ip}});
  }
  device_cli::OutputBudget budget(device_cli::device_job_time_limit(blocking_timeout));
  auto streams = read_exec_streams(session, channel.get(), config.ip, blocking_timeout, budget);
  if (!streams) return std::unexpected(streams.error());
  const std::optional<Error>& cut = budget.cut();
  // A command cut off may still be writing: its status is not waited for. Without a status (the command was
  // killed, the device closed the channel) the command did not finish.
  std::optional<int> exit_status;
  if (!cut) {
    const int status = ssh_channel_get_exit_status(channel.get());
    if (status >= 0) exit_status = status;
  }
  ssh_channel_close(channel.get());

  std::string out = device_cli::take_decoded_terminal_bytes(std::move(streams->out));
  std::string err = device_cli::take_decoded_terminal_bytes(std::move(streams->err));
  std::string output;
  if (!device_cli::is_blank(out) && !device_cli::is_blank(err)) {
    std::string joined = out;
    while (!joined.empty() && device_cli::is_blank(joined.substr(joined.size() - 1))) joined.pop_back();
    joined += "\n";
    joined += device_cli::trim(err);
    output = std::string(device_cli::trim(joined));
  } else if (!device_cli::is_blank(err)) {
    output = std::string(device_cli::trim(err));
  } else {
    output = std::string(device_cli::trim(out));
  }

  auto cli_error = device_cli::device_refusal(output);
  std::optional<Error> error;
  if (cut) {
    error = cut;
    output = output.empty() ? cut->message : output + "\n" + cut->message;
  } else if (cli_error) {
    error = std::move(cli_error);
  } else if (!exit_status) {
    error = make_error(error_kind("deviceClosed"), {{"command", config.command}});
  } else if (*exit_status != 0) {
    error = make_error(error_kind("exitStatus"), {{"status", std::to_string(*exit_status)}});
  }
  // The output is a record's text four times over: each copy is made once, the last one taken over.
  std::string raw = std::move(out);
  raw += err;
  device_cli::SshCommandLog log{config.command, !error, output, std::move(raw), error, cut.has_value()};
  device_cli::DeviceCommandResult result;
  result.ip = config.ip;
  result.truncated = cut.has_value();
  result.success = !error;
  result.error = error;
  result.output = output;
  result.raw_output = std::move(output);
  result.command_logs.push_back(std::move(log));
  result.timestamp = device_cli::result_timestamp();
  return result;
}

// Types one line of the privileged-mode step; a device that ended the session meanwhile fails the step as a close.
Result<void> write_enable_line(device_cli::DeviceStream& stream, std::string_view line) {
  auto written = device_cli::write_shell_line(stream, line);
  if (!written && device_cli::stream_ended(stream)) return fail(error_kind("enableClosed"));
  return written;
}

// Enters the privileged mode with the enable password; a device already privileged is left alone. The password
// goes only to a device that asks for it: typed at a CLI that has no "enable" (or a shell) it would land in the
// device's output and command history. A refusal is a text ("% Access denied", "% Bad secrets"), the password
// question asked again, the unprivileged prompt again, or a hang-up. Answers the device's last output, which ends
// with the prompt of the mode it is in now.
Result<std::string> enter_enable_mode(device_cli::DeviceStream& stream, device_cli::OutputBudget& budget,
                                      const std::string& enable_password, std::string_view device_prompt) {
  log::info("[SSH]", "进入 enable 视图");
  if (auto written = write_enable_line(stream, "enable"); !written) return std::unexpected(written.error());
  auto answer = device_cli::read_shell_chunk_with_options(stream, budget, device_cli::kIdleEnable, false, std::nullopt,
                                                          device_prompt);
  if (!answer) return std::unexpected(answer.error());
  if (answer->closed) return fail(error_kind("enableClosed"));
  if (answer->text.find('#') != std::string::npos &&
      device_cli::to_lower_ascii(answer->text).find("password") == std::string::npos) {
    return std::move(answer->text);
  }
  if (!device_cli::is_password_prompt(device_cli::last_non_blank_line(answer->text))) {
    return fail(error_kind("enableNotAsked"));
  }
  if (auto written = write_enable_line(stream, enable_password); !written) return std::unexpected(written.error());
  auto verdict =
      device_cli::read_shell_chunk_with_options(stream, budget, device_cli::kIdleEnablePassword, false, std::nullopt);
  if (!verdict) return std::unexpected(verdict.error());
  // A device that hangs up on a wrong password refuses it as surely as one that says so.
  if (verdict->closed) return fail(error_kind("enableClosed"));
  const std::string lower = device_cli::to_lower_ascii(verdict->text);
  for (std::string_view refusal : {"invalid", "denied", "failed", "bad password", "bad secret", "incorrect"}) {
    if (lower.find(refusal) != std::string::npos) return fail(error_kind("enableFailed"));
  }
  const auto last = device_cli::last_non_blank_line(verdict->text);
  if (device_cli::is_password_prompt(last) || (!device_prompt.empty() && last == device_prompt)) {
    return fail(error_kind("enableFailed"));
  }
  return std::move(verdict->text);
}

Result<device_cli::DeviceCommandResult> run_shell(const SshSession& session, const SshConfig& config,
                                                  const SessionOptions& options) {
  log::info("[SSH]", "使用交互式 shell 执行");
  SshChannel channel = open_session_channel(session);
  if (!channel) return fail(error_kind("sshChannelFailed"), {{"address", config.ip}});
  if (ssh_channel_request_pty_size(channel.get(), "xterm-256color", 160, 40) != SSH_OK) {
    return fail(error_kind("sshPtyFailed"));
  }
  if (ssh_channel_request_shell(channel.get()) != SSH_OK) return fail(error_kind("shellStartFailed"));
  log::info("[SSH]", "Shell 已启动，等待提示符...");

  SshChannelStream stream(session, channel.get(), kShellReadTimeout);
  device_cli::OutputBudget budget(device_cli::device_job_time_limit(options.blocking_timeout));
  // The banner and first prompt; the device's own prompt, once learned, ends each later read at once. A
  // preparation line typed first confirms a prompt the login ended at.
  const bool enable = config.enable_password && !device_cli::is_blank(*config.enable_password);
  const auto preparation = resolve_pre_commands(config);
  const auto check =
      !enable && !preparation.empty() ? device_cli::PromptCheck::NextLine : device_cli::PromptCheck::EmptyLine;
  auto start = device_cli::read_shell_start(stream, budget, device_cli::kIdleBanner, check);
  if (!start) return std::unexpected(start.error());
  std::string device_prompt = std::move(start->device_prompt);
  const bool prompt_unconfirmed = start->unconfirmed;

  if (enable) {
    auto entered =
        enter_enable_mode(stream, budget, std::string(device_cli::trim(*config.enable_password)), device_prompt);
    if (!entered) return std::unexpected(entered.error());
    if (device_cli::last_non_blank_line(*entered) != device_prompt) {
      auto learned = device_cli::learn_device_prompt(stream, budget, *entered);
      if (!learned) return std::unexpected(learned.error());
      device_prompt = std::move(learned->device_prompt);
    }
  }
  const device_cli::ShellTransport transport{
      .stream = stream,
      .log_tag = "[SSH]",
      .idle = {.pre_command = device_cli::kIdlePreCommand,
               .command = device_cli::kIdleCommand,
               .vrp_configuration = device_cli::kIdleVrpConfiguration},
      .log_preparation = true,
      .preparation_read_failure_ends_job = false,
      .end_session = [&channel] { ssh_channel_close(channel.get()); },
  };
  return device_cli::run_shell_job(transport, budget, config.ip, config.command, preparation, device_prompt,
                                   prompt_unconfirmed);
}

}  // namespace

bool uses_interactive_shell(const SshConfig& config) {
  switch (config.execution_mode) {
    case SshExecutionMode::Shell:
      return true;
    case SshExecutionMode::Exec:
      return false;
    case SshExecutionMode::Auto:
      break;
  }
  if (config.pre_commands) {
    for (const auto& pre_command : *config.pre_commands) {
      if (!device_cli::is_blank(pre_command)) return true;
    }
  }
  const auto lines = device_cli::extract_command_lines(config.command);
  if (lines.size() > 1) return true;
  return lines.size() == 1 && starts_with_shell_keyword(lines.front());
}

std::vector<std::string> resolve_pre_commands(const SshConfig& config) {
  return device_cli::preparation_commands(config.pre_commands, config.command);
}

Result<device_cli::DeviceCommandResult> execute_ssh_command(const SshConfig& config) {
  return execute_ssh_command(config, device_session_options(config.timeout));
}

Result<device_cli::DeviceCommandResult> execute_ssh_command(const SshConfig& config, const SessionOptions& options) {
  SshTarget target = config.target();
  auto session = create_authenticated_session(target, "SSH", options);
  if (target.password) crypto::secure_zero(*target.password);
  if (target.private_key) crypto::secure_zero(*target.private_key);
  if (!session) return std::unexpected(session.error());
  log::info("[SSH]", "认证成功，开始执行命令...");
  if (uses_interactive_shell(config)) return run_shell(*session, config, options);
  return run_exec(*session, config, options.blocking_timeout);
}

}  // namespace kalvenor::ssh_executor
