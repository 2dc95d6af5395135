// Option refusal, the automatic login rules and the request records, checked on their own.
#include "telnet_session/telnet_protocol.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "telnet_session/telnet_config.hpp"

namespace kalvenor::telnet_session {
namespace {

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

TEST(TelnetOptionFilter, RefusesEveryOptionAndKeepsData) {
  struct Case {
    std::string name;
    std::string received;
    std::string data;
    std::string replies;
  };
  const std::vector<Case> cases = {
      {"plain text", "Router>", "Router>", ""},
      {"DO echo is refused with WONT", "\xff\xfd\x01", "", "\xff\xfc\x01"},
      {"WILL suppress-go-ahead is refused with DONT", "\xff\xfb\x03", "", "\xff\xfe\x03"},
      {"WONT and DONT are acknowledged too", "\xff\xfc\x05\xff\xfe\x06", "", "\xff\xfe\x05\xff\xfc\x06"},
      {"IAC IAC is one data byte",
       "a\xff\xff"
       "b",
       "a\xff"
       "b",
       ""},
      {"sub-negotiation bytes pass as data", "\xff\xfa\x18\x01\xff\xf0", "\x18\x01", ""},
      {"other commands are dropped", "x\xff\xf1y\xff\xf9z", "xyz", ""},
      {"negotiation between text", "login\xff\xfb\x01: ", "login: ", "\xff\xfe\x01"},
      {"a lone IAC at the end is dropped", "abc\xff", "abc", ""},
      {"a cut negotiation at the end is dropped", "abc\xff\xfd", "abc", ""},
  };
  for (const auto& c : cases) {
    auto received = bytes(c.received);
    auto chunk = filter_telnet_bytes(received);
    EXPECT_EQ(chunk.data, c.data) << c.name;
    EXPECT_EQ(chunk.replies, c.replies) << c.name;
  }
}

struct LoginStep {
  std::string chunk;
  std::optional<std::string> answer;
};

void run_login(TelnetAuthState state, const std::vector<LoginStep>& steps, const std::string& name) {
  for (std::size_t i = 0; i < steps.size(); ++i) {
    auto answer = login_answer(state, steps[i].chunk);
    observe_login_progress(state, steps[i].chunk);
    EXPECT_EQ(answer, steps[i].answer) << name << ", chunk " << i << ": " << steps[i].chunk;
  }
}

TEST(TelnetLogin, AnswersEachPromptOnceAndOnlyDuringTheLogin) {
  TelnetAuthState both;
  both.username = "admin";
  both.password = "s3cret";
  run_login(both,
            {{"\r\nUser Access Verification\r\n\r\nUsername: ", "admin\r"},
             {"admin\r\nPassword: ", "s3cret\r"},
             {"\r\n% Authentication failed\r\n\r\nPassword: ", std::nullopt}},
            "a failed password is never typed again");
  run_login(both, {{"login: \r\nPassword: ", "admin\r"}, {"", std::nullopt}},
            "both prompts in one chunk get the user name only");
  run_login(both, {{"LOGIN: ", "admin\r"}, {"PASSWORD: ", "s3cret\r"}}, "prompts in any letter case");
  run_login(both, {{"用户名:", "admin\r"}, {"密码:", "s3cret\r"}}, "Chinese prompts");
  run_login(both,
            {{"Welcome\r\n<HUAWEI>", std::nullopt},
             {"super\r\n Password:", std::nullopt},
             {"display password-policy\r\nPassword: minimum 8\r\n<HUAWEI>", std::nullopt}},
            "after the device prompt a password prompt belongs to the device, not to the login");
  run_login(both,
            {{"login: ", "admin\r"},
             {"Password: ", "s3cret\r"},
             {"\r\nR1>", std::nullopt},
             {"enable\r\nPassword: ", std::nullopt}},
            "enable password prompt after login");
  run_login(both, {{"#############\r\n# banner #\r\n#############\r\n", std::nullopt}, {"login: ", "admin\r"}},
            "banner lines ending in # do not end the login");

  TelnetAuthState no_user;
  no_user.username = "   ";
  no_user.password = "pw";
  run_login(no_user, {{"Username: ", std::nullopt}, {"Password: ", "pw\r"}}, "a blank user name is never sent");

  TelnetAuthState no_password;
  no_password.username = "admin";
  run_login(no_password, {{"login: ", "admin\r"}, {"Password: ", ""}, {"Password: ", std::nullopt}},
            "no password: the prompt is marked answered without typing anything");
}

TEST(TelnetRecords, ReadObjectsArraysAndRefuseMalformedValues) {
  auto command =
      json::parse(R"({"ip":"10.0.0.1","command":"show version","authMethod":"x"})").get<TelnetCommandConfig>();
  EXPECT_EQ(command.ip, "10.0.0.1");
  EXPECT_FALSE(command.port);
  EXPECT_FALSE(command.username);
  EXPECT_EQ(connect_timeout_seconds(command.timeout), 10u);
  EXPECT_EQ(connect_timeout_seconds(0), 1u);

  auto from_array = json::parse(R"(["10.0.0.2", 2323, "admin", null, "show run", [" terminal length 0 "], 5])")
                        .get<TelnetCommandConfig>();
  EXPECT_EQ(from_array.port, 2323);
  EXPECT_EQ(from_array.username, "admin");
  EXPECT_EQ(from_array.timeout, 5u);

  auto connection = json::parse(R"({"ip":"::1","port":null,"timeout":0})").get<TelnetConnectionConfig>();
  EXPECT_FALSE(connection.port);
  EXPECT_EQ(connection.timeout, 0u);

  struct Refusal {
    std::string input;
    std::string message;
  };
  const std::vector<Refusal> command_refusals = {
      {R"({"command":"x"})", "missing field `ip`"},
      {R"({"ip":"1.1.1.1"})", "missing field `command`"},
      {R"({"ip":"1.1.1.1","command":"x","port":"23"})", "invalid type: string \"23\", expected u16"},
      {R"({"ip":"1.1.1.1","command":"x","port":70000})", "invalid value: integer `70000`, expected u16"},
      {R"({"ip":"1.1.1.1","command":"x","timeout":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"ip":null,"command":"x"})", "invalid type: null, expected a string"},
      {R"({"ip":"1.1.1.1","command":"x","pre_commands":[1]})", "invalid type: integer `1`, expected a string"},
      {R"(["1.1.1.1", 23])", "invalid length 2, expected struct TelnetCommandConfig with 7 elements"},
      {R"(["1.1.1.1",23,null,null,"x",null,null,1])", "invalid length 8, expected fewer elements in array"},
      {R"("1.1.1.1")", "invalid type: string \"1.1.1.1\", expected struct TelnetCommandConfig"},
  };
  for (const auto& refusal : command_refusals) {
    try {
      (void)json::parse(refusal.input).get<TelnetCommandConfig>();
      ADD_FAILURE() << "accepted " << refusal.input;
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), refusal.message) << refusal.input;
    }
  }
}

}  // namespace
}  // namespace kalvenor::telnet_session
