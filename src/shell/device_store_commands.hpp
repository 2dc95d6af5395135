// The device list's gated change: `device_store_patch`, the only way the page changes the list of "devices.json".
// The interface sends each change here in one call, with the permission it names and its audit entry; the core
// checks that permission and what the change does to the records (removing one needs "device.delete", adding or
// editing one "device.write") against the current session, writes the change once and records the entry, so a
// user without the permission writes nothing, however the page was driven.
#pragma once

#include <memory>

#include "platform/dispatcher.hpp"
#include "shell/shell_services.hpp"

namespace kalvenor::shell {

void register_device_store_commands(CommandTable& table, std::shared_ptr<ShellServices> services);

}  // namespace kalvenor::shell
