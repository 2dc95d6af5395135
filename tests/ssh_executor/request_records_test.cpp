#include "ssh_executor/request_records.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/dispatcher.hpp"
#include "ssh_executor/ssh_executor.hpp"
#include "support/core_errors.hpp"

namespace kalvenor::ssh_executor {
namespace {

// The records are read by the dispatcher's argument reader, so they are checked through a real Dispatcher.
class RecordArguments : public ::testing::Test {
 protected:
  static std::shared_ptr<CommandTable> table() {
    auto t = std::make_shared<CommandTable>();
    t->sync("test_ssh_config", {"config"}, [](SshConfig c) { return json(c); });
    t->sync("test_ssh_target", {"config"}, [](SshConnectionConfig c) {
      return json{{"ip", c.ip}, {"port", c.port_or_default()}, {"username", c.username}};
    });
    t->sync("test_upload_target", {"config"}, [](SshFileTransferConfig c) { return json{{"ip", c.ip}}; });
    return t;
  }
  Dispatcher dispatcher{table(), nullptr, nullptr};
};

TEST_F(RecordArguments, AMinimalSshConfigTakesItsDefaults) {
  auto answer = dispatcher.call("test_ssh_config", {{"config",
                                                     {{"ip", "10.0.0.1"},
                                                      {"username", "admin"},
                                                      {"command", "show ver"},
                                                      {"authMethod", "password"},
                                                      {"timeout", 5}}}});
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(*answer, (json{{"ip", "10.0.0.1"},
                           {"port", nullptr},
                           {"username", "admin"},
                           {"password", nullptr},
                           {"private_key", nullptr},
                           {"enable_password", nullptr},
                           {"command", "show ver"},
                           {"pre_commands", nullptr},
                           {"execution_mode", "auto"},
                           {"timeout", 5}}));
}

TEST_F(RecordArguments, ValuesAndAlternativeFormsAreRead) {
  struct Case {
    const char* name;
    json config;
    json expected_subset;
  };
  const std::vector<Case> cases = {
      {"port null is absent",
       {{"ip", "h"}, {"username", "u"}, {"command", "c"}, {"port", nullptr}},
       {{"port", nullptr}}},
      {"mode as a one-key object",
       {{"ip", "h"}, {"username", "u"}, {"command", "c"}, {"execution_mode", {{"exec", nullptr}}}},
       {{"execution_mode", "exec"}}},
      {"array of eight",
       json::array({"h", 2222, "u", nullptr, nullptr, nullptr, "c", json::array({"x"})}),
       {{"port", 2222}, {"pre_commands", json::array({"x"})}, {"execution_mode", "auto"}}},
      {"array of nine",
       json::array({"h", nullptr, "u", "", nullptr, nullptr, "c", nullptr, "shell"}),
       {{"password", ""}, {"execution_mode", "shell"}, {"timeout", nullptr}}},
  };
  for (const auto& c : cases) {
    auto answer = dispatcher.call("test_ssh_config", {{"config", c.config}});
    ASSERT_TRUE(answer) << c.name << ": " << answer.error().message;
    for (const auto& [key, value] : c.expected_subset.items()) EXPECT_EQ((*answer)[key], value) << c.name << " " << key;
  }
}

TEST_F(RecordArguments, MalformedRecordsAreRefusedByKindNamingTheField) {
  const json base = {{"ip", "h"}, {"username", "u"}, {"command", "c"}};
  auto with = [&](const char* key, json value) {
    json j = base;
    j[key] = std::move(value);
    return j;
  };
  const std::string command = "test_ssh_config";
  const auto missing_field = [&](std::string member) { return test::missing_member("config", command, member); };
  const auto wrong = [&](std::string member, std::string required, std::string given) {
    return test::wrong_member("config", command, member, required, given);
  };
  const auto unreadable = [&](std::string member) { return test::unreadable_argument("config", command, member); };
  const auto mode_not_one_of = test::member_not_one_of("config", command, "execution_mode", "auto、shell、exec");
  const std::vector<std::pair<json, Error>> cases = {
      {json::object({{"command", "c"}}), missing_field("ip")},
      {json::object({{"ip", "h"}, {"command", "c"}}), missing_field("username")},
      {json::object({{"ip", "h"}, {"username", "u"}}), missing_field("command")},
      {with("ip", nullptr), wrong("ip", "字符串", "空值")},
      {with("execution_mode", "Shell"), mode_not_one_of},
      {with("execution_mode", nullptr), wrong("execution_mode", "字符串", "空值")},
      {with("execution_mode", json::object({{"auto", nullptr}, {"exec", nullptr}})), unreadable("execution_mode")},
      // The variant's name is judged before its value.
      {with("execution_mode", json::object({{"Shell", 5}})), mode_not_one_of},
      {with("execution_mode", json::object({{"shell", 5}})), unreadable("execution_mode")},
      // A fraction where a whole number is asked: the forms alike in words, so unreadable.
      {with("port", 1.0), unreadable("port")},
      {with("port", "22"), wrong("port", "数字", "字符串")},
      {with("port", 70000), unreadable("port")},
      {with("port", -1), unreadable("port")},
      {with("pre_commands", "terminal length 0"), wrong("pre_commands", "列表", "字符串")},
      {with("pre_commands", json::array({1})), wrong("pre_commands[0]", "字符串", "数字")},
      {json::array({"h", nullptr, "u", nullptr, nullptr, nullptr, "c"}), unreadable("")},
      {json::array({"h", nullptr, "u", nullptr, nullptr, nullptr, "c", nullptr, "auto", 1}), unreadable("")},
      {with("timeout", -1), unreadable("timeout")},
  };
  for (const auto& [config, refusal] : cases) {
    auto answer = dispatcher.call(command, {{"config", config}});
    ASSERT_FALSE(answer) << config.dump();
    EXPECT_EQ(answer.error(), refusal) << config.dump();
  }
  // A configuration that is no record at all is said by the forms, never by the value sent.
  EXPECT_EQ(dispatcher.call("test_ssh_config", {{"config", "h"}}),
            Answer(std::unexpected(test::wrong_argument("config", "test_ssh_config", "JSON 对象", "字符串"))));
  auto missing = dispatcher.call("test_ssh_config", json::object());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), test::missing_argument("config", "test_ssh_config"));
}

TEST_F(RecordArguments, ConnectionTargetsNeedIpAndUsername) {
  auto ok = dispatcher.call("test_ssh_target", {{"config", {{"ip", "192.0.2.1"}, {"username", "admin"}}}});
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ((*ok)["port"], 22);
  auto refused = dispatcher.call("test_ssh_target", {{"config", {{"ip", "192.0.2.1"}}}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), test::missing_member("config", "test_ssh_target", "username"));
  auto short_array = dispatcher.call("test_upload_target", {{"config", json::array({"h"})}});
  ASSERT_FALSE(short_array);
  EXPECT_EQ(short_array.error(), test::unreadable_argument("config", "test_upload_target"));
}

TEST(AutoRule, ChoosesShellOrExecByTheCommandText) {
  struct Case {
    const char* command;
    std::optional<std::vector<std::string>> pre_commands;
    SshExecutionMode mode;
    bool shell;
  };
  const std::vector<Case> cases = {
      {"show version", std::nullopt, SshExecutionMode::Auto, true},
      {"DISPLAY interface brief", std::nullopt, SshExecutionMode::Auto, true},
      {"dis cu", std::nullopt, SshExecutionMode::Auto, true},
      {"ls -l", std::nullopt, SshExecutionMode::Auto, false},
      {"uptime", std::nullopt, SshExecutionMode::Auto, false},
      {"set", std::nullopt, SshExecutionMode::Auto, false},
      {"set system host-name x", std::nullopt, SshExecutionMode::Auto, true},
      {"hostname\n\nuptime", std::nullopt, SshExecutionMode::Auto, true},
      {"uptime", std::vector<std::string>{"  "}, SshExecutionMode::Auto, false},
      {"uptime", std::vector<std::string>{"terminal length 0"}, SshExecutionMode::Auto, true},
      {"  \n ", std::nullopt, SshExecutionMode::Auto, false},
      {"show version", std::nullopt, SshExecutionMode::Exec, false},
      {"uptime", std::nullopt, SshExecutionMode::Shell, true},
  };
  for (const auto& c : cases) {
    SshConfig config;
    config.command = c.command;
    config.pre_commands = c.pre_commands;
    config.execution_mode = c.mode;
    EXPECT_EQ(uses_interactive_shell(config), c.shell) << c.command << " " << to_string(c.mode);
  }
}

TEST(PreCommands, AreTrimmedAndPagingOffIsNotSentTwice) {
  SshConfig config;
  config.command = "show version";
  config.pre_commands = std::vector<std::string>{"", "  TERMINAL LENGTH 0  ", "  "};
  EXPECT_EQ(resolve_pre_commands(config),
            (std::vector<std::string>{"TERMINAL LENGTH 0", "set cli screen-length 0", "terminal pager 0"}));
  config.pre_commands.reset();
  config.command = "display version";
  EXPECT_EQ(resolve_pre_commands(config),
            (std::vector<std::string>{"screen-length 0 temporary", "screen-length disable"}));
}

}  // namespace
}  // namespace kalvenor::ssh_executor
