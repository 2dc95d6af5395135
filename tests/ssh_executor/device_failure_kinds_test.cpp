// What a person meets when a device job fails, read as the page reads it: the whole kinded line (text, kind,
// parameters with each quoted cause's own kind) of every way the one-shot SSH job, the one-shot Telnet job and the
// file upload fail against the real OpenSSH server, our Telnet server and silent or closed loopback ports.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "peers/telnet/telnet_server.hpp"
#include "platform/error_kinds.hpp"
#include "platform/kinded_lines.hpp"
#include "support/kinded_lines.hpp"
#include "ssh_test_support.hpp"
#include "sshd_fixture.hpp"
#include "support/device_command_harness.hpp"
#include "support/loopback_peers.hpp"

namespace kalvenor::ssh_executor {
namespace {

namespace fs = std::filesystem;

json line(std::string text, std::string kind, const json& params = json::object()) {
  return test::kinded(std::move(text), std::move(kind), params);
}

// The failure the page shows for one call: the call's own failure, or the error its result carries.
json shown_failure(const Answer& answer) {
  if (!answer) return kinded_line(answer.error());
  EXPECT_EQ((*answer)["success"], false) << answer->dump();
  return (*answer)["error"];
}

class DeviceFailureKinds : public test::DeviceCommandTest {};

TEST_F(DeviceFailureKinds, EveryWayADeviceJobFailsArrivesWithItsWholeKind) {
  test::SshdOptions cisco;
  cisco.force_command = {KALVENOR_SCRIPTED_DEVICE, "--vendor", "cisco"};
  test::SshdServer sshd(cisco);
  KALVENOR_REQUIRE_SERVER(sshd);
  test::TelnetServerOptions telnet_options;
  telnet_options.program = {KALVENOR_SCRIPTED_DEVICE, "--vendor", "cisco"};
  test::TelnetServer telnet(telnet_options);
  const std::uint16_t closed = test::closed_loopback_port();
  test::Listener silent(16);  // accepts, never says a word
  sign_in_admin();

  const std::string user = sshd.account().username;
  const std::string password = sshd.account().password;
  const fs::path local = picked_dir() / "banner.txt";
  {
    std::ofstream out(local);
    out << "authorised access only\n";
  }
  const auto ssh = [&](std::uint16_t port, const std::string& secret, const std::string& command) {
    return call("execute_single_ssh", {{"config",
                                        {{"ip", "127.0.0.1"},
                                         {"port", port},
                                         {"username", user},
                                         {"password", secret},
                                         {"command", command},
                                         {"timeout", 1}}}});
  };
  const auto telnet_job = [&](std::uint16_t port, const std::string& secret, const std::string& command) {
    return call("execute_single_telnet", {{"config",
                                           {{"ip", "127.0.0.1"},
                                            {"port", port},
                                            {"username", "admin"},
                                            {"password", secret},
                                            {"command", command},
                                            {"timeout", 1}}}});
  };
  const auto upload = [&](std::uint16_t port, const std::string& secret, const std::string& remote) {
    return call("upload_file_via_ssh",
                {{"request",
                  {{"sshConfig",
                    {{"ip", "127.0.0.1"}, {"port", port}, {"username", user}, {"password", secret}, {"timeout", 1}}},
                   {"localPath", local.string()},
                   {"remotePath", remote},
                   {"transferMode", "scp"}}}});
  };
  const std::string at_closed = fmt::format("127.0.0.1:{}", closed);
  const json ssh_refused = line(fmt::format("Failed to connect to {}: Connection refused", at_closed), "refused",
                                {{"address", "127.0.0.1"}, {"port", std::to_string(closed)}});
  const json ssh_password =
      line("Password authentication failed for 127.0.0.1", "sshPasswordFailed", {{"address", "127.0.0.1"}});
  const json ssh_silent = line("Timed out after 1 s waiting for the SSH banner of 127.0.0.1", "sshBannerTimedOut",
                               {{"address", "127.0.0.1"}, {"wait", "1"}});
  const std::string rejected = "% Invalid input detected at '^' marker.";
  const std::string unwritable = "/proc/banner.txt";

  struct Case {
    std::string name;
    std::function<Answer()> run;
    json expected;
  };
  const std::vector<Case> cases = {
      {"ssh: wrong password", [&] { return ssh(sshd.port(), "not-the-password", "show version"); }, ssh_password},
      {"ssh: refused port", [&] { return ssh(closed, password, "show version"); }, ssh_refused},
      {"ssh: a peer that never speaks", [&] { return ssh(silent.port(), password, "show version"); }, ssh_silent},
      {"ssh: the device rejects the command", [&] { return ssh(sshd.port(), password, "show ip bgpx"); },
       line(rejected, "deviceAnswered", {{"message", rejected}})},
      {"telnet: wrong password", [&] { return telnet_job(telnet.port(), "not-the-password", "show version"); },
       line("Telnet 登录失败：设备拒绝了用户名或密码（请检查设备的登录凭据）", "telnetLoginRefused")},
      {"telnet: refused port", [&] { return telnet_job(closed, "secret", "show version"); },
       line(fmt::format("无法连接到 {}（连接被拒绝，请检查 Telnet 服务与端口）", at_closed), "telnetRefused",
            {{"address", "127.0.0.1"}, {"port", std::to_string(closed)}})},
      {"telnet: a peer that never speaks", [&] { return telnet_job(silent.port(), "secret", "show version"); },
       line("Telnet 登录超时：未等到设备提示符（请检查登录提示与登录凭据）", "telnetLoginTimedOut")},
      {"telnet: the device rejects the command", [&] { return telnet_job(telnet.port(), "secret", "show ip bgpx"); },
       line(rejected, "deviceAnswered", {{"message", rejected}})},
      {"upload: wrong password", [&] { return upload(sshd.port(), "not-the-password", "/tmp/banner.txt"); },
       ssh_password},
      {"upload: refused port", [&] { return upload(closed, password, "/tmp/banner.txt"); }, ssh_refused},
      {"upload: a peer that never speaks", [&] { return upload(silent.port(), password, "/tmp/banner.txt"); },
       ssh_silent},
      {"upload: the device refuses the target", [&] { return upload(sshd.port(), password, unwritable); },
       line("Failed to open remote SCP target: " + unwritable, "scpTargetFailed", {{"path", unwritable}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shown_failure(c.run()), c.expected);
  }
}

// A script that stands in for a device's SSH commands: it answers what `body` says and then stalls, keeping its
// channel open, as a hung device does.
test::SshdOptions stalling(const fs::path& dir, const std::string& name, const std::string& body) {
  const fs::path script = dir / name;
  {
    std::ofstream out(script);
    out << "#!/bin/sh\n" << body;
  }
  fs::permissions(script, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  test::SshdOptions options;
  options.force_command = {script.string()};
  return options;
}

// Runs `run` on a thread of its own and waits at most `limit` for it: a step that waits for ever fails the row
// instead of holding the suite. (A hung call is left behind; the suite fails anyway.)
std::optional<json> within(std::chrono::seconds limit, std::function<Answer()> run) {
  auto done = std::make_shared<std::promise<json>>();
  auto shown = done->get_future();
  std::thread([done, run = std::move(run)] { done->set_value(shown_failure(run())); }).detach();
  if (shown.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return shown.get();
}

// A device that stops answering, at each step where it owes an answer, is said as a time-out of its protocol with
// its address, the bound and the step, and no step waits past its bound: the first prompt that never comes, an
// answer that stops in the middle, an SCP copy whose device stops taking data (and whose SFTP server then answers
// no size question), an SFTP server that stops answering but keeps its channel open. (A device that hangs up in
// the middle of an answer is said as a close: CiscoHangUp and the Telnet hang-up table.) The rows run side by side: the
// shell's silence bounds are the product's own (36 s for the first prompt, 48 s for an answer over SSH, 20 s over
// Telnet).
TEST_F(DeviceFailureKinds, ADeviceThatFallsSilentIsSaidAsATimeOutAndNoStepWaitsForEver) {
  test::TempDir scripts;
  test::SshdServer never_prompts(stalling(scripts.path(), "never-prompts", "exec sleep 600\n"));
  test::SshdOptions stalls_options;
  stalls_options.force_command = {KALVENOR_SCRIPTED_DEVICE, "--vendor", "cisco", "--stall-at", "show version"};
  test::SshdServer stalls(stalls_options);
  // The SCP sink takes the file's line and then no more data; its SFTP server never answers.
  test::SshdServer scp_stalls(stalling(scripts.path(), "scp-stalls",
                                       "case \"$SSH_ORIGINAL_COMMAND\" in\n"
                                       "  scp*) printf '\\000'; head -n 1 >/dev/null; printf '\\000' ;;\n"
                                       "esac\n"
                                       "exec sleep 600\n"));
  // The SFTP server answers the requests in the first 300 000 bytes and then nothing, its channel open.
  test::SshdServer sftp_stalls(
      stalling(scripts.path(), "sftp-stalls", "{ head -c 300000; exec sleep 600; } | /usr/lib/openssh/sftp-server\n"));
  for (const auto* server : {&never_prompts, &stalls, &scp_stalls, &sftp_stalls}) {
    KALVENOR_REQUIRE_SERVER(*server);
  }
  test::TelnetServerOptions telnet_options;
  telnet_options.program = {KALVENOR_SCRIPTED_DEVICE, "--vendor", "cisco", "--stall-at", "show version"};
  test::TelnetServer telnet_stalls(telnet_options);
  sign_in_admin();

  const std::string user = never_prompts.account().username;
  const std::string password = never_prompts.account().password;
  const fs::path image = picked_dir() / "image.bin";
  {
    std::ofstream out(image, std::ios::binary);
    out << std::string(8 * 1024 * 1024, 'i');
  }
  const auto ssh = [&](std::uint16_t port, const std::string& command) {
    return call("execute_single_ssh", {{"config",
                                        {{"ip", "127.0.0.1"},
                                         {"port", port},
                                         {"username", user},
                                         {"password", password},
                                         {"command", command},
                                         {"timeout", 2}}}});
  };
  const auto telnet_job = [&](std::uint16_t port, const std::string& command) {
    return call("execute_single_telnet", {{"config",
                                           {{"ip", "127.0.0.1"},
                                            {"port", port},
                                            {"username", "admin"},
                                            {"password", "secret"},
                                            {"command", command},
                                            {"timeout", 2}}}});
  };
  const auto upload = [&](std::uint16_t port, const std::string& mode) {
    return call("upload_file_via_ssh",
                {{"request",
                  {{"sshConfig",
                    {{"ip", "127.0.0.1"}, {"port", port}, {"username", user}, {"password", password}, {"timeout", 1}}},
                   {"localPath", image.string()},
                   {"remotePath", "/tmp/image.bin"},
                   {"transferMode", mode}}}});
  };
  const auto silent = [](const ErrorKind& kind, const std::string& wait, const std::string& step) {
    return kinded_line(make_error(kind, {{"address", "127.0.0.1"}, {"wait", wait}, {"step", step}}));
  };
  const json upload_stalled = silent(error_kind("sshTimedOut"), "1", "上传");
  const std::string total = std::to_string(8 * 1024 * 1024);

  struct Case {
    std::string name;
    std::function<Answer()> run;
    std::function<void(const json& shown)> check;
  };
  const auto is = [](const json& expected) { return [expected](const json& shown) { EXPECT_EQ(shown, expected); }; };
  const std::vector<Case> cases = {
      {"ssh: the first prompt never comes", [&] { return ssh(never_prompts.port(), "show version"); },
       is(silent(error_kind("sshTimedOut"), "36", "读取 shell 输出"))},
      {"ssh: the answer stops in the middle", [&] { return ssh(stalls.port(), "show version"); },
       is(silent(error_kind("sshTimedOut"), "48", "读取命令输出"))},
      {"telnet: the answer stops in the middle", [&] { return telnet_job(telnet_stalls.port(), "show version"); },
       is(silent(error_kind("telnetTimedOut"), "20", "读取命令输出"))},
      {"scp: the device stops taking data and its SFTP server answers nothing",
       [&] { return upload(scp_stalls.port(), "scp"); },
       is(kinded_line(error_with_cause(
           error_kind("uploadScpUnconfirmed"), {{"path", "/tmp/image.bin"}, {"total", total}}, "cause",
           make_error(error_kind("sshTimedOut"), {{"address", "127.0.0.1"}, {"wait", "1"}, {"step", "上传"}}))))},
      {"sftp: the server stops answering with its channel open", [&] { return upload(sftp_stalls.port(), "sftp"); },
       [&](const json& shown) {
         // Where the server stopped (its answers to the opening requests, or a write) depends on how the requests
         // fall into its first 300 000 bytes: said as the time-out itself before the copy began, else as the cause
         // of the interrupted copy.
         if (shown.value("kind", "") != "uploadInterrupted") {
           EXPECT_EQ(shown, upload_stalled);
           return;
         }
         EXPECT_EQ(shown["causes"]["cause"], upload_stalled);
         EXPECT_EQ(shown["params"]["total"], total);
         const auto acknowledged = std::stoull(shown["params"]["acknowledged"].get<std::string>());
         EXPECT_GT(acknowledged, 0u);
         EXPECT_LT(acknowledged, 300000u);
       }},
  };
  std::vector<std::pair<const Case*, std::future<std::optional<json>>>> running;
  for (const auto& c : cases) {
    running.emplace_back(&c, std::async(std::launch::async, [&c] { return within(std::chrono::seconds(120), c.run); }));
  }
  for (auto& [c, shown] : running) {
    SCOPED_TRACE(c->name);
    const auto failure = shown.get();
    ASSERT_TRUE(failure) << "still waiting after 120 s";
    c->check(*failure);
  }
}

// A device whose host key changed since its key was recorded is refused by the job and the upload alike, each
// saying the changed key by its kind (the new key, the file that holds the old one) before any secret is sent.
TEST_F(DeviceFailureKinds, AChangedHostKeyIsRefusedByEveryWayIn) {
  std::uint16_t port = 0;
  std::string user, password;
  {
    test::SshdServer first;
    KALVENOR_REQUIRE_SERVER(first);
    port = first.port();
    user = first.account().username;
    password = first.account().password;
    sign_in_admin();
    const auto job = call("execute_single_ssh", {{"config",
                                                  {{"ip", "127.0.0.1"},
                                                   {"port", port},
                                                   {"username", user},
                                                   {"password", password},
                                                   {"command", "echo recorded"},
                                                   {"timeout", 5}}}});
    ASSERT_TRUE(job && (*job)["success"] == true) << (job ? job->dump() : job.error().message);
  }
  test::SshdOptions second_options;
  second_options.port = port;
  test::SshdServer second(second_options);  // new host keys on the same address
  KALVENOR_REQUIRE_SERVER(second);
  const json login = {{"ip", "127.0.0.1"}, {"port", port}, {"username", user}, {"password", password}, {"timeout", 5}};
  const fs::path local = picked_dir() / "notes.txt";
  {
    std::ofstream out(local);
    out << "notes\n";
  }
  struct Case {
    std::string name;
    std::function<Answer()> run;
  };
  const std::vector<Case> cases = {
      {"job",
       [&] {
         json config = login;
         config["command"] = "echo x";
         return call("execute_single_ssh", {{"config", config}});
       }},
      {"upload",
       [&] {
         return call("upload_file_via_ssh", {{"request",
                                              {{"sshConfig", login},
                                               {"localPath", local.string()},
                                               {"remotePath", "/tmp/notes.txt"},
                                               {"transferMode", "sftp"}}}});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json shown = shown_failure(c.run());
    EXPECT_EQ(shown.value("kind", ""), "hostKeyChanged") << shown.dump();
    EXPECT_EQ(shown["params"]["address"], "127.0.0.1");
    EXPECT_EQ(shown["params"]["port"], std::to_string(port));
  }
}

}  // namespace
}  // namespace kalvenor::ssh_executor
