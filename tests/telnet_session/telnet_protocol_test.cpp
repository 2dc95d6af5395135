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
      {"CR NUL is a bare carriage return", std::string("a\r\0b\r\nc\0d", 9), "a\rb\r\nc" + std::string(1, '\0') + "d",
       ""},
  };
  for (const auto& c : cases) {
    auto received = bytes(c.received);
    auto chunk = filter_telnet_bytes(received);
    EXPECT_EQ(chunk.data, c.data) << c.name;
    EXPECT_EQ(chunk.replies, c.replies) << c.name;
  }
}

// A connection's bytes cut into two reads at every position, and into reads of one byte: the receiver gives the
// same data and replies as for the bytes in one read, whatever the cut lands in (an option negotiation, IAC IAC,
// a command, CR NUL).
TEST(TelnetOptionFilter, ACommandCutByTheReadsIsCompletedByTheNext) {
  const std::vector<std::string> streams = {
      "login\xff\xfb\x01: \xff\xfd\x18\xff\xfe\x1fok",
      "a\xff\xff"
      "b\xff\xff\xff\xfb\x03"
      "c",
      "x\xff\xf1y\xff\xfa\x18\x01\xff\xf0z",
      std::string("line\r\0next\r\n\r\0\0end", 18),
      std::string("\r\xff\xff\0\r\xff\xfb\x01\0", 9),
  };
  for (const auto& stream : streams) {
    const auto whole = bytes(stream);
    FilteredChunk expected;
    TelnetReceiver().feed(whole, expected.data, expected.replies);
    for (std::size_t cut = 0; cut <= whole.size(); ++cut) {
      TelnetReceiver receiver;
      FilteredChunk got;
      receiver.feed(std::span(whole).first(cut), got.data, got.replies);
      receiver.feed(std::span(whole).subspan(cut), got.data, got.replies);
      EXPECT_EQ(got.data, expected.data) << "cut at " << cut;
      EXPECT_EQ(got.replies, expected.replies) << "cut at " << cut;
    }
    TelnetReceiver receiver;
    FilteredChunk byte_by_byte;
    for (std::size_t i = 0; i < whole.size(); ++i) {
      receiver.feed(std::span(whole).subspan(i, 1), byte_by_byte.data, byte_by_byte.replies);
    }
    EXPECT_EQ(byte_by_byte.data, expected.data);
    EXPECT_EQ(byte_by_byte.replies, expected.replies);
  }
  // What the whole streams come to.
  FilteredChunk first;
  TelnetReceiver().feed(bytes(streams[0]), first.data, first.replies);
  EXPECT_EQ(first.data, "login: ok");
  EXPECT_EQ(first.replies, "\xff\xfe\x01\xff\xfc\x18\xff\xfc\x1f");
  FilteredChunk last;
  TelnetReceiver().feed(bytes(streams[4]), last.data, last.replies);
  // IAC IAC after CR is a data byte: the NUL that follows it is data too; a negotiation between CR and NUL is not.
  EXPECT_EQ(last.data, std::string("\r\xff\0\r", 4));
  EXPECT_EQ(last.replies, "\xff\xfe\x01");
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

// Each chunk goes through the job's order: the fault check, the answer, the login progress.
std::optional<LoginFault> first_fault(TelnetAuthState state, const std::vector<std::string>& chunks) {
  for (const auto& chunk : chunks) {
    if (auto fault = login_fault(state, chunk)) return fault;
    (void)login_answer(state, chunk);
    observe_login_progress(state, chunk);
  }
  return std::nullopt;
}

TEST(TelnetLogin, RefusalsAndMissingCredentialsStopTheLogin) {
  TelnetAuthState both;
  both.username = "admin";
  both.password = "s3cret";
  TelnetAuthState no_user = both;
  no_user.username.reset();
  TelnetAuthState no_password = both;
  no_password.password.reset();
  struct Case {
    std::string name;
    TelnetAuthState state;
    std::vector<std::string> chunks;
    std::optional<LoginFault> fault;
  };
  const std::vector<Case> cases = {
      {"accepted",
       both,
       {"Username: ", "admin\r\nPassword: ", "\r\n", "Last login: Mon from 10.0.0.9\r\nR1>"},
       std::nullopt},
      {"cisco asks for the user name again",
       both,
       {"Username: ", "admin\r\nPassword: ", "\r\n% Login invalid\r\n\r\nUsername: "},
       LoginFault::Refused},
      {"a refusal cut between chunks",
       both,
       {"Username: ", "admin\r\nPassword: ", "\r\n% Login inv", "alid\r\n"},
       LoginFault::Refused},
      {"line password refused", both, {"Password: ", "\r\n% Bad passwords\r\n"}, LoginFault::Refused},
      {"linux", both, {"login: ", "admin\r\n", "Password: ", "\r\nLogin incorrect\r\n"}, LoginFault::Refused},
      {"huawei",
       both,
       {"Username:", "admin\r\nPassword:", "\r\nError: Authentication failed.\r\n"},
       LoginFault::Refused},
      {"the prompt again without a word",
       both,
       {"login: ", "admin\r\nPassword: ", "\r\n\r\nlogin: "},
       LoginFault::Refused},
      {"the password asked again", both, {"Password: ", "\r\nPassword: "}, LoginFault::Refused},
      {"an unknown user asked again at once", both, {"Username: ", "admin\r\n\r\nUsername: "}, LoginFault::Refused},
      {"no user name to give", no_user, {"Press RETURN to get started.\r\n", "\r\nUsername: "}, LoginFault::NoUserName},
      {"no password to give", no_password, {"login: ", "admin\r\nPassword: "}, LoginFault::NoPassword},
      {"a banner that only mentions logins",
       both,
       {"Unauthorised login attempts are logged\r\n",
        "Username: ", "admin\r\nPassword: ", "\r\nLast login: Mon from 10.0.0.9\r\n<HUAWEI>"},
       std::nullopt},
      {"after the device prompt nothing is a login fault",
       both,
       {"login: ", "admin\r\nPassword: ", "\r\nadmin@server:~$ ", "su\r\nPassword: ", "\r\nsu: Authentication failure"},
       std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(first_fault(c.state, c.chunks), c.fault) << c.name;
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
