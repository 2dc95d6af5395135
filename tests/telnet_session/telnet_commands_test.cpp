// The one-shot Telnet command and the Telnet terminal, through the dispatcher, against the loopback Telnet
// server running the scripted device CLI; events are observed as the interface would see them.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "platform/error_kinds.hpp"
#include "peers/telnet/telnet_server.hpp"
#include "platform/time.hpp"
#include "device_cli/shell_reader.hpp"
#include "support/core_errors.hpp"
#include "telnet_session/telnet_command.hpp"
#include "support/credential_vault_writer.hpp"
#include "support/terminal_fixture.hpp"

namespace kalvenor::telnet_session {
namespace {

[[maybe_unused]] const auto* const kPrivateNetwork = ::testing::AddGlobalTestEnvironment(new test::PrivateNetwork);

using test::TelnetServer;
using test::TelnetServerOptions;

TelnetServerOptions device(const std::string& vendor, std::vector<std::string> extra = {}) {
  TelnetServerOptions options;
  options.program = {KALVENOR_SCRIPTED_DEVICE, "--vendor", vendor};
  for (auto& e : extra) options.program.push_back(std::move(e));
  return options;
}

TelnetServerOptions load_device() {
  TelnetServerOptions options;
  options.program = {KALVENOR_LOAD_CLI, "--prompt", "load> "};
  return options;
}

json command_config(const TelnetServer& server, const std::string& command) {
  return {{"ip", "127.0.0.1"},    {"port", server.port()}, {"username", "admin"},
          {"password", "secret"}, {"command", command},    {"timeout", 5}};
}

json terminal_config(const TelnetServer& server) {
  return {{"ip", "127.0.0.1"}, {"port", server.port()}, {"username", "admin"}, {"password", "secret"}};
}

using test::occurrences;

const std::string kLoginRefused = "Telnet 登录失败：设备拒绝了用户名或密码（请检查设备的登录凭据）";

std::size_t text_lines(const std::string& text) { return occurrences(text, "\n") + 1; }

class TelnetCommands : public test::TerminalCommandFixture {
 public:
  TelnetCommands() : TerminalCommandFixture("telnet") {}
  Answer connect(const std::string& device_id, const TelnetServer& server) {
    return dispatcher.call("connect_telnet_session", {{"deviceId", device_id}, {"config", terminal_config(server)}});
  }
};

TEST_F(TelnetCommands, OneShotJobOnEachVendorFamily) {
  struct Case {
    std::string vendor;
    std::vector<std::string> extra;
    std::string command;
    bool success;
    std::string output;  // the whole cleaned output, or a part of it when `contains`
    bool contains = false;
    std::optional<std::string> error = std::nullopt;
    bool login = true;
  };
  const std::vector<Case> cases = {
      {"huawei",
       {},
       "display version",
       true,
       "Huawei Versatile Routing Platform Software\nVRP (R) software, Version 5.170 (S5735 V200R019C10SPC500)\n"
       "HUAWEI S5735-L24T4S-A uptime is 3 days, 4 hours, 12 minutes"},
      {"h3c", {}, "display device-info", true, "设备名称: 核心交换机\n运行状态: 正常\n温度: 正常 (35℃)"},
      {"cisco",
       {},
       "show version",
       true,
       "Cisco IOS Software, C2960X Software (C2960X-UNIVERSALK9-M), Version 15.2(7)E8\n"
       "Router uptime is 1 week, 2 days, 3 hours"},
      {"juniper", {}, "show version", true, "Hostname: vmx1\nModel: vmx\nJunos: 21.4R1.12"},
      {"linux", {}, "uptime", true, "10:00:00 up 3 days,  1:02,  1 user,  load average: 0.00, 0.01, 0.05"},
      // A configuration read back as the device holds it, "#" separators and all.
      {"huawei",
       {},
       "display current-configuration",
       true,
       "!Software Version V200R019C10SPC500\n#\nsysname HUAWEI\n#\nvlan batch 10 20\n#\n"
       "interface GigabitEthernet0/0/1\n description uplink\n port link-type trunk\n#\n"
       "interface GigabitEthernet0/0/2\n shutdown\n#\nreturn"},
      // A "#" line looks like a prompt; the rest of the output comes a moment after it and is not lost.
      {"huawei", {}, "display alarm active", true, "Checking active alarms\n#\nNo active alarm is found."},
      // A separator line is never the prompt of a device whose prompt is known: a rest that comes seconds later,
      // from a busy or distant device, is still read.
      {"huawei",
       {"--late-pause", "2000"},
       "display alarm active",
       true,
       "Checking active alarms\n#\nNo active alarm is found."},
      {"h3c", {}, "system-view\ndisplay alarm active", true, "#\nNo active alarm is found.", true},
      // Paging left on by the device: every paging prompt gets a space and the whole configuration arrives.
      {"huawei",
       {"--ignore-paging-off"},
       "display current-configuration",
       true,
       "interface GigabitEthernet0/0/2\n shutdown\n#\nreturn",
       true},
      {"cisco-privileged", {"--ignore-paging-off"}, "show running-config", true, "line vty 0 4\n!\nend", true},
      {"cisco",
       {},
       "show bogus\nshow version",
       false,
       "Router uptime is 1 week",
       true,
       "% Invalid input detected at '^' marker."},
      // A device that asks for no login is served all the same; the credentials stay unused.
      {"juniper", {}, "show version", true, "Hostname: vmx1\nModel: vmx\nJunos: 21.4R1.12", false, std::nullopt, false},
  };
  // The families run side by side, each against its own device.
  std::vector<std::unique_ptr<TelnetServer>> servers;
  std::vector<std::future<Answer>> answers;
  for (const auto& c : cases) {
    auto options = device(c.vendor, c.extra);
    if (!c.login) options.login_prompt.clear();
    servers.push_back(std::make_unique<TelnetServer>(options));
    answers.push_back(std::async(std::launch::async, [this, config = command_config(*servers.back(), c.command)] {
      return dispatcher.call("execute_single_telnet", {{"config", config}});
    }));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    auto answer = answers[i].get();
    ASSERT_TRUE(answer) << c.vendor << ": " << answer.error().message;
    const json& result = *answer;
    EXPECT_EQ(result["ip"], "127.0.0.1");
    EXPECT_EQ(result["success"], c.success) << c.vendor << " " << c.command << "\n" << result.dump(2);
    if (c.contains) {
      EXPECT_NE(result["output"].get<std::string>().find(c.output), std::string::npos) << result.dump(2);
      EXPECT_EQ(result["output"].get<std::string>().find("More"), std::string::npos) << result.dump(2);
    } else {
      EXPECT_EQ(result["output"], c.output) << c.vendor << " " << c.command;
    }
    // The device's own refusal keeps its words, under the kind that says the device answered so.
    const json error = c.error
                           ? json{{"text", *c.error}, {"kind", "deviceAnswered"}, {"params", {{"message", *c.error}}}}
                           : json(nullptr);
    EXPECT_EQ(result["error"], error) << c.vendor;
    EXPECT_EQ(result["command_logs"].size(), text_lines(c.command)) << c.vendor;
    EXPECT_EQ(result["timestamp"].get<std::string>().size(), 19u);
    // The device was logged into once: one user name, one password.
    EXPECT_EQ(occurrences(servers[i]->received(), "admin\r"), c.login ? 1u : 0u) << c.vendor;
    EXPECT_EQ(occurrences(servers[i]->received(), "secret\r"), c.login ? 1u : 0u) << c.vendor;
    // Every option the server offered or asked for was refused.
    EXPECT_NE(servers[i]->received().find("\xff\xfc\x01\xff\xfe\x01\xff\xfe\x03\xff\xfc\x18"), std::string::npos);
  }
  EXPECT_EQ(audit("telnet.execute").size(), cases.size());
}

// A read the workbench asks for runs only when it is a deterministic, bounded read; anything else is refused
// with its reason before the device is contacted.
TEST_F(TelnetCommands, WorkbenchReadsRefuseAnythingButABoundedRead) {
  TelnetServer server(device("huawei"));
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"ip netns exec mgmt rm -rf ./x", "命令会变更设备或主机的配置或状态"},
      {"ip -batch FILE", "ip 只允许 show、list、get 查询，不允许 exec、批处理文件或切换命名空间"},
      {"cat /etc/shadow", "不允许读取该文件：只可读取系统信息文件与 /var/log 下的日志"},
      {"display diagnostic-information flash:/diag.txt", "命令会把输出写入设备存储或发往外部地址"},
      {"cat /dev/zero", "不允许读取该文件：只可读取系统信息文件与 /var/log 下的日志"},
      {"ping 10.0.0.1", "命令不会自行结束或输出没有上限（ping 需指定 1 到 100 次，head/tail 只按行数）"},
      {"head -c 100G /var/log/syslog", "命令不会自行结束或输出没有上限（ping 需指定 1 到 100 次，head/tail 只按行数）"},
  };
  for (const auto& [command, reason] : refused) {
    auto answer =
        dispatcher.call("execute_single_telnet", {{"config", command_config(server, command)}, {"readOnly", true}});
    ASSERT_FALSE(answer) << command;
    EXPECT_EQ(answer.error(), "只读查询被拒绝，未连接设备：" + reason) << command;
  }
  // A change slipped in before a read is refused too.
  auto config = command_config(server, "display version");
  config["pre_commands"] = json::array({"system-view"});
  EXPECT_FALSE(dispatcher.call("execute_single_telnet", {{"config", config}, {"readOnly", true}}));
  EXPECT_EQ(server.received(), "") << "no refused read reached the device";
  EXPECT_TRUE(audit("telnet.execute").empty());

  config["pre_commands"] = json::array({"screen-length 0 temporary"});
  auto read = dispatcher.call("execute_single_telnet", {{"config", config}, {"readOnly", true}});
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ((*read)["success"], true) << read->dump(2);
}

TEST_F(TelnetCommands, FailuresAreReportedWithTheirTexts) {
  auto port = closed_port();
  TelnetServerOptions refusing = device("huawei");
  refusing.login_attempts = 1;
  TelnetServer refuses_login(refusing);
  struct Case {
    std::string name;
    json config;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"host name", {{"ip", "localhost"}, {"command", "display version"}}, "无效的地址 localhost:23"},
      {"IPv6 without brackets", {{"ip", "::1"}, {"port", 2323}, {"command", "x"}}, "无效的地址 ::1:2323"},
      {"nothing listening",
       {{"ip", "127.0.0.1"}, {"port", port}, {"command", "display version"}, {"timeout", 0}},
       fmt::format("无法连接到 127.0.0.1:{}（连接被拒绝，请检查 Telnet 服务与端口）", port)},
      {"refused login",
       {{"ip", "127.0.0.1"},
        {"port", refuses_login.port()},
        {"username", "admin"},
        {"password", "wrong"},
        {"command", "display version"}},
       kLoginRefused},
  };
  for (const auto& c : cases) {
    auto answer = dispatcher.call("execute_single_telnet", {{"config", c.config}});
    ASSERT_FALSE(answer) << c.name;
    EXPECT_EQ(answer.error().message, c.error) << c.name;
    EXPECT_NE(answer.error().kind, "other") << c.name;
  }
  EXPECT_EQ(occurrences(refuses_login.received(), "wrong\r"), 1u);
  // The attempt is audited before the device is contacted, whatever the device answers.
  auto entries = audit("telnet.execute");
  ASSERT_EQ(entries.size(), cases.size());
  EXPECT_EQ(json::parse(entries.back().detail_json), json({{"host", "localhost"}}));
  EXPECT_EQ(entries.back().actor, "operator");

  auto missing = dispatcher.call("execute_single_telnet", json::object());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), test::missing_argument("config", "execute_single_telnet"));
  auto bad_port =
      dispatcher.call("execute_single_telnet", {{"config", {{"ip", "127.0.0.1"}, {"port", "23"}, {"command", "x"}}}});
  ASSERT_FALSE(bad_port);
  EXPECT_EQ(bad_port.error(), test::wrong_member("config", "execute_single_telnet", "port", "数字", "字符串"));
  EXPECT_EQ(audit("telnet.execute").size(), cases.size());
}

TEST_F(TelnetCommands, ADeviceThatClosesDuringALineSaysSoAndTheLinesAfterItAreNotRun) {
  TelnetServer server(device("huawei"));
  auto answer = dispatcher.call(
      "execute_single_telnet",
      {{"config", command_config(server, "display version\ndisplay diagnostic-information\ndisplay device-info")}});
  ASSERT_TRUE(answer) << answer.error().message;
  const json& result = *answer;
  const json closed = {{"text", "Device closed the connection during \"display diagnostic-information\""},
                       {"kind", "deviceClosed"},
                       {"params", {{"command", "display diagnostic-information"}}}};
  EXPECT_EQ(result["success"], false);
  EXPECT_EQ(result["error"], closed);
  ASSERT_EQ(result["command_logs"].size(), 2u);
  EXPECT_EQ(result["command_logs"][0]["success"], true);
  EXPECT_EQ(result["command_logs"][1]["error"], closed);
  EXPECT_NE(result["command_logs"][1]["output"].get<std::string>().find("Slot 1: collecting"), std::string::npos);
}

TEST_F(TelnetCommands, ADeviceThatHangsUpDuringTheLoginSaysSoAndAtWhichStep) {
  using HangUp = TelnetServerOptions::HangUp;
  struct Case {
    std::string name;
    HangUp hang_up;
    bool ask_user_name;
    std::string error;
  };
  const Case cases[] = {
      {"before the login prompt", HangUp::BeforeLoginPrompt, true, "Telnet 登录时设备关闭了连接：尚未发送用户名或密码"},
      {"after the user name", HangUp::AfterUserName, true, "Telnet 登录时设备关闭了连接：已发送用户名，未等到密码提示"},
      {"after the password", HangUp::AfterPassword, true,
       "Telnet 登录时设备关闭了连接：已发送密码，未等到设备提示符（请检查登录凭据）"},
      {"after a line password", HangUp::AfterPassword, false,
       "Telnet 登录时设备关闭了连接：已发送密码，未等到设备提示符（请检查登录凭据）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TelnetServerOptions options = device("cisco");
    options.hang_up = c.hang_up;
    options.ask_user_name = c.ask_user_name;
    TelnetServer server(options);
    auto answer = dispatcher.call("execute_single_telnet", {{"config", command_config(server, "show version")}});
    ASSERT_FALSE(answer) << answer->dump();
    EXPECT_EQ(answer.error().message, c.error);
    EXPECT_EQ(answer.error().kind.rfind("telnetClosed", 0), 0u) << answer.error().kind;
    EXPECT_EQ(server.received().find("show version"), std::string::npos);
  }
}

// After the login a device that hangs up is said to have closed, at the step it did: the job fails when no line
// reached the device, and a line it closed at (also in the middle of its output) is named in the result.
TEST_F(TelnetCommands, ADeviceThatHangsUpBeforeItsPromptSaysSo) {
  struct Case {
    std::string name;
    std::string hang_up;
    std::optional<std::string> kind;  // the job's failure; none: a result that names the line
    std::string error;
    std::string vendor = "linux";
    std::string command = "hostname";
  };
  const Case cases[] = {
      {"after its banner", "banner", "telnetClosedAfterPassword",
       "Telnet 登录时设备关闭了连接：已发送密码，未等到设备提示符（请检查登录凭据）"},
      {"at the first line typed at its prompt", "first-line", std::nullopt,
       "Device closed the connection during \"screen-length 0 temporary\""},
      {"at a paging prompt in the middle of an output", "paging", std::nullopt,
       "Device closed the connection during \"show running-config\"", "cisco-privileged", "show running-config"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TelnetServer server(device(c.vendor, {"--hang-up", c.hang_up, "--ignore-paging-off"}));
    auto answer = dispatcher.call("execute_single_telnet", {{"config", command_config(server, c.command)}});
    if (c.kind) {
      ASSERT_FALSE(answer) << answer->dump();
      EXPECT_EQ(answer.error().kind, *c.kind);
      EXPECT_EQ(answer.error().message, c.error);
      continue;
    }
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ((*answer)["success"], false);
    EXPECT_EQ((*answer)["error"]["text"], c.error);
    EXPECT_EQ((*answer)["error"]["kind"], "deviceClosed");
  }
}

TEST_F(TelnetCommands, ALoginIsOverOnlyAtTheDevicePromptAndARefusalFailsTheJob) {
  struct Case {
    std::string name;
    std::string login_prompt = "login: ";
    std::string refusal = "Login incorrect";
    bool ask_user_name = true;
    std::string device_password = "other";  // the request types "secret"
    json username = "admin";
    std::string banner = {};
    std::chrono::milliseconds login_prompt_delay{0};
    std::optional<std::string> error = kLoginRefused;  // none: the job succeeds
  };
  const std::vector<Case> cases = {
      {.name = "cisco: % Login invalid, then Username again",
       .login_prompt = "\r\nUser Access Verification\r\n\r\nUsername: ",
       .refusal = "% Login invalid"},
      {.name = "cisco line password: % Bad passwords", .refusal = "% Bad passwords", .ask_user_name = false},
      {.name = "linux: Login incorrect"},
      {.name = "huawei: Authentication failed",
       .login_prompt = "Username:",
       .refusal = "Error: Authentication failed."},
      {.name = "the login prompt again without a word", .refusal = ""},
      {.name = "a user name is asked for and none was given",
       .device_password = "secret",
       .username = nullptr,
       .error = "Telnet 登录失败：设备要求输入用户名，但未提供用户名"},
      // A banner line ending in "#" looks like a prompt; the login goes on until the real one.
      {.name = "Press RETURN to get started, Username later",
       .login_prompt = "Username: ",
       .device_password = "secret",
       .banner = "\r\nPress RETURN to get started.\r\n\r\n##############################\r\n",
       .login_prompt_delay = std::chrono::milliseconds(1500),
       .error = std::nullopt},
  };
  std::vector<std::unique_ptr<TelnetServer>> servers;
  std::vector<std::future<Answer>> answers;
  for (const auto& c : cases) {
    auto options = device("cisco");
    options.login_prompt = c.login_prompt;
    options.refusal = c.refusal;
    options.ask_user_name = c.ask_user_name;
    options.password = c.device_password;
    options.banner = c.banner;
    options.login_prompt_delay = c.login_prompt_delay;
    servers.push_back(std::make_unique<TelnetServer>(options));
    json config = command_config(*servers.back(), "show version");
    config["username"] = c.username;
    answers.push_back(std::async(std::launch::async, [this, config] {
      return dispatcher.call("execute_single_telnet", {{"config", config}});
    }));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    auto answer = answers[i].get();
    const std::string typed = servers[i]->received();
    if (c.error) {
      ASSERT_FALSE(answer) << c.name << "\n" << answer->dump(2);
      EXPECT_EQ(answer.error().message, *c.error) << c.name;
      // Nothing but the credentials was typed: no paging-off command, no command line, no second try.
      EXPECT_EQ(typed.find("terminal"), std::string::npos) << c.name;
      EXPECT_EQ(typed.find("show"), std::string::npos) << c.name;
      EXPECT_LE(occurrences(typed, "secret\r"), 1u) << c.name;
    } else {
      ASSERT_TRUE(answer) << c.name << ": " << answer.error().message;
      EXPECT_EQ((*answer)["success"], true) << c.name << "\n" << answer->dump(2);
      EXPECT_EQ((*answer)["output"],
                "Cisco IOS Software, C2960X Software (C2960X-UNIVERSALK9-M), Version 15.2(7)E8\n"
                "Router uptime is 1 week, 2 days, 3 hours")
          << c.name;
      EXPECT_EQ(occurrences(typed, "admin\r"), 1u) << c.name;
      EXPECT_EQ(occurrences(typed, "secret\r"), 1u) << c.name;
    }
  }
}

// The login ends at the first prompt-like line after the password; what the device prints after it (the rest of
// a banner, a late notice) is neither taken for its prompt nor mixed into the command's output.
TEST_F(TelnetCommands, TextAfterTheFirstPromptLikeLineOfTheLoginIsNotTakenForThePrompt) {
  struct Case {
    std::string name;
    std::string before_device;  // shell text the device prints after the password, before its own CLI starts
    std::string device_options = {};
  };
  const std::vector<Case> cases = {
      {"a banner separator left open, the rest of the banner later",
       R"(printf '#####'; sleep 0.4; printf '\r\n# authorised only #\r\n#####\r\n')"},
      {"the prompt, then a late notice", R"(printf 'Info: welcome\r\n<HUAWEI>'; sleep 0.4; )"
                                         R"(printf '\r\nInfo: The current login time is 2026-12-15.\r\n')"},
      {"the prompt, then a late notice, on a slow device",
       R"(printf 'Info: welcome\r\n<HUAWEI>'; sleep 0.4; )"
       R"(printf '\r\nInfo: The current login time is 2026-12-15.\r\n')",
       " --answer-delay 550"},
  };
  std::vector<std::unique_ptr<TelnetServer>> servers;
  std::vector<std::future<Answer>> answers;
  for (const auto& c : cases) {
    TelnetServerOptions options;
    options.program = {"/bin/sh", "-c", c.before_device + R"(; exec "$0" --vendor huawei)" + c.device_options,
                       KALVENOR_SCRIPTED_DEVICE};
    servers.push_back(std::make_unique<TelnetServer>(options));
    answers.push_back(
        std::async(std::launch::async, [this, config = command_config(*servers.back(), "display version")] {
          return dispatcher.call("execute_single_telnet", {{"config", config}});
        }));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto answer = answers[i].get();
    ASSERT_TRUE(answer) << cases[i].name << ": " << answer.error().message;
    EXPECT_EQ((*answer)["success"], true) << cases[i].name << "\n" << answer->dump(2);
    EXPECT_EQ((*answer)["output"],
              "Huawei Versatile Routing Platform Software\nVRP (R) software, Version 5.170 (S5735 V200R019C10SPC500)\n"
              "HUAWEI S5735-L24T4S-A uptime is 3 days, 4 hours, 12 minutes")
        << cases[i].name;
    EXPECT_EQ(occurrences(servers[i]->received(), "admin\r"), 1u) << cases[i].name;
    EXPECT_EQ(occurrences(servers[i]->received(), "secret\r"), 1u) << cases[i].name;
  }
}

// A busy device answers each line 150 ms after its echo, just after the reader's first read time-out: every
// answer is read in full and lands in its own command, at the learned prompt, after a prompt-like line and in a
// changed view alike.
TEST_F(TelnetCommands, AnswersThatComeAfterAReadTimeOutAreReadInFull) {
  TelnetServer busy(device("huawei", {"--answer-delay", "150"}));
  auto answer = dispatcher.call(
      "execute_single_telnet",
      {{"config", command_config(busy,
                                 "display version\ndisplay alarm active\nsystem-view\ndisplay alarm active\n"
                                 "return\ndisplay device-info")}});
  ASSERT_TRUE(answer) << answer.error().message;
  const json& result = *answer;
  EXPECT_EQ(result["success"], true) << result.dump(2);
  ASSERT_EQ(result["command_logs"].size(), 6u) << result.dump(2);
  EXPECT_EQ(result["command_logs"][0]["output"],
            "Huawei Versatile Routing Platform Software\nVRP (R) software, Version 5.170 (S5735 V200R019C10SPC500)\n"
            "HUAWEI S5735-L24T4S-A uptime is 3 days, 4 hours, 12 minutes");
  for (std::size_t i : {1u, 3u}) {
    EXPECT_EQ(result["command_logs"][i]["output"], "Checking active alarms\n#\nNo active alarm is found.")
        << i << "\n"
        << result["command_logs"][i]["raw_output"];
  }
  EXPECT_EQ(result["command_logs"][5]["output"], "设备名称: 核心交换机\n运行状态: 正常\n温度: 正常 (35℃)");
}

// A commit is read until its verdict, as on an SSH shell: a device that echoes the commit and waits for another
// carriage return is nudged once and confirms, where a plain command read would give up and call it unconfirmed.
TEST_F(TelnetCommands, ACommitIsReadUntilItsVerdict) {
  TelnetServer router(device("juniper"));
  auto answer = dispatcher.call("execute_single_telnet",
                                {{"config", command_config(router, "configure\ncommit synchronize\ncommit\nexit")}});
  ASSERT_TRUE(answer) << answer.error().message;
  const json& result = *answer;
  EXPECT_EQ(result["success"], true) << result.dump(2);
  ASSERT_EQ(result["command_logs"].size(), 4u) << result.dump(2);
  for (std::size_t i : {1u, 2u}) {
    EXPECT_EQ(result["command_logs"][i]["success"], true) << result["command_logs"][i].dump(2);
    EXPECT_NE(result["command_logs"][i]["raw_output"].get<std::string>().find("commit complete"), std::string::npos)
        << result["command_logs"][i].dump(2);
  }
}

TEST_F(TelnetCommands, AFloodingDeviceIsCutAtTheOutputCap) {
  TelnetServer flooding(load_device());
  auto answer = dispatcher.call("execute_single_telnet", {{"config", command_config(flooding, "flood")}});
  ASSERT_TRUE(answer) << answer.error().message;
  const json& result = *answer;
  const std::string marker = "[输出已截断：超过 4 MB 上限]";
  EXPECT_EQ(result["success"], false);
  EXPECT_EQ(result["error"], (json{{"text", marker}, {"kind", "outputCutSize"}, {"params", {{"limit", "4"}}}}));
  const std::string output = result["output"];
  const std::size_t tail = std::min<std::size_t>(200, output.size());
  EXPECT_TRUE(output.ends_with("\n" + marker)) << output.substr(output.size() - tail);
  EXPECT_LE(result["raw_output"].get<std::string>().size(), device_cli::kMaxDeviceOutputBytes);
  EXPECT_GT(result["raw_output"].get<std::string>().size(), device_cli::kMaxDeviceOutputBytes / 2);
  ASSERT_EQ(result["command_logs"].size(), 1u);
  EXPECT_EQ(result["command_logs"][0]["error"], result["error"]);
  EXPECT_EQ(result["truncated"], true);
  EXPECT_EQ(result["command_logs"][0]["truncated"], true);
}

// The job's own steps on one connection, with a budget far shorter than any request's.
struct JobSteps {
  JobSteps(const TelnetServer& server, std::chrono::milliseconds time_limit)
      : stream(open_telnet_stream("127.0.0.1", server.port(), 5)), budget(time_limit) {
    auth.username = "admin";
    auth.password = "secret";
  }
  Result<TcpStream> stream;
  TelnetAuthState auth;
  device_cli::OutputBudget budget;
};

TEST(TelnetJobDeadline, ADeviceThatNeverStopsIsLeftAtTheDeadline) {
  TelnetServer trickling(load_device());
  JobSteps job(trickling, std::chrono::seconds(3));
  auto& [stream, auth, budget] = job;
  ASSERT_TRUE(stream) << stream.error().message;
  ASSERT_TRUE(log_in(*stream, auth, budget));
  ASSERT_TRUE(stream->write_all("trickle\r"));
  const auto started = std::chrono::steady_clock::now();
  auto read = read_command_output(*stream, auth, budget, 100, false, std::string("trickle"));
  ASSERT_TRUE(read) << read.error().message;
  // The device would go on for two minutes.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
  EXPECT_NE(read->text.find("flood line 0 "), std::string::npos) << read->text;
  EXPECT_FALSE(read->closed);
  ASSERT_TRUE(budget.cut());
  EXPECT_EQ(budget.cut()->kind, "outputCutTime");
  EXPECT_EQ(budget.cut()->message, "[输出已截断：超过 3 秒执行时限]");
  EXPECT_TRUE(budget.spent());
}

TEST(TelnetJobDeadline, ALoginThatNeverReachesThePromptTimesOut) {
  // The banner's last line looks like a prompt; the login prompt itself comes too late.
  TelnetServerOptions options = device("cisco");
  options.banner = "Press RETURN to get started.\r\n#####\r\n";
  options.login_prompt_delay = std::chrono::seconds(5);
  TelnetServer late(options);
  JobSteps job(late, std::chrono::milliseconds(1000));
  auto& [stream, auth, budget] = job;
  ASSERT_TRUE(stream) << stream.error().message;
  auto logged_in = log_in(*stream, auth, budget);
  ASSERT_FALSE(logged_in);
  EXPECT_EQ(logged_in.error().message, "Telnet 登录超时：未等到设备提示符（请检查登录提示与登录凭据）");
  EXPECT_FALSE(auth.login_over);
  EXPECT_EQ(late.received().find("admin"), std::string::npos);
}

TEST_F(TelnetCommands, PermissionIsNeededToRunConnectTypeAndDisconnect) {
  TelnetServer server(device("huawei"));
  ASSERT_TRUE(connect("dev-1", server));
  sign_in({"ssh.execute"});
  const Error refused = test::lacks_permission("telnet.execute");
  auto run = dispatcher.call("execute_single_telnet", {{"config", command_config(server, "display version")}});
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error(), refused);
  auto open = connect("dev-2", server);
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error(), refused);
  auto typed = type("dev-1", "display version\r");
  ASSERT_FALSE(typed);
  EXPECT_EQ(typed.error(), refused);
  auto kept = dispatcher.call("disconnect_telnet_session", {{"deviceId", "dev-1"}});
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error(), refused);
  EXPECT_TRUE(holds<TelnetSessionMap>("dev-1"));
  sign_in({"telnet.execute"});
  EXPECT_TRUE(dispatcher.call("disconnect_telnet_session", {{"deviceId", "dev-1"}}));
  EXPECT_EQ(audit("telnet.session_connected").size(), 1u);
  EXPECT_TRUE(audit("telnet.execute").empty());

  commercial::clear_current_session();
  auto anonymous = connect("dev-3", server);
  ASSERT_FALSE(anonymous);
  EXPECT_EQ(anonymous.error(), test::signed_out());
}

TEST_F(TelnetCommands, TerminalLogsInTypesAndStreamsOutput) {
  TelnetServerOptions options = device("cisco", {"--enable-secret", "en4ble"});
  options.banner = "#####################\r\n# authorised only #\r\n#####################\r\n";
  TelnetServer server(options);
  auto connected = connect("dev-1", server);
  ASSERT_TRUE(connected) << connected.error().message;
  EXPECT_EQ(*connected, json(nullptr));
  EXPECT_EQ(events->count("telnet-connected", json("dev-1")), 1u);
  ASSERT_TRUE(shows("dev-1", "Router>"));
  // The prompts are shown; the user name and password were typed without a keystroke.
  const std::string shown = events->output_of("telnet-output", "dev-1");
  EXPECT_NE(shown.find("login: "), std::string::npos);
  EXPECT_NE(shown.find("Password: "), std::string::npos);

  for (char key : std::string("show version")) ASSERT_TRUE(type("dev-1", std::string(1, key)));
  ASSERT_TRUE(type("dev-1", "\r"));
  ASSERT_TRUE(shows("dev-1", "Router uptime is 1 week, 2 days, 3 hours"));

  // The device's own password prompt after the login is the user's to answer.
  ASSERT_TRUE(type("dev-1", "enable\r"));
  ASSERT_TRUE(shows("dev-1", "enable\r\nPassword: "));
  ASSERT_TRUE(type("dev-1", "en4ble\r"));
  ASSERT_TRUE(shows("dev-1", "Router#"));
  EXPECT_EQ(occurrences(server.received(), "secret"), 1u);
  EXPECT_EQ(occurrences(server.received(), "admin\r"), 1u);

  ASSERT_TRUE(dispatcher.call("disconnect_telnet_session", {{"deviceId", "dev-1"}}));
  EXPECT_TRUE(events->wait_for_event("telnet-disconnected", json("dev-1")));
  EXPECT_FALSE(holds<TelnetSessionMap>("dev-1"));
  EXPECT_EQ(audit("telnet.session_connected").size(), 1u);
  EXPECT_EQ(json::parse(audit("telnet.session_connected")[0].detail_json), json({{"device_id", "dev-1"}}));
}

TEST_F(TelnetCommands, LoginSecretsAreNeverTypedIntoALaterPasswordPrompt) {
  // A device that asks for no login: its enable prompt must not get the configured login password.
  TelnetServerOptions options = device("cisco", {"--enable-secret", "en4ble"});
  options.login_prompt.clear();
  TelnetServer server(options);
  ASSERT_TRUE(connect("dev-1", server));
  ASSERT_TRUE(shows("dev-1", "Router>"));
  ASSERT_TRUE(type("dev-1", "enable\r"));
  ASSERT_TRUE(shows("dev-1", "enable\r\nPassword: "));
  ASSERT_TRUE(type("dev-1", "en4ble\r"));
  ASSERT_TRUE(shows("dev-1", "Router#"));
  EXPECT_EQ(server.received().find("secret"), std::string::npos);
  EXPECT_EQ(server.received().find("admin"), std::string::npos);
}

// The "[Telnet] 发送命令" diagnostic prints the line with its secret masked; the device still gets the line.
TEST_F(TelnetCommands, LoggedCommandLineCarriesNoSecret) {
  TelnetServer server(device("cisco"));
  ::testing::internal::CaptureStderr();
  auto answer = dispatcher.call("execute_single_telnet",
                                {{"config", command_config(server, "username ops secret 9 $9$T3lnet-Secret")}});
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_NE(log.find("[Telnet] 发送命令: username ops secret 9 ***"), std::string::npos) << log;
  EXPECT_EQ(log.find("T3lnet-Secret"), std::string::npos) << log;
  EXPECT_NE(server.received().find("username ops secret 9 $9$T3lnet-Secret\r"), std::string::npos);
}

TEST_F(TelnetCommands, PasswordOfANamedDeviceComesFromTheVault) {
  TelnetServer server(device("huawei"));
  test::CredentialVaultWriter vault(dir_.path());
  const std::string endpoint = fmt::format("127.0.0.1:{}", server.port());
  const json stored = {{"host", "127.0.0.1"},
                       {"port", server.port()},
                       {"username", "admin"},
                       {"password", test::ready_reference(vault.add_secret(
                                        "telnet_password", test::telnet_target(endpoint, "admin"), "secret"))}};
  test::write_device_store(
      dir_.path(),
      json::array(
          {{{"id", "dev-v"}, {"name", "core-1"}, {"ip", "127.0.0.1"}, {"vendor", "华为"}, {"telnetConfig", stored}}}));
  json config = terminal_config(server);
  config.erase("password");
  auto connected = dispatcher.call("connect_telnet_session", {{"deviceId", "dev-v"}, {"config", config}});
  ASSERT_TRUE(connected) << connected.error().message;
  ASSERT_TRUE(shows("dev-v", "<HUAWEI>"));
  EXPECT_EQ(occurrences(server.received(), "secret\r"), 1u);

  json job = command_config(server, "display version");
  job.erase("password");
  auto answer = dispatcher.call("execute_single_telnet", {{"config", job}, {"deviceId", "dev-v"}});
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ((*answer)["success"], true) << answer->dump(2);
  EXPECT_EQ(occurrences(server.received(), "secret\r"), 2u);
}

TEST_F(TelnetCommands, TerminalDecodesCharactersCutBetweenReads) {
  TelnetServer server(device("huawei"));
  ASSERT_TRUE(connect("dev-1", server));
  ASSERT_TRUE(shows("dev-1", "<HUAWEI>"));
  ASSERT_TRUE(type("dev-1", "display device-info\r"));
  ASSERT_TRUE(shows("dev-1", "温度: 正常 (35℃)"));
  const std::string shown = events->output_of("telnet-output", "dev-1");
  EXPECT_NE(shown.find("设备名称: 核心交换机\r\n运行状态: 正常"), std::string::npos);
  EXPECT_EQ(shown.find("\xef\xbf\xbd"), std::string::npos);  // no replacement character
}

TEST_F(TelnetCommands, PromptsArrivingTogetherGetOnlyTheUserName) {
  TelnetServerOptions options = device("huawei");
  options.prompts_together = true;
  TelnetServer server(options);
  ASSERT_TRUE(connect("dev-1", server));
  ASSERT_TRUE(shows("dev-1", "admin\r\n"));  // the server echoes the user name it received
  ASSERT_TRUE(type("dev-1", "secret\r"));    // the user types the password
  ASSERT_TRUE(shows("dev-1", "<HUAWEI>"));
  EXPECT_EQ(occurrences(server.received(), "secret\r"), 1u);
}

TEST_F(TelnetCommands, CtrlCReachesAFloodingDeviceWhileAnotherTerminalStaysResponsive) {
  TelnetServer flooding(load_device());
  TelnetServer quiet(device("huawei"));
  ASSERT_TRUE(connect("flood", flooding));
  ASSERT_TRUE(connect("quiet", quiet));
  ASSERT_TRUE(shows("flood", "load> "));
  ASSERT_TRUE(shows("quiet", "<HUAWEI>"));
  expect_ctrl_c_stops_a_flood_while_another_terminal_answers();
}

TEST_F(TelnetCommands, KeystrokesTypedBackToBackArriveInOrder) {
  TelnetServer server(load_device());
  ASSERT_TRUE(connect("a", server));
  ASSERT_TRUE(shows("a", "load> "));
  ASSERT_TRUE(connect("b", server));
  ASSERT_TRUE(shows("b", "load> "));
  expect_keystrokes_typed_back_to_back_arrive_in_order();
}

TEST_F(TelnetCommands, DeviceHangingUpEndsTheTerminalAtOnce) {
  struct Case {
    std::string device_id;
    std::function<void(TelnetCommands&, TelnetServer&)> hang_up;
  };
  const std::vector<Case> cases = {
      {"cli-exits", [](TelnetCommands& t, TelnetServer&) { ASSERT_TRUE(t.type("cli-exits", "exit\r")); }},
      {"server-drops", [](TelnetCommands&, TelnetServer& s) { s.drop_connections(); }},
  };
  for (const auto& c : cases) {
    TelnetServer server(load_device());
    ASSERT_TRUE(connect(c.device_id, server)) << c.device_id;
    ASSERT_TRUE(shows(c.device_id, "load> ")) << c.device_id;
    c.hang_up(*this, server);
    ASSERT_TRUE(events->wait_for_event("telnet-disconnected", json(c.device_id))) << c.device_id;
    EXPECT_FALSE(holds<TelnetSessionMap>(c.device_id)) << c.device_id;
    auto typed = type(c.device_id, "x");
    ASSERT_FALSE(typed);
    EXPECT_EQ(typed.error(), make_error(error_kind("telnetSessionMissing"), {{"device", c.device_id}}));
    auto closed = dispatcher.call("disconnect_telnet_session", {{"deviceId", c.device_id}});
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error(), make_error(error_kind("telnetSessionMissing"), {{"device", c.device_id}}));
  }
}

TEST_F(TelnetCommands, ACutRouteEndsTheTerminalWithAMessageWhileAnIdleOneStaysOpen) {
  TelnetServer cut(device("huawei"));
  TelnetServer idle(device("huawei"));
  ASSERT_TRUE(connect("cut", cut));
  ASSERT_TRUE(connect("idle", idle));
  ASSERT_TRUE(shows("cut", "<HUAWEI>"));
  ASSERT_TRUE(shows("idle", "<HUAWEI>"));
  expect_a_cut_route_ends_the_terminal_while_an_idle_one_stays_open(cut.port());
  // The keep-alive is a Telnet no-operation, which the device's CLI never sees.
  EXPECT_GE(occurrences(idle.received(), std::string("\xff\xf1", 2)), 2u);
}

// A Telnet terminal has no handshake: opening it waits only for the connection, and a device whose address takes
// nothing (its route cut) ends the opening at the request's time-out, with nothing stored or announced.
TEST_F(TelnetCommands, ATerminalToADeviceThatNeverAnswersEndsAtItsTimeOut) {
  ASSERT_EQ(test::private_network_missing(), "");
  const auto port = closed_port();
  test::CutRoute route(port);
  ASSERT_TRUE(route.made());
  const auto start = std::chrono::steady_clock::now();
  auto answer =
      dispatcher.call("connect_telnet_session",
                      {{"deviceId", "dev"}, {"config", {{"ip", "127.0.0.1"}, {"port", port}, {"timeout", 1}}}});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, "telnetUnreachable");
  EXPECT_EQ(answer.error().message,
            fmt::format("无法连接到 127.0.0.1:{}（连接超时或设备离线，请检查 Telnet 服务与端口）", port));
  EXPECT_LT(took, std::chrono::seconds(3));
  EXPECT_FALSE(holds<TelnetSessionMap>("dev"));
  EXPECT_EQ(events->count("telnet-connected", json("dev")), 0u);
}

TEST_F(TelnetCommands, ReconnectReplacesTheOldTerminalCleanly) {
  TelnetServer server(load_device());
  ASSERT_TRUE(connect("dev", server));
  ASSERT_TRUE(shows("dev", "load> "));
  ASSERT_TRUE(connect("dev", server));
  expect_the_new_terminal_serves_alone();
  EXPECT_EQ(server.connections(), 2u);
}

TEST_F(TelnetCommands, TerminalIsClosedAfterTwentyFourHours) {
  timeutil::ScopedClockOverride clock(timeutil::TimePoint(std::chrono::seconds(1'900'000'000)));
  sign_in({"telnet.execute"});
  TelnetServer server(load_device());
  ASSERT_TRUE(connect("dev", server));
  ASSERT_TRUE(shows("dev", "load> "));
  clock.advance(std::chrono::hours(23));
  sign_in({"telnet.execute"});  // sign-ins last 12 hours
  ASSERT_TRUE(type("dev", "burst 10\r"));
  ASSERT_TRUE(shows("dev", "burst done"));
  EXPECT_TRUE(holds<TelnetSessionMap>("dev"));
  clock.advance(std::chrono::hours(1) + std::chrono::seconds(1));
  ASSERT_TRUE(events->wait_for_event("telnet-disconnected", json("dev")));
  EXPECT_FALSE(holds<TelnetSessionMap>("dev"));
}

}  // namespace
}  // namespace kalvenor::telnet_session
