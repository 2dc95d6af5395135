// Commands that only the test bridge offers, and only with --with-test-commands: they let the browser tests
// prove a round trip, an error string and an event before the product's own commands exist.
#pragma once

#include "platform/dispatcher.hpp"

namespace kalvenor::test_bridge {

void register_test_commands(CommandTable& table);

}  // namespace kalvenor::test_bridge
