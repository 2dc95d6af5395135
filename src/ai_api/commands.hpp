// call_ai_api_command: the single-call chat client behind the "ai.inspect" permission, audited.
#pragma once

#include "platform/dispatcher.hpp"

namespace kalvenor::ai_api {

void register_ai_api_commands(kalvenor::CommandTable& table);

}  // namespace kalvenor::ai_api
