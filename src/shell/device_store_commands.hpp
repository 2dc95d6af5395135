// The device list's gated change: `device_store_patch`. The interface keeps the list of "devices.json" and sends
// each change of it here in one call, with the permission the change needs and its audit entry; the core checks
// the permission of the current session, writes the change once and records the entry, so a user without the
// permission writes nothing, however the page was driven.
#pragma once

#include <memory>

#include "platform/dispatcher.hpp"
#include "shell/shell_services.hpp"

namespace kalvenor::shell {

void register_device_store_commands(CommandTable& table, std::shared_ptr<ShellServices> services);

}  // namespace kalvenor::shell
