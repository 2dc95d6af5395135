// Starts the device peers the browser tests talk to, on loopback with random ports: Debian's OpenSSH server
// in front of the scripted Cisco CLI (with an enable secret), two more in front of the Huawei and Linux
// CLIs and one with the account's own shell (uploads), our Telnet server in front of the scripted Huawei CLI, and a
// real snmpd. Prints one JSON line with the ports and logins, then keeps the peers until its standard input closes or
// it is told to stop, and stops them before it exits.
//
// With `--config-dir DIR` the Cisco and Huawei CLIs behind OpenSSH answer their configuration display
// commands with DIR/cisco.cfg and DIR/huawei.cfg (their built-in text while a file is missing).
//
// With `--scenario-dir DIR` each DIR/<name>.scenario starts one more OpenSSH server whose CLI plays that switch
// of a scripted network (the file's first line names the vendor: "vendor huawei"); the ready line lists them
// under "switches" by name.
//
// With `--line-log-dir DIR` the Huawei CLI behind OpenSSH and every scripted switch append each command line they
// receive to DIR/sshHuawei.lines and DIR/<name>.lines; the ready line gives each file as "lineLog".
#include <pthread.h>
#include <pwd.h>
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "peers/snmpd/snmpd_peer.hpp"
#include "peers/telnet/telnet_server.hpp"
#include "sshd_fixture.hpp"

namespace {

constexpr const char* kEnableSecret = "kal-enable-1";

std::string config_dir;
std::string line_log_dir;
// Where the switches' scenarios were copied; removed when the launcher ends.
std::string scenario_copies;
struct RemoveScenarioCopies {
  ~RemoveScenarioCopies() {
    std::error_code ec;
    if (!scenario_copies.empty()) std::filesystem::remove_all(scenario_copies, ec);
  }
} remove_scenario_copies;

// The line log of the CLI called `name`, when asked for; empty otherwise.
std::string line_log_of(const std::string& name) {
  return line_log_dir.empty() ? std::string() : line_log_dir + "/" + name + ".lines";
}

void add_line_log(kalvenor::test::SshdOptions& options, const std::string& name) {
  if (line_log_dir.empty()) return;
  options.force_command.push_back("--line-log");
  options.force_command.push_back(line_log_of(name));
}

// The CLI runs as the peers' login account: its log is made beforehand, empty, and given to that account.
bool prepare_line_log(const std::string& name, const kalvenor::test::TestAccount& account) {
  if (line_log_dir.empty()) return true;
  const std::string path = line_log_of(name);
  std::ofstream(path, std::ios::trunc).close();
  const passwd* pw = ::getpwnam(account.username.c_str());
  return pw && ::chown(path.c_str(), pw->pw_uid, pw->pw_gid) == 0 && ::chmod(path.c_str(), 0600) == 0;
}

void add_line_log_field(nlohmann::json& login, const std::string& name) {
  if (!line_log_dir.empty()) login["lineLog"] = line_log_of(name);
}

void add_config_file(kalvenor::test::SshdOptions& options, const char* name) {
  if (config_dir.empty()) return;
  options.force_command.push_back("--config-file");
  options.force_command.push_back(config_dir + "/" + name);
}

kalvenor::test::SshdOptions cisco_cli() {
  kalvenor::test::SshdOptions options;
  options.force_command = {KALVENOR_SCRIPTED_DEVICE, "--vendor", "cisco", "--enable-secret", kEnableSecret};
  add_config_file(options, "cisco.cfg");
  return options;
}

kalvenor::test::SshdOptions vendor_cli(const char* vendor) {
  kalvenor::test::SshdOptions options;
  options.force_command = {KALVENOR_SCRIPTED_DEVICE, "--vendor", vendor};
  if (std::string(vendor) == "huawei") {
    add_config_file(options, "huawei.cfg");
    add_line_log(options, "sshHuawei");
  }
  return options;
}

// One scripted switch per DIR/<name>.scenario, by name; empty when a server did not start.
std::map<std::string, std::unique_ptr<kalvenor::test::SshdServer>> start_switches(const std::string& dir) {
  std::map<std::string, std::unique_ptr<kalvenor::test::SshdServer>> switches;
  if (dir.empty()) return switches;
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() == ".scenario") files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  // The switches run as the peers' login account, which may not reach into the tree the scenarios lie in (a
  // private checkout): each plays a readable copy.
  std::string copies = (std::filesystem::temp_directory_path() / "kalvenor-scenarios-XXXXXX").string();
  if (!::mkdtemp(copies.data()) || ::chmod(copies.c_str(), 0755) != 0) {
    std::cerr << "cannot make a folder for the scenarios\n";
    return {};
  }
  scenario_copies = copies;
  for (auto& file : files) {
    const auto copy = std::filesystem::path(copies) / file.filename();
    std::error_code ec;
    std::filesystem::copy_file(file, copy, ec);
    if (ec || ::chmod(copy.c_str(), 0644) != 0) {
      std::cerr << "cannot copy the scenario " << file << ": " << ec.message() << "\n";
      return {};
    }
    file = copy;
  }
  for (const auto& file : files) {
    std::ifstream in(file);
    std::string first_line;
    std::getline(in, first_line);
    const std::string vendor = first_line.starts_with("vendor ") ? first_line.substr(7) : "huawei";
    kalvenor::test::SshdOptions options;
    options.force_command = {KALVENOR_SCRIPTED_DEVICE, "--vendor", vendor, "--scenario", file.string()};
    add_line_log(options, file.stem().string());
    auto server = std::make_unique<kalvenor::test::SshdServer>(options);
    if (server->running() && !prepare_line_log(file.stem().string(), server->account())) {
      std::cerr << "cannot prepare the line log of the switch " << file.stem().string() << "\n";
      return {};
    }
    if (!server->running()) {
      std::cerr << "the switch " << file.stem().string() << " did not start: " << server->failure() << "\n";
      return {};
    }
    switches.emplace(file.stem().string(), std::move(server));
  }
  return switches;
}

}  // namespace

int main(int argc, char** argv) {
  std::string scenario_dir;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--config-dir") config_dir = argv[i + 1];
    if (std::string(argv[i]) == "--scenario-dir") scenario_dir = argv[i + 1];
    if (std::string(argv[i]) == "--line-log-dir") line_log_dir = argv[i + 1];
  }
  // The stop signals are taken by sigwait below, so the peers' destructors always run.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  // snmpd first: its start aborts the launcher when it fails, and nothing else may be running by then, since a
  // peer left behind would keep the test runner's output open.
  auto snmpd = kalvenor::test::SnmpdPeer::start();
  kalvenor::test::TelnetServerOptions telnet_options;
  telnet_options.program = {KALVENOR_SCRIPTED_DEVICE, "--vendor", "huawei"};
  std::unique_ptr<kalvenor::test::TelnetServer> telnet_server;
  try {
    telnet_server = std::make_unique<kalvenor::test::TelnetServer>(telnet_options);
  } catch (const std::exception& e) {
    std::cerr << "the Telnet peer did not start: " << e.what() << "\n";
    return 2;
  }
  auto& telnet = *telnet_server;
  kalvenor::test::SshdServer ssh(cisco_cli());
  if (!ssh.running()) {
    std::cerr << "the SSH peer did not start: " << ssh.failure() << "\n";
    return 2;
  }
  // The collection suites and the benchmark read a Huawei-family switch and a Linux server over SSH too.
  kalvenor::test::SshdServer ssh_huawei(vendor_cli("huawei"));
  kalvenor::test::SshdServer ssh_linux(vendor_cli("linux"));
  // The account's own shell, for file uploads by SCP and SFTP.
  kalvenor::test::SshdServer ssh_plain;
  for (const auto* server : {&ssh_huawei, &ssh_linux, &ssh_plain}) {
    if (!server->running()) {
      std::cerr << "the SSH peer did not start: " << server->failure() << "\n";
      return 2;
    }
  }
  if (!prepare_line_log("sshHuawei", ssh_huawei.account())) {
    std::cerr << "cannot prepare the line log of the Huawei CLI\n";
    return 2;
  }

  const auto switches = start_switches(scenario_dir);
  if (!scenario_dir.empty() && switches.empty()) return 2;
  nlohmann::json switch_logins = nlohmann::json::object();
  for (const auto& [name, server] : switches) {
    switch_logins[name] = {
        {"port", server->port()}, {"username", server->account().username}, {"password", server->account().password}};
    add_line_log_field(switch_logins[name], name);
  }
  nlohmann::json huawei_login = {{"port", ssh_huawei.port()},
                                 {"username", ssh_huawei.account().username},
                                 {"password", ssh_huawei.account().password}};
  add_line_log_field(huawei_login, "sshHuawei");

  const nlohmann::json ready = {
      {"ssh",
       {{"port", ssh.port()},
        {"username", ssh.account().username},
        {"password", ssh.account().password},
        {"enableSecret", kEnableSecret}}},
      {"sshHuawei", huawei_login},
      {"sshLinux",
       {{"port", ssh_linux.port()},
        {"username", ssh_linux.account().username},
        {"password", ssh_linux.account().password},
        {"privateKey", ssh_linux.client_ed25519_key()}}},
      {"sshPlain",
       {{"port", ssh_plain.port()},
        {"username", ssh_plain.account().username},
        {"password", ssh_plain.account().password},
        {"privateKey", ssh_plain.client_ed25519_key()}}},
      {"telnet",
       {{"port", telnet.port()}, {"username", telnet_options.username}, {"password", telnet_options.password}}},
      {"snmp", {{"port", snmpd->port()}, {"community", kalvenor::test::SnmpdPeer::kCommunity}}},
      {"switches", switch_logins},
  };
  std::cout << ready.dump() << std::endl;

  // End of standard input (the test runner went away) stops the peers like a signal.
  std::thread([] {
    char buffer[256];
    while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
    }
    ::kill(::getpid(), SIGTERM);
  }).detach();
  int signal_number = 0;
  sigwait(&stop, &signal_number);
  return 0;
}
