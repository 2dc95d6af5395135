// A command whose output is close to the 4 MiB a job may read (a large configuration display), on the loopback
// OpenSSH server running the scripted Huawei CLI, until its answer is the text the window receives (the result with
// its command log, as JSON): execute_ssh_command with an exec request, beside OpenSSH's own client running the same
// lines in BatchMode on the same server, its output written to /dev/null (goal: ours <= 1.0x); and, for the record,
// the same job in shell mode (a terminal, the prompt learned, paging off typed, the output cleaned), whose extra
// is the device's terminal. Rounds alternate; min / median / max and the load before and after. Run by hand:
//   build/bench/bench_command_output [rounds]
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_timing.hpp"
#include "platform/json.hpp"
#include "platform/json_text.hpp"
#include "platform/paths.hpp"
#include "ssh_executor/ssh_executor.hpp"
#include "sshd_fixture.hpp"

namespace {

// What the device writes for the display, "\r\n" line ends included: 16 KiB under the job's 4 MiB cap, so the
// banner, the echo and the prompts still fit.
constexpr std::size_t kDisplayBytes = (std::size_t{4} << 20) - (std::size_t{16} << 10);

// A Huawei configuration of trunk ports up to `kDisplayBytes` as the device writes it; the file holds "\n" ends.
std::string configuration() {
  std::string text = "!Software Version V200R019C10SPC500\n#\nsysname HUAWEI\n#\n";
  std::size_t written = text.size() + 4;  // each line end becomes "\r\n"
  for (int port = 1;; ++port) {
    const std::string block = "interface GigabitEthernet0/0/" + std::to_string(port) +
                              "\n description link to access " + std::to_string(port) +
                              "\n port link-type trunk\n port trunk allow-pass vlan 10 20\n#\n";
    if (written + block.size() + 5 + 16 > kDisplayBytes) break;
    text += block;
    written += block.size() + 5;
  }
  return text + "return\n";
}

struct Figures {
  double min, median, max;
};

Figures figures(std::vector<double> values) {
  std::ranges::sort(values);
  return {values.front(), values[values.size() / 2], values.back()};
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  // The device runs as the login account: the configuration lies where that account can read it.
  char dir_template[] = "/tmp/kalvenor-command-output-XXXXXX";
  if (!::mkdtemp(dir_template)) return kalvenor::bench::fail_with("bench_command_output", "no temporary directory");
  const std::filesystem::path dir = dir_template;
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all | std::filesystem::perms::group_exec |
                                        std::filesystem::perms::others_exec);
  const auto config_file = dir / "configuration.txt";
  std::ofstream(config_file) << configuration();
  std::filesystem::permissions(config_file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                                std::filesystem::perms::group_read |
                                                std::filesystem::perms::others_read);
  kalvenor::test::SshdServer server(kalvenor::test::SshdOptions{
      .force_command = {KALVENOR_SCRIPTED_DEVICE, "--vendor", "huawei", "--config-file", config_file.string()}});
  if (!server.running()) return kalvenor::bench::fail_with("bench_command_output", server.failure());
  const auto data_dir = dir / "data";
  std::filesystem::create_directories(data_dir);
  kalvenor::paths::set_data_dir_override(data_dir);

  const std::string command = "display current-configuration";
  const std::string paging_off = "screen-length 0 temporary";
  kalvenor::ssh_executor::SshConfig config;
  config.ip = "127.0.0.1";
  config.port = server.port();
  config.username = server.account().username;
  config.private_key = server.client_ed25519_key();
  std::size_t output_bytes = 0, answer_bytes = 0;
  // The job and its answer as the window receives it: the result as JSON text.
  auto ours = [&](kalvenor::ssh_executor::SshExecutionMode mode) {
    config.execution_mode = mode;
    config.command = mode == kalvenor::ssh_executor::SshExecutionMode::Shell ? command : paging_off + "\n" + command;
    auto result = kalvenor::ssh_executor::execute_ssh_command(config);
    if (!result || !result->success || result->truncated) return false;
    output_bytes = result->output.size();
    // As the command table answers: the finished result is handed over, not copied.
    answer_bytes = kalvenor::json_text(kalvenor::json(std::move(*result))).size();
    return true;
  };
  const auto exec = kalvenor::ssh_executor::SshExecutionMode::Exec;
  const auto shell = kalvenor::ssh_executor::SshExecutionMode::Shell;

  const auto key_file = dir / "client_key";
  std::ofstream(key_file) << server.client_ed25519_key();
  std::filesystem::permissions(key_file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // The same lines the job types, as one exec request.
  const std::vector<std::string> ssh_argv = {"ssh",
                                             "-q",
                                             "-i",
                                             key_file.string(),
                                             "-p",
                                             std::to_string(server.port()),
                                             "-o",
                                             "BatchMode=yes",
                                             "-o",
                                             "StrictHostKeyChecking=no",
                                             "-o",
                                             "UserKnownHostsFile=/dev/null",
                                             "-o",
                                             "IdentitiesOnly=yes",
                                             server.account().username + "@127.0.0.1",
                                             paging_off + "\n" + command};
  auto plain = [&] { return kalvenor::bench::run_quietly(ssh_argv) == 0; };

  // Warm-up: records the host key, loads libraries, reads the file into the page cache.
  if (!ours(exec) || !ours(shell) || !plain())
    return kalvenor::bench::fail_with("bench_command_output", "warm-up failed");
  const std::string load_before = kalvenor::bench::load_average();
  std::vector<double> exec_ms, shell_ms, plain_ms;
  bool ok = true;
  for (int i = 0; i < rounds && ok; ++i) {
    exec_ms.push_back(kalvenor::bench::seconds([&] { ok = ours(exec); }) * 1000);
    if (ok) plain_ms.push_back(kalvenor::bench::seconds([&] { ok = plain(); }) * 1000);
    if (ok) shell_ms.push_back(kalvenor::bench::seconds([&] { ok = ours(shell); }) * 1000);
  }
  kalvenor::paths::set_data_dir_override(std::nullopt);
  std::filesystem::remove_all(dir);
  if (!ok) return kalvenor::bench::fail_with("bench_command_output", "the job or the plain client failed");

  const auto e = figures(exec_ms), sh = figures(shell_ms), p = figures(plain_ms);
  std::printf(
      "a %.2f MiB configuration display (output %.2f MiB, answer %.2f MB), %d alternating rounds; load %s "
      "before, %s after\n",
      kDisplayBytes / 1048576.0, output_bytes / 1048576.0, answer_bytes / 1e6, rounds, load_before.c_str(),
      kalvenor::bench::load_average().c_str());
  std::printf("  execute_ssh_command, exec, + answer  : min %7.1f  median %7.1f  max %7.1f ms\n", e.min, e.median,
              e.max);
  std::printf("  ssh -o BatchMode=yes                 : min %7.1f  median %7.1f  max %7.1f ms\n", p.min, p.median,
              p.max);
  std::printf("  ratio of medians ours / ssh          : %.2f (goal <= 1.00)\n", e.median / p.median);
  std::printf(
      "  execute_ssh_command, shell, + answer : min %7.1f  median %7.1f  max %7.1f ms (%.2fx the plain client)\n",
      sh.min, sh.median, sh.max, sh.median / p.median);
  return 0;
}
