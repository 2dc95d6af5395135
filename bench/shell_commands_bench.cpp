// Shell-mode device commands on the loopback OpenSSH server running the scripted Huawei CLI: execute_ssh_command
// (key login, interactive shell, paging off, then the commands) beside a plain `ssh -tt` client that types the
// same lines and stops at the device's prompt after each (rounds alternate, medians):
// - a job of one command; reference: at most 2x the plain client;
// - each further command, from a job of 17 commands (what a collection reads) less the job of one, divided by 16,
//   from the fastest rounds (a login varies more than 16 quick commands take); for the plain client only its
//   typing and reading counts; reference: at most 2x the plain client;
// - a job of one command on a device that answers each line 550 ms after its echo, just past a read time-out
//   (what a busy device does); reference: the plain client on the same device.
// Run by hand: build/bench/bench_shell_commands [rounds]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_timing.hpp"
#include "platform/paths.hpp"
#include "ssh_executor/ssh_executor.hpp"
#include "sshd_fixture.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::string_view kPrompt = "<HUAWEI>";
constexpr std::string_view kPagingOff = "screen-length 0 temporary";
constexpr double kReference = 2.0;
constexpr auto kWaitLimit = std::chrono::seconds(30);

double median(std::vector<double> values) {
  std::ranges::sort(values);
  return values[values.size() / 2];
}

// `ssh -tt` with its terminal on pipes: waits for the prompt, types each line and waits for the prompt after it.
// Answers the milliseconds from the first line typed to the last prompt, or a negative number on failure.
double run_plain_client(const std::vector<std::string>& argv, const std::vector<std::string>& lines) {
  int to_child[2], from_child[2];
  if (pipe(to_child) != 0 || pipe(from_child) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(to_child[0], 0);
    dup2(from_child[1], 1);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    close(to_child[1]);
    close(from_child[0]);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(to_child[0]);
  close(from_child[1]);
  std::string seen;
  const auto deadline = Clock::now() + kWaitLimit;
  // Reads until the output since `from` ends with the prompt on a line of its own.
  auto wait_for_prompt = [&](std::size_t from) {
    char buffer[8192];
    while (Clock::now() < deadline) {
      const std::string_view tail = std::string_view(seen).substr(from);
      if (tail.ends_with(std::string("\n") + std::string(kPrompt))) return true;
      pollfd p{from_child[0], POLLIN, 0};
      if (poll(&p, 1, 1000) <= 0) continue;
      const ssize_t n = read(from_child[0], buffer, sizeof buffer);
      if (n <= 0) return false;
      seen.append(buffer, static_cast<std::size_t>(n));
    }
    return false;
  };
  bool ok = wait_for_prompt(0);
  const auto typing = Clock::now();
  for (const auto& line : lines) {
    if (!ok) break;
    const std::size_t from = seen.size();
    const std::string typed = line + "\r";
    ok = write(to_child[1], typed.data(), typed.size()) == static_cast<ssize_t>(typed.size()) && wait_for_prompt(from);
  }
  const double typed_ms = std::chrono::duration<double, std::milli>(Clock::now() - typing).count();
  close(to_child[1]);
  close(from_child[0]);
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  return ok ? typed_ms : -1;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  kalvenor::test::SshdServer server(
      kalvenor::test::SshdOptions{.force_command = {KALVENOR_SCRIPTED_DEVICE, "--vendor", "huawei"}});
  if (!server.running()) return kalvenor::bench::fail_with("bench_shell_commands", server.failure());
  kalvenor::test::SshdServer busy(kalvenor::test::SshdOptions{
      .force_command = {KALVENOR_SCRIPTED_DEVICE, "--vendor", "huawei", "--answer-delay", "550"}});
  if (!busy.running()) return kalvenor::bench::fail_with("bench_shell_commands", busy.failure());
  const auto data_dir = server.directory() / "data";
  std::filesystem::create_directories(data_dir);
  kalvenor::paths::set_data_dir_override(data_dir);

  // Each server has its own client key: the plain client logs in with the one its server accepts.
  auto ssh_argv = [](const kalvenor::test::SshdServer& peer) {
    const auto key_file = peer.directory() / "bench_client_key";
    if (!std::filesystem::exists(key_file)) {
      std::ofstream(key_file) << peer.client_ed25519_key();
      std::filesystem::permissions(key_file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }
    return std::vector<std::string>{"ssh",
                                    "-tt",
                                    "-q",
                                    "-i",
                                    key_file.string(),
                                    "-p",
                                    std::to_string(peer.port()),
                                    "-o",
                                    "BatchMode=yes",
                                    "-o",
                                    "StrictHostKeyChecking=no",
                                    "-o",
                                    "UserKnownHostsFile=/dev/null",
                                    "-o",
                                    "IdentitiesOnly=yes",
                                    peer.account().username + "@127.0.0.1"};
  };

  // One command, and the 17 a collection reads (the same command again stands for the others).
  const std::vector<std::string> one = {"display version"};
  std::vector<std::string> many(17, "display version");
  auto job_on = [&](const kalvenor::test::SshdServer& peer, const std::vector<std::string>& commands) {
    kalvenor::ssh_executor::SshConfig config;
    config.ip = "127.0.0.1";
    config.port = peer.port();
    config.username = peer.account().username;
    config.private_key = peer.client_ed25519_key();
    config.execution_mode = kalvenor::ssh_executor::SshExecutionMode::Shell;
    for (const auto& c : commands) config.command += c + "\n";
    auto result = kalvenor::ssh_executor::execute_ssh_command(config);
    return result && result->success && result->command_logs.size() == commands.size();
  };
  double typed_ms = 0;
  auto plain_on = [&](const kalvenor::test::SshdServer& peer, const std::vector<std::string>& commands) {
    std::vector<std::string> lines = {std::string(kPagingOff)};
    lines.insert(lines.end(), commands.begin(), commands.end());
    typed_ms = run_plain_client(ssh_argv(peer), lines);
    return typed_ms >= 0;
  };
  auto job = [&](const std::vector<std::string>& commands) { return job_on(server, commands); };
  auto plain = [&](const std::vector<std::string>& commands) { return plain_on(server, commands); };

  // Warm-up: records the host key, loads libraries.
  if (!job(one) || !plain(one) || !job_on(busy, one) || !plain_on(busy, one)) {
    return kalvenor::bench::fail_with("bench_shell_commands", "warm-up failed");
  }

  std::vector<double> ours_one, theirs_one, ours_many, typed_one, typed_many, ours_busy, theirs_busy;
  const std::string load_before = kalvenor::bench::load_average();
  bool ok = true;
  for (int i = 0; i < rounds && ok; ++i) {
    ours_one.push_back(kalvenor::bench::seconds([&] { ok = ok && job(one); }) * 1000);
    theirs_one.push_back(kalvenor::bench::seconds([&] { ok = ok && plain(one); }) * 1000);
    typed_one.push_back(typed_ms);
    ours_many.push_back(kalvenor::bench::seconds([&] { ok = ok && job(many); }) * 1000);
    ok = ok && plain(many);
    typed_many.push_back(typed_ms);
    ours_busy.push_back(kalvenor::bench::seconds([&] { ok = ok && job_on(busy, one); }) * 1000);
    theirs_busy.push_back(kalvenor::bench::seconds([&] { ok = ok && plain_on(busy, one); }) * 1000);
  }
  kalvenor::paths::set_data_dir_override(std::nullopt);
  if (!ok) return kalvenor::bench::fail_with("bench_shell_commands", "a job or the plain client failed");

  auto print_pair = [](const std::vector<double>& ours, const std::vector<double>& theirs, bool has_target) {
    const double ours_median = median(ours), theirs_median = median(theirs);
    std::printf("  execute_ssh_command : %8.1f ms (min %.1f, max %.1f)\n", ours_median, std::ranges::min(ours),
                std::ranges::max(ours));
    std::printf("  ssh -tt client      : %8.1f ms (min %.1f, max %.1f)\n", theirs_median, std::ranges::min(theirs),
                std::ranges::max(theirs));
    std::printf("  ratio ours / ssh    : %8.2f", ours_median / theirs_median);
    if (has_target) std::printf(" (target <= %.2f)", kReference);
    std::printf("\n");
  };
  const double ours_each = (std::ranges::min(ours_many) - std::ranges::min(ours_one)) / 16;
  const double theirs_each = (std::ranges::min(typed_many) - std::ranges::min(typed_one)) / 16;
  std::printf("shell-mode Huawei commands, key login, medians of %d alternating rounds; load %s before, %s after\n",
              rounds, load_before.c_str(), kalvenor::bench::load_average().c_str());
  std::printf("one command per job\n");
  print_pair(ours_one, theirs_one, true);
  std::printf("each further command (fastest 17-command job less the fastest one-command job, / 16)\n");
  std::printf("  execute_ssh_command : %8.1f ms\n", ours_each);
  std::printf("  ssh -tt client      : %8.1f ms\n", theirs_each);
  std::printf("  ratio ours / ssh    : %8.2f (target <= %.2f)\n", ours_each / std::max(theirs_each, 0.1), kReference);
  std::printf("one command per job, the device answering each line 550 ms after its echo\n");
  print_pair(ours_busy, theirs_busy, false);
  return 0;
}
