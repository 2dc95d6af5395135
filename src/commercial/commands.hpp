// The commands of users, roles, sign-in and the audit trail.
#pragma once

#include "platform/dispatcher.hpp"

namespace kalvenor::commercial {

void register_commercial_commands(kalvenor::CommandTable& table);

// The gate in front of every command that needs someone signed in: "请先登录后再操作。" (not audited) when
// nobody is.
Result<void> require_signed_in();

}  // namespace kalvenor::commercial
