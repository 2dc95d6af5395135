#include "device_cli/output_cleaning.hpp"
#include "device_cli/shell_reader.hpp"
#include "platform/error_kinds.hpp"

#include <gtest/gtest.h>

#include <optional>

#include <string>
#include <vector>

namespace kalvenor::device_cli {
namespace {

Error no_output() { return make_error(error_kind("noOutput"), {}); }
Error size_cut() { return make_error(error_kind("outputCutSize"), {{"limit", "4"}}); }

TEST(Cleaning, DropsEchoesPromptsPagingAndPagingOffLines) {
  struct Case {
    const char* name;
    std::string raw;
    std::vector<std::string> commands;
    std::string cleaned;
  };
  const std::vector<Case> cases = {
      {"echo, text, prompt",
       "<Core-SW1>display version\r\nVRP (R) software\r\nUptime 3 days\r\n<Core-SW1>",
       {"display version"},
       "VRP (R) software\nUptime 3 days"},
      {"paging prompt and paging-off echo",
       "screen-length 0 temporary\r\nline 1\r\n  ---- More ----\r\nline 2\r\n",
       {"x"},
       "line 1\nline 2"},
      {"SR OS's paging-off echo",
       "environment no more\r\nA:PE-1# show system information\r\nSystem Name            : PE-1\r\nA:PE-1# ",
       {"show system information"},
       "System Name            : PE-1"},
      {"a line printed over a wiped paging prompt is kept",
       "#\r\nsysname X\r\n  ---- More ----\x1b[16D                \x1b[16D interface Gi0/0/1\r\n"
       " --More-- \b\b\b\b\b\b\b\b\b\b          \b\b\b\b\b\b\b\b\b\b description up\r\n"
       "---(more)---\r            \r\r\nend\r\n",
       {"display cu"},
       "#\nsysname X\n interface Gi0/0/1\n description up\nend"},
      {"inner blank lines stay, outer ones go", "\r\n\r\na\r\n\r\nb\r\n\r\n", {}, "a\n\nb"},
      {"kept lines keep their indentation", "R1#show ip int\r\n  Gi0/1 up\r\nR1#", {"show ip int"}, "Gi0/1 up"},
      {"a line that merely ends with the command text is output",
       "status of display version\r\nok\r\n",
       {"display version"},
       "status of display version\nok"},
      {"echoes behind every kind of prompt go",
       "admin@vmx1> show version\r\nJunos: 21.4\r\nadmin@server:~$ uptime\r\nup 3 days\r\n"
       "Router(config)#hostname R1\r\n[~HUAWEI-GE0/0/1]display this\r\n#\r\nreturn\r\n",
       {"show version", "uptime", "hostname R1", "display this"},
       "Junos: 21.4\nup 3 days\n#\nreturn"},
      {"a configuration keeps its lone # separators",
       "<HUAWEI>display current-configuration\r\n#\r\nsysname HUAWEI\r\n#\r\nvlan batch 10\r\n#\r\n"
       "return\r\n<HUAWEI>",
       {"display current-configuration"},
       "#\nsysname HUAWEI\n#\nvlan batch 10\n#\nreturn"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_network_device_output(c.raw, c.commands), c.cleaned) << c.name;
}

TEST(CommandLog, JudgesEachCommandFromItsRawOutput) {
  struct Case {
    const char* name;
    std::string command;
    std::string raw;
    bool success;
    std::optional<Error> error;
    std::string output;
  };
  const std::vector<Case> cases = {
      {"display with output", "display version", "display version\r\nVRP 8.180\r\n<Core-SW1>", true, std::nullopt,
       "VRP 8.180"},
      {"system-view notice", "system-view",
       "<Core-SW1>system-view\r\nEnter system view, return user view with Ctrl+Z.\r\n[Core-SW1]", true, std::nullopt,
       "Enter system view, return user view with Ctrl+Z."},
      {"silent configuration line", "interface GigabitEthernet0/0/1",
       "[Core-SW1]interface GigabitEthernet0/0/1\r\n[Core-SW1-GigabitEthernet0/0/1]", true, std::nullopt,
       "[Core-SW1]interface GigabitEthernet0/0/1\r\n[Core-SW1-GigabitEthernet0/0/1]"},
      {"silent undo shutdown", "undo shutdown", "[H-GE0/0/1]undo shutdown\r\n[H-GE0/0/1]", true, std::nullopt,
       "[H-GE0/0/1]undo shutdown\r\n[H-GE0/0/1]"},
      {"exit glued to the prompt", "exit", "[Core-SW1]exit\r\n<Core-SW1>", true, std::nullopt,
       "[Core-SW1]exit\r\n<Core-SW1>"},
      {"exit after a blank", "exit", "admin@router# exit\r\nadmin@router>", true, std::nullopt,
       "admin@router# exit\r\nadmin@router>"},
      {"nothing came back", "interface X", "[Core-SW1]interface X\r\n", false, no_output(), "[Core-SW1]interface X"},
      {"display that printed nothing", "display arp", "<S>display arp\r\n<S>", false, no_output(),
       "<S>display arp\r\n<S>"},
      {"vrp display cut short", "display current-configuration", "display current-configuration\r\n#\r\nsysname S\r\n",
       false, make_error(error_kind("configCutReturn"), {}), "#\nsysname S"},
      {"running-config complete", "show running-config", "R1#show running-config\r\nhostname R1\r\nend\r\nR1#", true,
       std::nullopt, "hostname R1\nend"},
      {"running-config cut short", "show running-config", "R1#show running-config\r\nhostname R1\r\n", false,
       make_error(error_kind("configCutEnd"), {}), "hostname R1"},
      {"configuration cut short", "show configuration", "show configuration\r\nsystem {\r\n", false,
       make_error(error_kind("configCutPrompt"), {}), "system {"},
      {"sr os configuration complete", "admin display-config",
       "admin display-config\r\nexit all\r\nconfigure\r\nexit all\r\n\r\n# Finished FRI OCT 02 14:23:10 2020 UTC\r\n",
       true, std::nullopt, "exit all\nconfigure\nexit all\n\n# Finished FRI OCT 02 14:23:10 2020 UTC"},
      {"sr os configuration cut short", "admin display-config",
       "admin display-config\r\nexit all\r\nconfigure\r\n    system\r\n", false,
       make_error(error_kind("configCutPrompt"), {}), "exit all\nconfigure\n    system"},
      {"error line wins", "display interface brief", "Error: Wrong parameter found at '^' position.\r\n<S>", false,
       device_answered("Error: Wrong parameter found at '^' position."),
       "Error: Wrong parameter found at '^' position."},
      {"cisco invalid input", "show ip bgpx",
       "R1#show ip bgpx\r\n        ^\r\n% Invalid input detected at '^' marker.\r\nR1#", false,
       device_answered("% Invalid input detected at '^' marker."), "^\n% Invalid input detected at '^' marker."},
      {"commit echo only", "commit", "admin@r1# commit\r\n", false, make_error(error_kind("commitUnconfirmed"), {}),
       "admin@r1# commit"},
      {"commit confirmed", "commit", "admin@r1# commit\r\ncommit complete\r\nadmin@r1# ", true, std::nullopt,
       "commit complete"},
      {"commit back at the prompt", "commit", "commit\r\nadmin@r1#", true, std::nullopt, "commit\r\nadmin@r1#"},
  };
  for (const auto& c : cases) {
    const SshCommandLog log = build_shell_command_log(c.command, c.raw);
    EXPECT_EQ(log.command, c.command) << c.name;
    EXPECT_EQ(log.raw_output, c.raw) << c.name;
    EXPECT_EQ(log.success, c.success) << c.name;
    EXPECT_EQ(log.error, c.error) << c.name;
    EXPECT_EQ(log.output, c.output) << c.name;
  }
}

TEST(ShellResult, AnOutputCutByTheBudgetFailsTheJobAndSaysSo) {
  const std::vector<std::string> lines = {"display version", "display logbuffer"};
  std::vector<SshCommandLog> logs = {build_shell_command_log(lines[0], "display version\r\nVRP 8.180\r\n<S>"),
                                     build_shell_command_log(lines[1], "display logbuffer\r\nlog 1\r\nlog 2")};
  const std::vector<std::string> raw = {logs[0].raw_output, logs[1].raw_output};
  const std::string marker = "[输出已截断：超过 4 MB 上限]";
  const Error cut_error = size_cut();

  auto whole = build_shell_result("10.0.0.1", lines, logs, raw, std::nullopt);
  EXPECT_TRUE(whole.success) << whole.error.value_or(Error{});
  EXPECT_FALSE(whole.truncated);
  EXPECT_EQ(whole.output, "VRP 8.180\nlog 1\nlog 2");

  auto cut = build_shell_result("10.0.0.1", lines, logs, raw, cut_error);
  EXPECT_FALSE(cut.success);
  EXPECT_EQ(cut.error, cut_error);
  EXPECT_TRUE(cut.truncated);
  EXPECT_EQ(cut.output, "VRP 8.180\nlog 1\nlog 2\n" + marker);
  EXPECT_EQ(cut.raw_output, whole.raw_output);
  ASSERT_EQ(cut.command_logs.size(), 2u);
  EXPECT_TRUE(cut.command_logs[0].success);
  EXPECT_FALSE(cut.command_logs[1].success);
  EXPECT_EQ(cut.command_logs[1].error, cut_error);
  EXPECT_FALSE(cut.command_logs[0].truncated);
  EXPECT_TRUE(cut.command_logs[1].truncated);
  const json sent = cut;
  EXPECT_EQ(sent["error"], (json{{"text", marker}, {"kind", "outputCutSize"}, {"params", {{"limit", "4"}}}}));
  EXPECT_EQ(sent["command_logs"][1]["error"], sent["error"]);
  EXPECT_EQ(sent["command_logs"][0]["error"], nullptr);
  EXPECT_EQ(sent["truncated"], true);
  EXPECT_EQ(sent["command_logs"][1]["truncated"], true);
  EXPECT_EQ(sent["command_logs"][0]["truncated"], false);

  // A read that stopped before the output's end (silence without a prompt, a closed channel) keeps the job's
  // verdict but marks its log and the result.
  std::vector<SshCommandLog> stopped = {logs[0], build_shell_command_log(lines[1], logs[1].raw_output, true)};
  auto unfinished = build_shell_result("10.0.0.1", lines, stopped, raw, std::nullopt);
  EXPECT_TRUE(unfinished.success) << unfinished.error.value_or(Error{});
  EXPECT_TRUE(unfinished.truncated);
  EXPECT_EQ(unfinished.output, whole.output);
  EXPECT_TRUE(unfinished.command_logs[1].truncated);
  EXPECT_TRUE(cut.command_logs[1].output.ends_with("log 2\n" + marker)) << cut.command_logs[1].output;

  // Cut before any command ran: the marker is the whole output.
  auto early = build_shell_result("10.0.0.1", lines, {}, {}, cut_error);
  EXPECT_FALSE(early.success);
  EXPECT_EQ(early.output, marker);
  EXPECT_EQ(early.error, cut_error);
}

// A job of one command takes its output from the command's log: it is what cleaning the job's raw text gives (or
// that text trimmed, where cleaning leaves nothing), and the error is the one found there or in the raw text.
TEST(ShellResult, AJobOfOneCommandAnswersWhatItsTextCleansTo) {
  struct Case {
    const char* command;
    const char* raw;
    const char* output;
    std::optional<Error> error;
  };
  const Case cases[] = {
      {"display version", "display version\r\nVRP 8.180\r\n<S>", "VRP 8.180", std::nullopt},
      {"display nonsense",
       "display nonsense\r\n          ^\r\nError: Unrecognized command found at '^' position.\r\n<S>",
       "^\nError: Unrecognized command found at '^' position.",
       device_answered("Error: Unrecognized command found at '^' position.")},
      // Cleaning leaves nothing: the trimmed raw text is the output, and the command printed nothing.
      {"display clock", "  display clock\r\n<S>  ", "display clock\r\n<S>", no_output()},
      {"undo shutdown", "undo shutdown\r\n[S-GE0/0/1]", "undo shutdown\r\n[S-GE0/0/1]", std::nullopt},
      {"display logbuffer", "display logbuffer\r\n\r\n  log 1\r\n\r\n\r\nlog 2  \r\n\r\n<S>", "log 1\n\n\nlog 2",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const std::vector<std::string> lines = {c.command};
    const auto result =
        build_shell_result("10.0.0.1", lines, {build_shell_command_log(c.command, c.raw)}, {c.raw}, std::nullopt);
    EXPECT_EQ(result.output, c.output);
    EXPECT_EQ(result.error, c.error);
    EXPECT_EQ(result.success, !c.error);
    EXPECT_EQ(result.raw_output, c.raw);
    ASSERT_EQ(result.command_logs.size(), 1u);
    EXPECT_EQ(result.command_logs[0].output, c.output);
  }
}

TEST(OutputBudget, TheJobTimeFollowsTheRequestUpToACeiling) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  const std::vector<std::pair<milliseconds, milliseconds>> cases = {
      {seconds(1), seconds(60)},                // a Telnet time-out of 0 or 1
      {seconds(10), seconds(600)},              // the Telnet default
      {seconds(60), std::chrono::minutes(30)},  // the SSH session's blocking time-out, at the ceiling
      {std::chrono::hours(24), std::chrono::minutes(30)},
      {milliseconds(0), milliseconds(60)},
  };
  for (const auto& [timeout, limit] : cases) EXPECT_EQ(device_job_time_limit(timeout), limit) << timeout.count();

  OutputBudget budget(seconds(60));
  EXPECT_EQ(budget.admit(kMaxDeviceOutputBytes - 10), kMaxDeviceOutputBytes - 10);
  EXPECT_FALSE(budget.spent());
  EXPECT_EQ(budget.admit(25), 10u);
  EXPECT_TRUE(budget.spent());
  EXPECT_EQ(budget.admit(1), 0u);
  EXPECT_EQ(budget.cut(), size_cut());
  EXPECT_EQ(budget.cut()->message, "[输出已截断：超过 4 MB 上限]");

  OutputBudget expired(milliseconds(0));
  EXPECT_TRUE(expired.spent());
  EXPECT_EQ(expired.cut(), make_error(error_kind("outputCutTime"), {{"seconds", "0"}}));
  EXPECT_EQ(expired.cut()->message, "[输出已截断：超过 0 秒执行时限]");
}

}  // namespace
}  // namespace kalvenor::device_cli
