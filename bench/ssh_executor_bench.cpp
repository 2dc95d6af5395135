// One-shot SSH commands on the loopback OpenSSH server: execute_ssh_command against OpenSSH's own ssh client
// (key authentication, BatchMode), then 50 jobs at once through the blocking pool. Prints figures; run by hand:
//   build/bench/bench_ssh_executor [rounds]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "bench_timing.hpp"
#include "platform/paths.hpp"
#include "platform/runtime.hpp"
#include "ssh_executor/ssh_executor.hpp"
#include "sshd_fixture.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using kalvenor::ssh_executor::SshConfig;

double milliseconds_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  kalvenor::test::SshdServer server({{KALVENOR_SCRIPTED_DEVICE, "--vendor", "linux"}});
  if (!server.running()) {
    std::fprintf(stderr, "cannot start the SSH server: %s\n", server.failure().c_str());
    return 1;
  }
  const auto data_dir = server.directory() / "data";
  std::filesystem::create_directories(data_dir);
  kalvenor::paths::set_data_dir_override(data_dir);

  SshConfig config;
  config.ip = "127.0.0.1";
  config.port = server.port();
  config.username = server.account().username;
  config.private_key = server.client_ed25519_key();
  config.command = "uptime";

  const auto key_file = server.directory() / "bench_client_key";
  {
    std::ofstream(key_file) << server.client_ed25519_key();
    std::filesystem::permissions(key_file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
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
                                             "uptime"};

  // Warm-up: records the host key, loads libraries.
  if (!kalvenor::ssh_executor::execute_ssh_command(config)) return 1;

  std::vector<double> ours, theirs;
  for (int i = 0; i < rounds; ++i) {
    auto start = Clock::now();
    auto result = kalvenor::ssh_executor::execute_ssh_command(config);
    ours.push_back(milliseconds_since(start));
    if (!result || !result->success) {
      std::fprintf(stderr, "execute_ssh_command failed\n");
      return 1;
    }
    start = Clock::now();
    if (kalvenor::bench::run_quietly(ssh_argv) != 0) {
      std::fprintf(stderr, "ssh client failed\n");
      return 1;
    }
    theirs.push_back(milliseconds_since(start));
  }
  const double ours_ms = median(ours), theirs_ms = median(theirs);
  std::printf("one command (key login, exec channel), median of %d rounds\n", rounds);
  std::printf("  execute_ssh_command : %8.1f ms\n", ours_ms);
  std::printf("  ssh client          : %8.1f ms\n", theirs_ms);
  std::printf("  ratio ours / ssh    : %8.2f (target <= 1.00)\n", ours_ms / theirs_ms);

  constexpr int kParallel = 50;
  const long rss_before = peak_rss_kib();
  const auto start = Clock::now();
  std::vector<std::future<bool>> jobs;
  for (int i = 0; i < kParallel; ++i) {
    jobs.push_back(kalvenor::Runtime::instance().run_blocking(kalvenor::BlockingFamily::Ssh, [&config] {
      auto result = kalvenor::ssh_executor::execute_ssh_command(config);
      return result && result->success;
    }));
  }
  int succeeded = 0;
  for (auto& job : jobs) succeeded += job.get() ? 1 : 0;
  std::printf("%d one-shot commands at once through the blocking pool (%zu threads, %zu for SSH)\n", kParallel,
              kalvenor::Runtime::instance().blocking_pool_size(),
              kalvenor::Runtime::instance().blocking_family_share());
  std::printf("  succeeded           : %d / %d\n", succeeded, kParallel);
  std::printf("  wall time           : %8.1f ms\n", milliseconds_since(start));
  std::printf("  peak RSS            : %8.1f MiB (before the batch %.1f MiB)\n", peak_rss_kib() / 1024.0,
              rss_before / 1024.0);
  kalvenor::paths::set_data_dir_override(std::nullopt);
  return succeeded == kParallel ? 0 : 1;
}
