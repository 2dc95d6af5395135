// Terminal figures against loopback peers running the load CLI, through the dispatcher as the interface drives
// the terminals (each keystroke a command call, each echo an output event):
// - keystroke-to-echo latency of the SSH and the Telnet terminal while typing like a person (gaps drawn from
//   20-200 ms), median and 95th percentile; the Telnet terminal's keystrokes alternate with those of a raw socket
//   client typing into the same peer, so both meet the same machine load (reference: terminal p95 at most 1.5x
//   the raw client's);
// - the throughput of a 10 MB output burst through the output events of both terminals; reference: the Telnet
//   terminal at least 0.8x a raw socket client reading the same peer (medians of alternating rounds);
// - a one-shot Telnet job whose command prints a 3 MB burst (a long configuration without paging), from connect to
//   result, beside a raw socket client that connects, waits for the prompt, sends the same line and reads to the
//   prompt after the burst (medians of alternating rounds); the same with a 10-byte output shows the job's fixed cost
//   beside the raw client's (connect, the peer starting its CLI, one line).
// Run by hand; prints the figures.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/command_registry.hpp"
#include "commercial/commercial.hpp"
#include "peers/telnet/telnet_server.hpp"
#include "platform/dispatcher.hpp"
#include "platform/paths.hpp"
#include "platform/runtime.hpp"
#include "sshd_fixture.hpp"
#include "support/temp_dir.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kKeystrokes = 200;
constexpr int kMinGapMs = 20;
constexpr int kMaxGapMs = 200;
constexpr double kEchoReference = 1.5;
constexpr std::size_t kBurstBytes = 10 * 1024 * 1024;
constexpr double kThroughputReference = 0.8;
constexpr int kBurstRounds = 5;
constexpr std::size_t kJobBurstBytes = 3 * 1024 * 1024;
constexpr auto kWaitLimit = std::chrono::seconds(60);

// Counts output bytes and watches for one marker text, without keeping the output.
class CountingSink final : public kalvenor::EventSink {
 public:
  void emit_all(const std::string&, const kalvenor::json& payload) override {
    if (!payload.is_object() || !payload.contains("output")) return;
    const auto& text = payload["output"].get_ref<const std::string&>();
    {
      std::lock_guard lock(mutex_);
      bytes_ += text.size();
      tail_ += text;
      if (tail_.size() > 4096) tail_.erase(0, tail_.size() - 4096);
    }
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

// One terminal of the load CLI, opened, typed into and closed through the dispatcher.
class Terminal {
 public:
  Terminal(kalvenor::Dispatcher& dispatcher, CountingSink& sink, std::string protocol)
      : dispatcher_(dispatcher), sink_(sink), protocol_(std::move(protocol)) {}

  bool connect(const kalvenor::json& config) {
    auto answer = dispatcher_.call("connect_" + protocol_ + "_session", {{"deviceId", "bench"}, {"config", config}});
    if (!answer) {
      std::printf("%s terminal failed: %s\n", protocol_.c_str(), answer.error().message.c_str());
      return false;
    }
    return sink_.wait_for_text("load> ");
  }
  // Sends without waiting for the answer, as the interface does with each keystroke.
  void type(const std::string& input) {
    dispatcher_.dispatch("send_" + protocol_ + "_session_input",
                         kalvenor::CommandArgs{{{"deviceId", "bench"}, {"input", input}}}, "main",
                         [](kalvenor::Answer) {});
  }
  void close() { (void)dispatcher_.call("disconnect_" + protocol_ + "_session", {{"deviceId", "bench"}}); }

  // One keystroke, timed from the send to its echo event; nothing when no echo came.
  std::optional<double> keystroke() {
    const std::size_t before = sink_.bytes();
    const auto started = Clock::now();
    type("k");
    if (!sink_.wait_for_bytes(before + 1)) return std::nullopt;
    return std::chrono::duration<double, std::milli>(Clock::now() - started).count();
  }
  // Ctrl+C clears the typed line; true once the device is back at its prompt.
  bool interrupt() {
    type("\x03");
    return sink_.wait_for_text("^C\r\nload> ");
  }

  // MB/s of a 10 MB burst through the output events, or 0 when it did not arrive.
  double burst(const char* name) {
    sink_.forget_tail();
    auto started = Clock::now();
    type("burst " + std::to_string(kBurstBytes) + "\r");
    if (!sink_.wait_for_text("burst done")) {
      std::printf("%s: the burst did not arrive\n", name);
      return 0;
    }
    double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    double rate = static_cast<double>(kBurstBytes) / (1024.0 * 1024.0) / seconds;
    std::printf("%-6s 10 MB burst through output events: %.2f s, %.1f MB/s\n", name, seconds, rate);
    return rate;
  }

 private:
  kalvenor::Dispatcher& dispatcher_;
  CountingSink& sink_;
  std::string protocol_;
};

// The same keystrokes and bursts straight over a plain TCP socket to the Telnet peer (option bytes left
// unanswered): what the machine and the peer cost without the terminal.
class RawTelnetClient {
 public:
  explicit RawTelnetClient(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)), buffer_(65536) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    timeval wait_limit{static_cast<time_t>(kWaitLimit.count()), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait_limit, sizeof wait_limit);
    ready_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && read_until("load> ");
  }
  ~RawTelnetClient() { ::close(fd_); }
  RawTelnetClient(const RawTelnetClient&) = delete;
  RawTelnetClient& operator=(const RawTelnetClient&) = delete;

  bool ready() const { return ready_; }

  // One keystroke, timed from the send to its echo; nothing when no echo came.
  std::optional<double> keystroke() {
    const auto started = Clock::now();
    if (::send(fd_, "k", 1, MSG_NOSIGNAL) != 1 || ::recv(fd_, buffer_.data(), 1, 0) != 1) return std::nullopt;
    return std::chrono::duration<double, std::milli>(Clock::now() - started).count();
  }
  bool interrupt() { return ::send(fd_, "\x03", 1, MSG_NOSIGNAL) == 1 && read_until("^C\r\nload> "); }

  // MB/s of a 10 MB burst, or 0 when it did not arrive.
  double burst() {
    auto started = Clock::now();
    if (!read_burst(kBurstBytes, "burst done")) return 0;
    double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    double rate = static_cast<double>(kBurstBytes) / (1024.0 * 1024.0) / seconds;
    std::printf("%-6s 10 MB burst through a raw socket client: %.2f s, %.1f MB/s\n", "Telnet", seconds, rate);
    return rate;
  }

  // Sends "burst N" and reads up to `end`; false when it did not arrive.
  bool read_burst(std::size_t bytes, const std::string& end) {
    const std::string command = "burst " + std::to_string(bytes) + "\r";
    return ::send(fd_, command.data(), command.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(command.size()) &&
           read_until(end);
  }

 private:
  // Bounded: every read waits at most the socket's time-out, and the burst is finite.
  bool read_until(const std::string& text) {
    std::string tail;
    while (tail.find(text) == std::string::npos) {
      ssize_t n = ::recv(fd_, buffer_.data(), buffer_.size(), 0);
      if (n <= 0) return false;
      tail.append(buffer_.data(), static_cast<std::size_t>(n));
      if (tail.size() > 4096) tail.erase(0, tail.size() - 4096);
    }
    return true;
  }

  int fd_;
  std::vector<char> buffer_;
  bool ready_ = false;
};

// A client typing like a person, and the echo latencies it met.
struct Typist {
  const char* name;
  std::function<std::optional<double>()> keystroke;
  std::vector<double> latencies;

  double p95() const { return percentile(latencies, 0.95); }
  void print() const {
    std::printf("%-28s keystroke-to-echo, %d keystrokes %d-%d ms apart: median %.2f ms, p95 %.2f ms, max %.2f ms\n",
                name, kKeystrokes, kMinGapMs, kMaxGapMs, percentile(latencies, 0.5), p95(), percentile(latencies, 1.0));
  }
};

// The typists take turns, one keystroke each after a human gap, so a burst of machine load falls on all of them.
bool type_in_turns(std::vector<Typist>& typists) {
  std::mt19937 random(29);
  std::uniform_int_distribution<int> gap(kMinGapMs, kMaxGapMs);
  for (int i = 0; i < kKeystrokes; ++i) {
    for (auto& typist : typists) {
      std::this_thread::sleep_for(std::chrono::milliseconds(gap(random)));
      auto latency = typist.keystroke();
      if (!latency) {
        std::printf("%s: keystroke %d was not echoed\n", typist.name, i);
        return false;
      }
      typist.latencies.push_back(*latency);
    }
  }
  for (const auto& typist : typists) typist.print();
  return true;
}

double median(std::vector<double> values) { return values.empty() ? 0 : percentile(std::move(values), 0.5); }

}  // namespace

int main() {
  using namespace kalvenor;
  test::TempDir data;
  paths::set_data_dir_override(data.path());
  commercial::set_current_session(commercial::build_session("user-ops", "operator", "Operator", "role-ops", "运维",
                                                            {"ssh.execute", "telnet.execute"}));
  const std::vector<std::string> load_cli = {KALVENOR_LOAD_CLI, "--prompt", "load> "};
  bool ok = true;

  {
    test::SshdOptions sshd_options;
    sshd_options.force_command = load_cli;
    test::SshdServer sshd(sshd_options);
    if (!sshd.running()) {
      std::printf("OpenSSH server unavailable: %s\n", sshd.failure().c_str());
      return 1;
    }
    auto sink = std::make_shared<CountingSink>();
    Dispatcher dispatcher(build_command_table(), sink, make_startup_state());
    Terminal ssh(dispatcher, *sink, "ssh");
    std::vector<Typist> typists{{"SSH terminal", [&] { return ssh.keystroke(); }, {}}};
    ok = ssh.connect({{"ip", "127.0.0.1"},
                      {"port", sshd.port()},
                      {"username", sshd.account().username},
                      {"password", sshd.account().password}}) &&
         type_in_turns(typists) && ssh.interrupt() && ssh.burst("SSH") > 0;
    ssh.close();
    Runtime::instance().wait_idle();
  }

  {
    test::TelnetServerOptions telnet_options;
    telnet_options.login_prompt.clear();
    telnet_options.program = load_cli;
    test::TelnetServer telnet(telnet_options);
    auto sink = std::make_shared<CountingSink>();
    Dispatcher dispatcher(build_command_table(), sink, make_startup_state());
    Terminal terminal(dispatcher, *sink, "telnet");
    RawTelnetClient raw(telnet.port());
    std::vector<Typist> typists{{"Telnet terminal", [&] { return terminal.keystroke(); }, {}},
                                {"Telnet raw socket client", [&] { return raw.keystroke(); }, {}}};
    bool telnet_ok = terminal.connect({{"ip", "127.0.0.1"}, {"port", telnet.port()}}) && raw.ready() &&
                     type_in_turns(typists) && terminal.interrupt() && raw.interrupt();
    if (telnet_ok) {
      std::printf(
          "Telnet terminal / raw socket client keystroke-to-echo p95: %.2f / %.2f ms = %.2fx "
          "(reference: <= %.1fx)\n",
          typists[0].p95(), typists[1].p95(), typists[0].p95() / typists[1].p95(), kEchoReference);
    }
    // Bursts alternate between the terminal and the raw client, so both meet the same machine load; the
    // medians are compared.
    std::vector<double> through_terminal, through_raw;
    for (int round = 0; telnet_ok && round < kBurstRounds; ++round) {
      through_terminal.push_back(terminal.burst("Telnet"));
      through_raw.push_back(raw.burst());
      telnet_ok = through_terminal.back() > 0 && through_raw.back() > 0;
    }
    terminal.close();
    Runtime::instance().wait_idle();

    // The one-shot job and the raw client, each from connect to the prompt after a 3 MB burst.
    std::vector<double> job_seconds, raw_seconds;
    const json job{
        {"config",
         {{"ip", "127.0.0.1"}, {"port", telnet.port()}, {"command", "burst " + std::to_string(kJobBurstBytes)}}}};
    for (int round = 0; telnet_ok && round < kBurstRounds; ++round) {
      auto started = Clock::now();
      auto result = dispatcher.call("execute_single_telnet", job);
      job_seconds.push_back(std::chrono::duration<double>(Clock::now() - started).count());
      if (!result || !(*result)["success"].get<bool>() ||
          (*result)["raw_output"].get_ref<const std::string&>().size() < kJobBurstBytes) {
        std::printf("Telnet one-shot job: the burst did not come back whole: %s\n",
                    result ? (*result)["error"].dump().c_str() : result.error().message.c_str());
        telnet_ok = false;
        break;
      }
      started = Clock::now();
      RawTelnetClient fresh(telnet.port());
      if (!fresh.ready() || !fresh.read_burst(kJobBurstBytes, "burst done\r\nload> ")) {
        telnet_ok = false;
        break;
      }
      raw_seconds.push_back(std::chrono::duration<double>(Clock::now() - started).count());
      std::printf("Telnet one-shot job with a 3 MB burst: %.3f s; raw socket client: %.3f s\n", job_seconds.back(),
                  raw_seconds.back());
    }
    if (telnet_ok) {
      std::printf("Telnet one-shot job / raw socket client, 3 MB burst, medians of %d rounds: %.3f / %.3f s = %.2fx\n",
                  kBurstRounds, median(job_seconds), median(raw_seconds), median(job_seconds) / median(raw_seconds));
      // What the job costs without the burst (connect, login, the device's prompt, exit): the rest is the burst's.
      // The raw client's connect, prompt and 10 bytes show what of it the peer costs (starting its CLI).
      const json small{{"config", {{"ip", "127.0.0.1"}, {"port", telnet.port()}, {"command", "burst 10"}}}};
      std::vector<double> small_seconds, small_raw_seconds;
      for (int round = 0; telnet_ok && round < kBurstRounds; ++round) {
        auto started = Clock::now();
        (void)dispatcher.call("execute_single_telnet", small);
        small_seconds.push_back(std::chrono::duration<double>(Clock::now() - started).count());
        started = Clock::now();
        RawTelnetClient fresh(telnet.port());
        telnet_ok = fresh.ready() && fresh.read_burst(10, "burst done\r\nload> ");
        small_raw_seconds.push_back(std::chrono::duration<double>(Clock::now() - started).count());
      }
      std::printf(
          "Telnet one-shot job with a 10-byte burst / raw socket client, medians: %.3f / %.3f s; the 3 MB "
          "burst itself: %.3f s\n",
          median(small_seconds), median(small_raw_seconds), median(job_seconds) - median(small_seconds));
    }
    if (telnet_ok) {
      std::printf(
          "Telnet terminal burst / raw socket client, medians of %d rounds: %.1f / %.1f MB/s = %.2fx "
          "(reference: >= %.1fx)\n",
          kBurstRounds, median(through_terminal), median(through_raw), median(through_terminal) / median(through_raw),
          kThroughputReference);
    }
    ok = ok && telnet_ok;
  }
  commercial::clear_current_session();
  paths::set_data_dir_override(std::nullopt);
  return ok ? 0 : 1;
}
