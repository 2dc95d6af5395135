// The reads the workbench may have the core run on a device: single, deterministic, bounded commands that
// change nothing, write no file, read no secret and end on their own. The interface checks the same rules
// before it asks (ui/workbench/adapters/readOnly.ts); ui/workbench/adapters/readOnly.cases.json holds the
// cases both sides must agree on.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kalvenor::device_cli {

// Why `command` is not such a read ("changes_state", "file_not_readable", "unbounded", ...), or nothing when
// it is one.
std::optional<std::string_view> read_only_refusal(std::string_view command);

// The error text of a refusal, naming the reason.
std::string read_only_refusal_message(std::string_view refusal);

// Checks a read job before anything is sent: the command by the rules above, and every pre-command must be a
// known paging-off line. Returns the error text, or nothing when the job may run.
std::optional<std::string> check_read_only_job(std::string_view command, const std::vector<std::string>& pre_commands);

}  // namespace kalvenor::device_cli
