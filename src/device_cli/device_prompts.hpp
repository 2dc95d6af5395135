// Tests that tell from the text alone what a device CLI is doing: waiting at a paging prompt, back at its
// prompt, finished with a configuration display, or done with a commit. Pure functions; they never fail.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace kalvenor::device_cli {

// How each CLI shows its whole configuration: VRP's "display current-configuration", IOS's "show running-config",
// Junos's "show configuration", SR OS's "admin display-config".
enum class ConfigurationDisplay { Vrp, RunningConfig, Configuration, AdminDisplayConfig };

struct CommitOutcome {
  enum class Kind { Confirmed, ReturnedToPrompt, Failed, Pending };
  Kind kind = Kind::Pending;
  std::optional<Error> failure;  // for Failed: the device's line that says so
};

// No paging prompt phrase is longer: text read after a look for one needs only that much of what came before.
inline constexpr std::size_t kPagingPromptMaxBytes = 64;
bool contains_paging_prompt(std::string_view text);
// A line (trimmed) on which the device waits for a user name ("Username:", "login:") or a password.
bool is_user_name_prompt(std::string_view line);
bool is_password_prompt(std::string_view line);
// `line` is already trimmed.
bool looks_like_prompt_line(std::string_view line);
// The prompt of an unprivileged Unix shell ("admin@server:~$"), which looks_like_prompt_line leaves out.
bool looks_like_user_shell_prompt(std::string_view line);
// An echo of `command` (alone, or after "# " / "> ") followed later by a prompt line.
bool command_returned_to_prompt(std::string_view command, std::string_view output);
// An echo of `command` (alone, or after "> " / "] ") followed later by a "<…>" user-view prompt.
bool command_returned_to_user_view_prompt(std::string_view command, std::string_view output);
// The echo of `command` glued to any prompt ("[HUAWEI]interface X", "Router(config)#hostname R1") followed by a
// prompt line, with nothing else printed: the device took the line silently.
bool command_accepted_silently(std::string_view command, std::string_view output);
std::optional<ConfigurationDisplay> classify_configuration_command(std::string_view command);
bool has_vrp_configuration_completion_marker(std::string_view output);
bool has_configuration_completion_marker(std::string_view command, std::string_view output);
bool should_stop_command_output(std::string_view output, bool vrp_configuration);
bool is_commit_command(std::string_view command);
CommitOutcome classify_commit_output(std::string_view output);

}  // namespace kalvenor::device_cli
