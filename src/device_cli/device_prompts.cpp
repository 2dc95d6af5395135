#include "device_cli/device_prompts.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <sstream>
#include <vector>

#include "device_cli/command_result.hpp"
#include "device_cli/terminal_text.hpp"
#include "platform/error_kinds.hpp"

namespace kalvenor::device_cli {

namespace {

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Pieces of the control-stripped output split at every carriage return and line feed, trimmed.
bool has_marker_piece(std::string_view output, std::string_view marker) {
  // Text of printable ASCII and line ends, what a configuration mostly is, has nothing to strip: no copy of it.
  const bool plain = std::ranges::all_of(output, [](char c) { return (c >= 32 && c < 127) || c == '\r' || c == '\n'; });
  const std::string copy = plain ? std::string() : strip_terminal_control_sequences(output);
  const std::string_view stripped = plain ? output : std::string_view(copy);
  std::size_t start = 0;
  while (start <= stripped.size()) {
    std::size_t end = stripped.find_first_of("\r\n", start);
    if (end == std::string::npos) end = stripped.size();
    if (equals_ignore_ascii_case(trim(stripped.substr(start, end - start)), marker)) return true;
    start = end + 1;
  }
  return false;
}

// A line that starts with `lower_start` (lower case) once trimmed and lower-cased.
bool has_line_starting(std::string_view output, std::string_view lower_start) {
  return std::ranges::any_of(split_lines(output), [&](std::string_view line) {
    return to_lower_ascii(trim(strip_terminal_control_sequences(line))).starts_with(lower_start);
  });
}

template <class IsEcho, class IsPrompt>
bool echo_then_prompt(std::string_view output, IsEcho is_echo, IsPrompt is_prompt) {
  bool echoed = false;
  for (auto line : split_lines(output)) {
    const auto trimmed = trim(line);
    if (trimmed.empty()) continue;
    if (is_echo(to_lower_ascii(trimmed))) {
      echoed = true;
    } else if (echoed && is_prompt(trimmed)) {
      return true;
    }
  }
  return false;
}

}  // namespace

namespace {

constexpr std::array<std::string_view, 3> kPagingPrompts = {"--More--", "---- More ----", "----more----"};
constexpr std::array<std::string_view, 6> kLowerPagingPrompts = {
    "---- more",       "---(more",         " press any key to continue",
    "press q to quit", "press q to break", "space for next page"};
constexpr std::string_view kChinesePagingPrompt = "按任意键继续";

constexpr bool shorter_than_the_bound(std::span<const std::string_view> phrases) {
  for (auto phrase : phrases) {
    if (phrase.size() >= kPagingPromptMaxBytes) return false;
  }
  return true;
}
static_assert(shorter_than_the_bound(kPagingPrompts) && shorter_than_the_bound(kLowerPagingPrompts) &&
              kChinesePagingPrompt.size() < kPagingPromptMaxBytes);

}  // namespace

bool contains_paging_prompt(std::string_view text) {
  for (auto phrase : kPagingPrompts) {
    if (contains(text, phrase)) return true;
  }
  if (contains(text, kChinesePagingPrompt)) return true;
  // The lower-case phrases are looked for in lowered windows of the text that overlap by more than any phrase, on
  // the stack: this runs on every line of every output.
  std::array<char, 1024> lower{};
  constexpr std::size_t kStep = lower.size() - kPagingPromptMaxBytes;
  for (std::size_t from = 0; from < text.size(); from += kStep) {
    const auto window = text.substr(from, lower.size());
    std::ranges::transform(window, lower.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; });
    const std::string_view lowered(lower.data(), window.size());
    for (auto phrase : kLowerPagingPrompts) {
      if (contains(lowered, phrase)) return true;
    }
    if (window.size() < lower.size()) break;
  }
  return false;
}

namespace {

bool ends_with_any(std::string_view line, std::span<const std::string_view> endings) {
  const std::string lower = to_lower_ascii(line);
  for (auto ending : endings) {
    if (lower.ends_with(ending)) return true;
  }
  return false;
}

}  // namespace

bool is_user_name_prompt(std::string_view line) {
  static constexpr std::array<std::string_view, 5> kPrompts = {
      "login:", "username:", "user name:", "用户名:", "用户名："};
  return ends_with_any(line, kPrompts);
}

bool is_password_prompt(std::string_view line) {
  static constexpr std::array<std::string_view, 4> kPrompts = {"password:", "passwd:", "密码:", "密码："};
  return ends_with_any(line, kPrompts);
}

bool looks_like_prompt_line(std::string_view line) {
  if (line.empty() || line.size() > 120) return false;
  const char first = line.front();
  const char last = line.back();
  const bool has_blank = contains(line, " ");
  if (first == '{') {
    if (last == '}' && !has_blank) return true;
    if (contains(line, "}[") && last == ']') return true;
  } else if (first == '[') {
    if (last == ']') return true;
  } else if (first == '<') {
    if (last == '>') return true;
  }
  if (last != '#' && last != '>') return false;
  if (contains(line, "@") && !contains(line, " error")) return true;
  return !has_blank;
}

bool looks_like_user_shell_prompt(std::string_view line) {
  return !line.empty() && line.size() <= 120 && line.back() == '$' && (contains(line, "@") || !contains(line, " "));
}

bool command_returned_to_prompt(std::string_view command, std::string_view output) {
  const std::string target = to_lower_ascii(trim(command));
  return echo_then_prompt(
      output,
      [&](const std::string& lower) {
        return lower == target || lower.ends_with("# " + target) || lower.ends_with("> " + target);
      },
      [](std::string_view line) { return looks_like_prompt_line(line); });
}

bool command_returned_to_user_view_prompt(std::string_view command, std::string_view output) {
  const std::string target = to_lower_ascii(trim(command));
  return echo_then_prompt(
      output,
      [&](const std::string& lower) {
        return lower == target || lower.ends_with("> " + target) || lower.ends_with("] " + target);
      },
      [](std::string_view line) { return line.starts_with('<') && line.ends_with('>'); });
}

bool command_accepted_silently(std::string_view command, std::string_view output) {
  const std::string target = to_lower_ascii(trim(command));
  if (target.empty()) return false;
  bool echoed = false;
  bool prompt_after_echo = false;
  for (auto line : split_lines(output)) {
    const auto trimmed = trim(line);
    if (trimmed.empty()) continue;
    if (!echoed && to_lower_ascii(trimmed).ends_with(target)) {
      echoed = true;
    } else if (looks_like_prompt_line(trimmed)) {
      prompt_after_echo = prompt_after_echo || echoed;
    } else if (echoed) {
      return false;  // the device printed something: not silent
    }
  }
  return prompt_after_echo;
}

std::optional<ConfigurationDisplay> classify_configuration_command(std::string_view command) {
  std::istringstream words(to_lower_ascii(trim(command)));
  std::string first, second;
  if (!(words >> first >> second)) return std::nullopt;
  if (first == "display" || first == "dis") {
    if (second.starts_with("current-configuration") || second == "current" || second == "cu") {
      return ConfigurationDisplay::Vrp;
    }
    return std::nullopt;
  }
  if (first == "show") {
    if (second == "running-config") return ConfigurationDisplay::RunningConfig;
    if (second == "configuration") return ConfigurationDisplay::Configuration;
  }
  if (first == "admin" && second == "display-config") return ConfigurationDisplay::AdminDisplayConfig;
  return std::nullopt;
}

bool has_vrp_configuration_completion_marker(std::string_view output) {
  if (has_marker_piece(output, "return")) return true;
  static constexpr std::array<std::string_view, 6> kDisplayCommands = {"display current-configuration",
                                                                       "dis current-configuration",
                                                                       "display current",
                                                                       "dis current",
                                                                       "display cu",
                                                                       "dis cu"};
  // Any of the display commands returned to a user-view prompt (command_returned_to_user_view_prompt), in one pass
  // over the output: this runs on a whole configuration.
  return echo_then_prompt(
      output,
      [](const std::string& lower) {
        return std::ranges::any_of(kDisplayCommands, [&](std::string_view command) {
          return lower == command || (lower.size() >= command.size() + 2 && lower.ends_with(command) &&
                                      (lower.substr(lower.size() - command.size() - 2, 2) == "> " ||
                                       lower.substr(lower.size() - command.size() - 2, 2) == "] "));
        });
      },
      [](std::string_view line) { return line.starts_with('<') && line.ends_with('>'); });
}

bool has_configuration_completion_marker(std::string_view command, std::string_view output) {
  const auto kind = classify_configuration_command(command);
  if (!kind) return false;
  switch (*kind) {
    case ConfigurationDisplay::Vrp:
      return has_vrp_configuration_completion_marker(output);
    case ConfigurationDisplay::RunningConfig:
      return has_marker_piece(output, "end") || command_returned_to_prompt(command, output);
    case ConfigurationDisplay::Configuration:
      return command_returned_to_prompt(command, output);
    case ConfigurationDisplay::AdminDisplayConfig:
      // SR OS closes the file it prints with "# Finished <date and time>".
      return has_line_starting(output, "# finished") || command_returned_to_prompt(command, output);
  }
  return false;
}

bool should_stop_command_output(std::string_view output, bool vrp_configuration) {
  // The last line first: the marker is looked for in all of the output.
  const auto last = last_non_blank_line(output);
  if (last.empty() || !looks_like_prompt_line(last)) return false;
  return !vrp_configuration || has_vrp_configuration_completion_marker(output);
}

bool is_commit_command(std::string_view command) { return to_lower_ascii(trim(command)).starts_with("commit"); }

CommitOutcome classify_commit_output(std::string_view output) {
  const std::string lower = to_lower_ascii(output);
  if (contains(lower, "commit complete") || contains(lower, "commit succeeded")) {
    return {CommitOutcome::Kind::Confirmed, {}};
  }
  auto cli_error = device_refusal(output);
  static constexpr std::array<std::string_view, 3> kFailurePhrases = {"commit failed", "commit error",
                                                                      "configuration check-out failed"};
  const auto says_failure = [](std::string_view text) {
    return std::ranges::any_of(kFailurePhrases, [&](std::string_view phrase) { return contains(text, phrase); });
  };
  if (says_failure(lower)) {
    if (cli_error) return {CommitOutcome::Kind::Failed, std::move(cli_error)};
    // The line that says it, not the first line: that one is mostly the echo of "commit".
    for (auto line : split_lines(output)) {
      if (says_failure(to_lower_ascii(line)))
        return {CommitOutcome::Kind::Failed, device_answered(std::string(trim(line)))};
    }
    return {CommitOutcome::Kind::Failed, make_error(error_kind("commitFailed"), {})};
  }
  if (cli_error) return {CommitOutcome::Kind::Failed, std::move(cli_error)};
  // Two-stage CLIs echo "commit" glued to their prompt ("[~HUAWEI]commit") and print nothing when it worked.
  if (command_returned_to_prompt("commit", output) || command_accepted_silently("commit", output)) {
    return {CommitOutcome::Kind::ReturnedToPrompt, {}};
  }
  return {CommitOutcome::Kind::Pending, {}};
}

}  // namespace kalvenor::device_cli
