// The e-mail notification command.
#pragma once

#include "platform/dispatcher.hpp"

namespace kalvenor::smtp_notification {

void register_smtp_notification_commands(kalvenor::CommandTable& table);

}  // namespace kalvenor::smtp_notification
