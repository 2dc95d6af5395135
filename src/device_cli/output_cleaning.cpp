#include "device_cli/output_cleaning.hpp"

#include <algorithm>
#include <array>

#include "device_cli/device_prompts.hpp"
#include "device_cli/terminal_text.hpp"
#include "platform/error_kinds.hpp"

namespace kalvenor::device_cli {

namespace {

// Read-only display commands are expected to print something; configuration lines often print nothing.
bool is_display_command(std::string_view command) {
  const std::string c = to_lower_ascii(trim(command));
  return c.starts_with("display ") || c.starts_with("dis ") || c.starts_with("show ");
}

std::optional<Error> incomplete_display_error(std::string_view command, std::string_view raw_output) {
  const auto kind = classify_configuration_command(command);
  if (!kind || has_configuration_completion_marker(command, raw_output)) return std::nullopt;
  switch (*kind) {
    case ConfigurationDisplay::Vrp:
      return make_error(error_kind("configCutReturn"), {});
    case ConfigurationDisplay::RunningConfig:
      return make_error(error_kind("configCutEnd"), {});
    case ConfigurationDisplay::Configuration:
    case ConfigurationDisplay::AdminDisplayConfig:
      return make_error(error_kind("configCutPrompt"), {});
  }
  return std::nullopt;
}

Error no_output_error() { return make_error(error_kind("noOutput"), {}); }

void append_line(std::string& text, std::string_view line) {
  if (!text.empty()) text += '\n';
  text += line;
}

}  // namespace

bool is_command_echo(std::string_view line, const std::string& target) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  if (line.size() < target.size() || !std::ranges::equal(line.substr(line.size() - target.size()), target, {}, lower)) {
    return false;
  }
  const std::string lower_prefix = to_lower_ascii(line.substr(0, line.size() - target.size()));
  const auto prefix = trim(lower_prefix);
  return prefix.empty() || looks_like_prompt_line(prefix) || looks_like_user_shell_prompt(prefix);
}

std::string clean_network_device_output(std::string_view raw_output, const std::vector<std::string>& command_lines) {
  std::vector<std::string> targets;
  for (const auto& line : command_lines) {
    std::string target = to_lower_ascii(trim(line));
    if (!target.empty()) targets.push_back(std::move(target));
  }
  // The kept lines joined as they come; blank lines between kept ones are written once the next one comes, so
  // blank lines at either end are never written.
  std::string joined;
  joined.reserve(raw_output.size());
  std::size_t blanks_pending = 0;
  std::string rendered;
  for (auto raw_line : split_lines(raw_output)) {
    std::string_view line = raw_line;
    if (contains_paging_prompt(line)) {
      // Devices wipe the paging prompt and print the next line in its place: keep what the screen shows.
      rendered = render_terminal_line(line);
      line = rendered;
      if (contains_paging_prompt(line) || is_blank(line)) continue;
    }
    const auto t = trim(line);
    if (t.empty()) {
      if (!joined.empty()) ++blanks_pending;
      continue;
    }
    if (is_paging_off_line(t) || (t != "#" && looks_like_prompt_line(t))) continue;
    if (std::ranges::any_of(targets, [&](const std::string& target) { return is_command_echo(t, target); })) continue;
    if (!joined.empty()) joined.append(blanks_pending + 1, '\n');
    blanks_pending = 0;
    joined += line;
  }
  const auto trimmed = trim(joined);
  if (trimmed.size() == joined.size()) return joined;
  return std::string(trimmed);
}

SshCommandLog build_shell_command_log(std::string_view command, std::string_view raw_output, bool cut) {
  std::string cleaned = clean_network_device_output(raw_output, {std::string(command)});
  const bool cleaned_blank = is_blank(cleaned);
  SshCommandLog log;
  log.command = std::string(command);
  log.raw_output = std::string(raw_output);
  log.truncated = cut;
  log.output = cleaned_blank ? std::string(trim(raw_output)) : std::move(cleaned);

  std::optional<Error> error = device_refusal(log.output);
  if (!error) error = device_refusal(raw_output);
  const bool commit = is_commit_command(command);

  if (!error) error = incomplete_display_error(command, raw_output);
  if (!error && commit) {
    auto outcome = classify_commit_output(raw_output);
    if (outcome.kind == CommitOutcome::Kind::Failed) {
      error = std::move(outcome.failure);
    } else if (outcome.kind == CommitOutcome::Kind::Pending) {
      error = make_error(error_kind("commitUnconfirmed"), {});
    }
  }

  // A line that prints nothing is fine when the device came back to its prompt after echoing it: configuration
  // lines such as "interface X" or "undo shutdown" answer with nothing but the next prompt. A display command
  // that printed nothing still counts as missing output.
  bool missing_output = false;
  if (cleaned_blank && !commit) {
    const bool back_at_prompt = !is_display_command(command) && (command_returned_to_prompt(command, raw_output) ||
                                                                 command_accepted_silently(command, raw_output));
    missing_output = !back_at_prompt;
  }
  if (missing_output && !error) error = no_output_error();
  log.success = !error;
  log.error = std::move(error);
  return log;
}

DeviceCommandResult build_shell_result(std::string ip, const std::vector<std::string>& command_lines,
                                       std::vector<SshCommandLog> logs, const std::vector<std::string>& raw_outputs,
                                       const std::optional<Error>& cut) {
  DeviceCommandResult result;
  result.ip = std::move(ip);
  for (const auto& raw : raw_outputs) {
    if (&raw != &raw_outputs.front()) result.raw_output += '\n';
    result.raw_output += raw;
  }
  // A job of one command read one text: its log already holds the output cleaned from it. The log's error from
  // that output equals the one found from the cleaned text (its trimmed raw text, where cleaning left nothing,
  // holds the same error lines as the raw text).
  const bool one_text = logs.size() == 1 && command_lines.size() == 1 &&
                        logs.front().command == command_lines.front() && raw_outputs.size() == 1 &&
                        logs.front().raw_output == result.raw_output;
  std::optional<Error> cli_error;
  if (one_text) {
    result.output = logs.front().output;
    cli_error = device_refusal(result.output);
  } else {
    std::string cleaned = clean_network_device_output(result.raw_output, command_lines);
    cli_error = device_refusal(cleaned);
    result.output = is_blank(cleaned) ? std::string(trim(result.raw_output)) : std::move(cleaned);
  }
  if (!cli_error) cli_error = device_refusal(result.raw_output);
  if (cut) {
    if (!logs.empty()) {
      logs.back().success = false;
      logs.back().error = cut;
      logs.back().truncated = true;
      append_line(logs.back().output, cut->message);
    }
    append_line(result.output, cut->message);
  }
  std::optional<Error> first_log_error;
  bool all_logs_succeeded = true;
  result.truncated = cut.has_value();
  for (const auto& log : logs) {
    if (log.error && !first_log_error) first_log_error = log.error;
    all_logs_succeeded = all_logs_succeeded && log.success;
    result.truncated = result.truncated || log.truncated;
  }
  result.success = !cut && !cli_error && !first_log_error && all_logs_succeeded && !is_blank(result.output);
  if (!result.success) {
    result.error = cut               ? cut
                   : first_log_error ? first_log_error
                   : cli_error       ? cli_error
                                     : std::optional<Error>(no_output_error());
  }
  result.command_logs = std::move(logs);
  result.timestamp = result_timestamp();
  return result;
}

}  // namespace kalvenor::device_cli
