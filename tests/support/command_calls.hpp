// Commands of a test's own command table behind a real Dispatcher: the answer of a command that must succeed,
// or the error text of one that must fail.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "platform/dispatcher.hpp"

namespace kalvenor::test {

class CommandCalls {
 protected:
  explicit CommandCalls(std::shared_ptr<CommandTable> table)
      : dispatcher_(std::make_unique<Dispatcher>(std::move(table), nullptr, nullptr)) {}

  Answer call(const std::string& name, const json& args = json::object()) { return dispatcher_->call(name, args); }

  json ok(const std::string& name, const json& args = json::object()) {
    auto answer = call(name, args);
    EXPECT_TRUE(answer.has_value()) << name << ": " << answer.error().message;
    return answer ? *answer : json();
  }

  std::string error(const std::string& name, const json& args = json::object()) {
    auto answer = call(name, args);
    EXPECT_FALSE(answer.has_value()) << name << " answered " << answer->dump();
    return answer ? std::string() : answer.error().message;
  }

  std::unique_ptr<Dispatcher> dispatcher_;
};

// A command table holding what `register_commands` adds.
template <class Register>
std::shared_ptr<CommandTable> command_table(Register register_commands) {
  auto table = std::make_shared<CommandTable>();
  register_commands(*table);
  return table;
}

}  // namespace kalvenor::test
