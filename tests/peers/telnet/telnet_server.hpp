// A small Telnet server for tests: listens on a random loopback port, negotiates options, asks for a user name
// and a password, then runs a device CLI program on a pseudo-terminal and relays between it and the client, the
// way a network device's Telnet service behaves.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kalvenor::test {

struct TelnetServerOptions {
  // Sent first, before any prompt: here DO ECHO, WILL ECHO, WILL SUPPRESS-GO-AHEAD, DO TERMINAL-TYPE.
  std::string negotiation = std::string("\xff\xfd\x01\xff\xfb\x01\xff\xfb\x03\xff\xfd\x18", 12);
  std::string banner;  // text sent before the first login prompt
  // Quiet time between the banner and the first login prompt, as a device that shows its login later.
  std::chrono::milliseconds login_prompt_delay{0};
  // An empty login prompt skips the login: the device CLI starts at once.
  std::string login_prompt = "login: ";
  std::string password_prompt = "Password: ";
  // Send the login prompt and the password prompt together, before reading anything.
  bool prompts_together = false;
  // False: only the password is asked for (a line password).
  bool ask_user_name = true;
  // Written after a refused attempt, before the prompts are shown again.
  std::string refusal = "Login incorrect";
  std::string username = "admin";
  std::string password = "secret";
  int login_attempts = 3;
  // Where the device hangs up during the login, without a word: before its first login prompt (after the
  // negotiation and banner), after reading the user name, or after reading the password.
  enum class HangUp { Never, BeforeLoginPrompt, AfterUserName, AfterPassword };
  HangUp hang_up = HangUp::Never;
  // argv of the device CLI started after a successful login.
  std::vector<std::string> program;
};

class TelnetServer {
 public:
  explicit TelnetServer(TelnetServerOptions options);
  ~TelnetServer();
  TelnetServer(const TelnetServer&) = delete;
  TelnetServer& operator=(const TelnetServer&) = delete;

  std::uint16_t port() const { return port_; }
  // Every byte the clients sent so far (options, login answers, input), all connections in arrival order.
  std::string received() const;
  std::size_t connections() const { return connections_.load(); }
  // Closes every open client connection from the server side, as a device that hangs up.
  void drop_connections();

 private:
  struct Connection;
  void accept_loop();
  void serve(std::shared_ptr<Connection> connection);
  void record(const char* data, std::size_t size);

  TelnetServerOptions options_;
  int listen_fd_ = -1;
  int wake_pipe_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> connections_{0};
  mutable std::mutex mutex_;
  std::string received_;
  std::vector<std::shared_ptr<Connection>> open_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace kalvenor::test
