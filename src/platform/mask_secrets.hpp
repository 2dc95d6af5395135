// Hides secret-looking values (passwords, keys, communities, private-key blocks) in text that leaves the core,
// such as a log line that prints a command. The rules are the interface's table, ui/shell/maskSecrets.rules.json,
// built into the program, so the core and the interface mask alike.
#pragma once

#include <string>
#include <string_view>

namespace kalvenor::masking {

// Never fails: should a rule be unusable, the whole text is hidden rather than shown unmasked.
std::string mask_secrets(std::string_view text);

}  // namespace kalvenor::masking
