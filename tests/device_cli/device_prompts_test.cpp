#include "device_cli/device_prompts.hpp"
#include "device_cli/command_result.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kalvenor::device_cli {
namespace {

TEST(PromptLines, VendorPromptsAreRecognisedAndOutputLinesAreNot) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"<Core-SW1>", true},
      {"[Core-SW1-GigabitEthernet0/0/1]", true},
      {"Router#", true},
      {"switch>", true},
      {"Router(config-if)#", true},
      {"admin@router>", true},
      {"admin@router#", true},
      {"{master:0}", true},
      {"{master:0}[edit]", true},
      {"root@server:~#", true},
      {"user@host:~$", false},
      {"% Error: bad input #", false},
      {"admin@router error >", false},
      {"Interface up >", false},
      {"{master 0}", false},
      {"", false},
      {"<" + std::string(119, 'a') + ">", false},
      {"<" + std::string(118, 'a') + ">", true},
  };
  for (const auto& [line, prompt] : cases) EXPECT_EQ(looks_like_prompt_line(line), prompt) << line;
}

TEST(PagingPrompts, OnlyTheListedFormsCount) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {" --More-- ", true},
      {"--more--", false},
      {"  ---- More ----", true},
      {"----more----", true},
      {"---- MORE ----", true},
      {"---(more 45%)---", true},
      {"lines 1-20 Press any key to continue (Q to quit)", true},
      {"Press any key to continue", false},
      {"Press Q to quit", true},
      {"按任意键继续", true},
      {"more information follows", false},
  };
  for (const auto& [text, paging] : cases) EXPECT_EQ(contains_paging_prompt(text), paging) << text;
  // Anywhere in a long text, across every point where it is looked at in parts.
  for (std::size_t at = 900; at < 2100; at += 7) {
    std::string text(3000, 'x');
    text.replace(at, 15, "PRESS Q TO QUIT");
    EXPECT_TRUE(contains_paging_prompt(text)) << at;
    text.replace(at, 15, "PRESS Q TO QUI ");
    EXPECT_FALSE(contains_paging_prompt(text)) << at;
  }
}

TEST(ConfigurationDisplays, AVrpDisplayEndsAtReturnOrItsEchoFollowedByAUserViewPrompt) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"display current-configuration\r\n#\r\nsysname S\r\n#\r\nreturn\r\n<S>", true},
      {"#\r\nsysname S\r\n RETURN \r\n", true},
      {"#\r\nsysname S\r\n#\r\n", false},
      {"dis cu\r\nsysname S\r\n<S>", true},
      {"<S> display current\r\nsysname S\r\n<S>", true},
      {"[~S] DIS CURRENT-CONFIGURATION\r\nsysname S\r\n<S>", true},
      {"> display cu\r\nsysname S\r\n<S>", true},
      {"<S>display cu\r\nsysname S\r\n<S>", false},
      {"display cu\r\nsysname S\r\n[S]", false},
      {"sysname S\r\n<S>\r\ndisplay cu", false},
      {"display version\r\nVRP\r\n<S>", false},
  };
  for (const auto& [output, complete] : cases) {
    EXPECT_EQ(has_vrp_configuration_completion_marker(output), complete) << output;
  }
}

TEST(ConfigurationDisplays, AreClassifiedByTheirFirstTwoWords) {
  using D = std::optional<ConfigurationDisplay>;
  const std::vector<std::pair<std::string, D>> cases = {
      {"display current-configuration interface", ConfigurationDisplay::Vrp},
      {"DIS cu", ConfigurationDisplay::Vrp},
      {"display current-configurationxyz", ConfigurationDisplay::Vrp},
      {"display cur", std::nullopt},
      {"show running-config | include vlan", ConfigurationDisplay::RunningConfig},
      {"show run", std::nullopt},
      {"show configuration | display set", ConfigurationDisplay::Configuration},
      {"admin display-config", ConfigurationDisplay::AdminDisplayConfig},
      {"ADMIN display-config | match system", ConfigurationDisplay::AdminDisplayConfig},
      {"admin save", std::nullopt},
      {"display", std::nullopt},
  };
  for (const auto& [command, kind] : cases) EXPECT_EQ(classify_configuration_command(command), kind) << command;
}

TEST(CompletionMarkers, DecideWhenADisplayIsComplete) {
  struct Case {
    const char* name;
    std::string command;
    std::string output;
    bool complete;
  };
  const std::vector<Case> cases = {
      {"vrp return line without prompt", "display current-configuration", "#\r\nsysname X\r\n\x1b[1mreturn\x1b[0m\r\n",
       true},
      {"vrp stopped before return", "display current-configuration", "#\r\nsysname X\r\n<Core-SW1>", false},
      {"vrp echo glued to the prompt", "display cu", "<Core-SW1>display cu\r\nsysname X\r\n<Core-SW1>", false},
      {"vrp echo on its own line", "display cu", "display cu\r\nsysname X\r\n<Core-SW1>", true},
      {"running-config end line", "show running-config", "hostname R1\r\nend\r\n", true},
      {"running-config endpoint is no end", "show running-config", "hostname R1\r\nendpoint x\r\n", false},
      {"running-config back at the prompt", "show running-config", "R1# show running-config\r\nx\r\nR1#", true},
      {"configuration back at the prompt", "show configuration",
       "admin@r1> show configuration\r\nsystem {}\r\n\r\nadmin@r1>", true},
      {"configuration without prompt", "show configuration", "admin@r1> show configuration\r\nsystem {}", false},
      {"sr os file closed by its finished line", "admin display-config",
       "# TiMOS-B-20.10.R1 both/x86_64 Nokia 7750 SR\r\n# Generated FRI OCT 02 14:23:10 2020 UTC\r\n\r\n"
       "exit all\r\nconfigure\r\n    system\r\n        name \"PE-1\"\r\n    exit\r\nexit all\r\n\r\n"
       "# Finished FRI OCT 02 14:23:10 2020 UTC\r\n",
       true},
      {"sr os file cut inside the configuration", "admin display-config",
       "# TiMOS-B-20.10.R1 both/x86_64 Nokia 7750 SR\r\n# Generated FRI OCT 02 14:23:10 2020 UTC\r\n\r\n"
       "exit all\r\nconfigure\r\n    system\r\n        name \"PE-1\"\r\n",
       false},
      {"sr os echo back at the prompt", "admin display-config",
       "A:PE-1# admin display-config\r\nexit all\r\nconfigure\r\nexit all\r\nA:PE-1# ", true},
      {"not a display", "show version", "x\r\nend\r\n", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(has_configuration_completion_marker(c.command, c.output), c.complete) << c.name;
  }
}

TEST(StopTest, NeedsAPromptAndForVrpDisplaysTheEndMarker) {
  EXPECT_TRUE(should_stop_command_output("Huawei VRP\r\n<HUAWEI>", false));
  EXPECT_FALSE(should_stop_command_output("line one\r\nline two\r\n", false));
  EXPECT_FALSE(should_stop_command_output("", false));
  EXPECT_FALSE(should_stop_command_output("#\r\nsysname X\r\n[HUAWEI-Vlanif1]\r\n", true));
  EXPECT_TRUE(should_stop_command_output("#\r\nreturn\r\n<HUAWEI>", true));
}

TEST(CommitTests, CommitLinesAndVerdicts) {
  EXPECT_TRUE(is_commit_command("  COMMIT check"));
  EXPECT_TRUE(is_commit_command("commit and-quit"));
  EXPECT_FALSE(is_commit_command("show commit"));

  using K = CommitOutcome::Kind;
  struct Case {
    const char* name;
    std::string output;
    K kind;
    std::optional<Error> failure;
  };
  const std::vector<Case> cases = {
      {"confirmed", "commit\r\ncommit complete\r\nadmin@r1#", K::Confirmed, std::nullopt},
      {"check-out failed", "commit\r\nError: configuration check-out failed\r\n", K::Failed,
       device_answered("Error: configuration check-out failed")},
      // The echo of "commit" comes first; the line that says the failure is the answer.
      {"failed without an error line", "commit\r\nCommit failed: locked\r\n", K::Failed,
       device_answered("Commit failed: locked")},
      {"cli error alone", "commit\r\nsyntax error.\r\n", K::Failed, device_answered("syntax error.")},
      {"back at the prompt", "commit\r\nadmin@r1#", K::ReturnedToPrompt, std::nullopt},
      {"echo only", "admin@r1# commit\r\n", K::Pending, std::nullopt},
      {"silent two-stage commit", "[~HUAWEI]commit\r\n[*HUAWEI]", K::ReturnedToPrompt, std::nullopt},
      {"glued echo without a prompt yet", "[~HUAWEI]commit\r\n", K::Pending, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto outcome = classify_commit_output(c.output);
    EXPECT_EQ(outcome.kind, c.kind) << c.name;
    EXPECT_EQ(outcome.failure, c.failure) << c.name;
  }
}

TEST(SilentAcceptance, TheEchoGluedToAPromptThenAPromptMeansAccepted) {
  EXPECT_TRUE(command_accepted_silently("interface GigabitEthernet0/0/1",
                                        "[HUAWEI]interface GigabitEthernet0/0/1\r\n[HUAWEI-GigabitEthernet0/0/1]"));
  EXPECT_TRUE(command_accepted_silently("description uplink", "R1(config-if)#description uplink\r\nR1(config-if)#"));
  EXPECT_FALSE(command_accepted_silently("interface X", "[HUAWEI]interface X\r\n"));
  EXPECT_FALSE(command_accepted_silently("undo shutdown", "[H-Gi0/0/1]undo shutdown\r\nInfo: done\r\n[H-Gi0/0/1]"));
  EXPECT_TRUE(command_returned_to_prompt("exit", "admin@router# exit\r\nadmin@router>"));
  EXPECT_FALSE(command_returned_to_prompt("exit", "[Core-SW1]exit\r\n<Core-SW1>"));
}

}  // namespace
}  // namespace kalvenor::device_cli
