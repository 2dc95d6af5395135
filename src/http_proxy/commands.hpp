// proxy_http_request: the relay as a command of the interface.
#pragma once

#include "platform/dispatcher.hpp"

namespace kalvenor::http_proxy {

void register_http_proxy_commands(kalvenor::CommandTable& table);

}  // namespace kalvenor::http_proxy
