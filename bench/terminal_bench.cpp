// Terminal figures against loopback peers: keystroke-to-echo latency of the SSH terminal (median and 95th
// percentile over 200 keystrokes) and the throughput of a 10 MB output burst through the output events, for
// the SSH and the Telnet terminal. Run by hand; prints the figures.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "peers/telnet/telnet_server.hpp"
#include "platform/paths.hpp"
#include "platform/runtime.hpp"
#include "ssh_session/ssh_terminal.hpp"
#include "sshd_fixture.hpp"
#include "support/temp_dir.hpp"
#include "telnet_session/telnet_terminal.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kKeystrokes = 200;
constexpr std::size_t kBurstBytes = 10 * 1024 * 1024;
constexpr auto kWaitLimit = std::chrono::seconds(60);

// Counts output bytes and watches for one marker text, without keeping the output.
class CountingSink final : public kalvenor::EventSink {
 public:
  void emit_all(const std::string& event, const kalvenor::json& payload) override {
    if (!payload.is_object()) return;
    const auto& text = payload["output"].get_ref<const std::string&>();
    {
      std::lock_guard lock(mutex_);
      bytes_ += text.size();
      tail_ += text;
      if (tail_.size() > 4096) tail_.erase(0, tail_.size() - 4096);
    }
    (void)event;
    changed_.notify_all();
  }
  void emit_to(const std::string&, const std::string& event, const kalvenor::json& payload) override {
    emit_all(event, payload);
  }
  std::size_t bytes() {
    std::lock_guard lock(mutex_);
    return bytes_;
  }
  bool wait_for_bytes(std::size_t at_least) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kWaitLimit, [&] { return bytes_ >= at_least; });
  }
  bool wait_for_text(const std::string& text) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kWaitLimit, [&] { return tail_.find(text) != std::string::npos; });
  }
  void forget_tail() {
    std::lock_guard lock(mutex_);
    tail_.clear();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t bytes_ = 0;
  std::string tail_;
};

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

template <class Send>
bool burst(CountingSink& sink, Send send, const char* name) {
  sink.forget_tail();
  auto started = Clock::now();
  send("burst " + std::to_string(kBurstBytes) + "\r");
  if (!sink.wait_for_text("burst done")) {
    std::printf("%s: the burst did not arrive\n", name);
    return false;
  }
  double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  std::printf("%s 10 MB burst: %.2f s, %.1f MB/s through output events\n", name, seconds,
              static_cast<double>(kBurstBytes) / (1024.0 * 1024.0) / seconds);
  return true;
}

}  // namespace

int main() {
  using namespace kalvenor;
  test::TempDir data;
  paths::set_data_dir_override(data.path());
  const std::vector<std::string> load_cli = {KALVENOR_LOAD_CLI, "--prompt", "load> "};

  // SSH terminal.
  test::SshdOptions sshd_options;
  sshd_options.force_command = load_cli;
  test::SshdServer sshd(sshd_options);
  if (!sshd.running()) {
    std::printf("OpenSSH server unavailable: %s\n", sshd.failure().c_str());
    return 1;
  }
  auto ssh_table = std::make_shared<SshSessionMap>();
  auto ssh_sink = std::make_shared<CountingSink>();
  ssh_executor::SshConnectionConfig ssh_config;
  ssh_config.ip = "127.0.0.1";
  ssh_config.port = sshd.port();
  ssh_config.username = sshd.account().username;
  ssh_config.password = sshd.account().password;
  auto ssh = ssh_session::create_ssh_session(*ssh_table, *ssh_sink, "bench", ssh_config);
  if (!ssh) {
    std::printf("SSH terminal failed: %s\n", ssh.error().message.c_str());
    return 1;
  }
  ssh_session::start_ssh_output_reader(ssh_table, ssh_sink, *ssh);
  ssh_sink->wait_for_text("load> ");

  std::vector<double> latencies;
  for (int i = 0; i < kKeystrokes; ++i) {
    const std::size_t before = ssh_sink->bytes();
    auto started = Clock::now();
    (void)ssh_session::send_ssh_input(*ssh_table, "bench", "k");
    if (!ssh_sink->wait_for_bytes(before + 1)) {
      std::printf("keystroke %d was not echoed\n", i);
      return 1;
    }
    latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
  }
  (void)ssh_session::send_ssh_input(*ssh_table, "bench", "\x03");
  std::printf("SSH keystroke-to-echo over %d keystrokes: median %.2f ms, p95 %.2f ms, max %.2f ms\n", kKeystrokes,
              percentile(latencies, 0.5), percentile(latencies, 0.95), percentile(latencies, 1.0));
  bool ok = burst(
      *ssh_sink, [&](const std::string& input) { (void)ssh_session::send_ssh_input(*ssh_table, "bench", input); },
      "SSH");
  (void)ssh_session::close_ssh_session(*ssh_table, *ssh_sink, "bench");

  // Telnet terminal.
  test::TelnetServerOptions telnet_options;
  telnet_options.login_prompt.clear();
  telnet_options.program = load_cli;
  test::TelnetServer telnet(telnet_options);
  auto telnet_table = std::make_shared<TelnetSessionMap>();
  auto telnet_sink = std::make_shared<CountingSink>();
  telnet_session::TelnetConnectionConfig telnet_config;
  telnet_config.ip = "127.0.0.1";
  telnet_config.port = telnet.port();
  auto terminal = telnet_session::create_telnet_session(*telnet_table, *telnet_sink, "bench", telnet_config);
  if (!terminal) {
    std::printf("Telnet terminal failed: %s\n", terminal.error().message.c_str());
    return 1;
  }
  telnet_session::start_telnet_output_reader(telnet_table, telnet_sink, *terminal);
  telnet_sink->wait_for_text("load> ");
  ok = burst(
           *telnet_sink,
           [&](const std::string& input) { (void)telnet_session::send_telnet_input(*telnet_table, "bench", input); },
           "Telnet") &&
       ok;
  (void)telnet_session::close_telnet_session(*telnet_table, *telnet_sink, "bench");
  Runtime::instance().wait_idle();
  paths::set_data_dir_override(std::nullopt);
  return ok ? 0 : 1;
}
