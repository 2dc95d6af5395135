// What a person meets when a device job fails, read as the page reads it: the whole kinded line (text, kind,
// parameters with each quoted cause's own kind) of every way the one-shot SSH job, the one-shot Telnet job and the
// file upload fail against the real OpenSSH server, our Telnet server and silent or closed loopback ports.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "peers/telnet/telnet_server.hpp"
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

}  // namespace
}  // namespace kalvenor::ssh_executor
