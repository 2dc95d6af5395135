#include "peers/telnet/telnet_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <thread>

namespace kalvenor::test {
namespace {

constexpr unsigned char IAC = 255, SB = 250, SE = 240, WILL = 251, DONT = 254;
constexpr int kLineWaitMs = 20000;

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}
bool write_all(int fd, const std::string& text) { return write_all(fd, text.data(), text.size()); }

bool write_fd(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Removes Telnet commands from the client's byte stream; keeps its state across reads.
class CommandFilter {
 public:
  std::string feed(const char* data, std::size_t size) {
    std::string out;
    for (std::size_t i = 0; i < size; ++i) {
      auto byte = static_cast<unsigned char>(data[i]);
      switch (state_) {
        case State::Data:
          if (byte == IAC) {
            state_ = State::Command;
          } else {
            out.push_back(static_cast<char>(byte));
          }
          break;
        case State::Command:
          if (byte == IAC) {
            out.push_back(static_cast<char>(IAC));
            state_ = State::Data;
          } else if (byte >= WILL && byte <= DONT) {
            state_ = State::Option;
          } else if (byte == SB) {
            state_ = State::Sub;
          } else {
            state_ = State::Data;
          }
          break;
        case State::Option:
          state_ = State::Data;
          break;
        case State::Sub:
          if (byte == IAC) state_ = State::SubCommand;
          break;
        case State::SubCommand:
          state_ = byte == SE ? State::Data : State::Sub;
          break;
      }
    }
    return out;
  }

 private:
  enum class State { Data, Command, Option, Sub, SubCommand };
  State state_ = State::Data;
};

}  // namespace

struct TelnetServer::Connection {
  int fd = -1;
  CommandFilter filter;
  std::string pending;  // filtered bytes not yet consumed by the login phase
  bool skip_line_feed = false;
};

TelnetServer::TelnetServer(TelnetServerOptions options) : options_(std::move(options)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(listen_fd_, 16) != 0) {
    throw std::runtime_error("telnet test server: cannot listen on loopback");
  }
  socklen_t length = sizeof(address);
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  if (::pipe2(wake_pipe_, O_CLOEXEC) != 0) throw std::runtime_error("telnet test server: pipe");
  acceptor_ = std::thread([this] { accept_loop(); });
}

TelnetServer::~TelnetServer() {
  stopping_ = true;
  char wake = 1;
  [[maybe_unused]] auto ignored = ::write(wake_pipe_[1], &wake, 1);
  acceptor_.join();
  drop_connections();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    workers.swap(workers_);
  }
  for (auto& worker : workers) worker.join();
  ::close(listen_fd_);
  ::close(wake_pipe_[0]);
  ::close(wake_pipe_[1]);
}

std::string TelnetServer::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

void TelnetServer::record(const char* data, std::size_t size) {
  std::lock_guard lock(mutex_);
  received_.append(data, size);
}

void TelnetServer::drop_connections() {
  std::lock_guard lock(mutex_);
  for (auto& connection : open_) ::shutdown(connection->fd, SHUT_RDWR);
}

void TelnetServer::accept_loop() {
  while (!stopping_) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    auto connection = std::make_shared<Connection>();
    connection->fd = fd;
    ++connections_;
    std::lock_guard lock(mutex_);
    open_.push_back(connection);
    workers_.emplace_back([this, connection] { serve(connection); });
  }
}

void TelnetServer::serve(std::shared_ptr<Connection> connection) {
  const int fd = connection->fd;
  // Reads one byte of data from the client, waiting at most kLineWaitMs.
  auto next_byte = [&]() -> std::optional<char> {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLineWaitMs);
    while (connection->pending.empty()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || stopping_) return std::nullopt;
      pollfd waiting{fd, POLLIN, 0};
      if (::poll(&waiting, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[512];
      ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
      if (n <= 0) return std::nullopt;
      record(buffer, static_cast<std::size_t>(n));
      connection->pending += connection->filter.feed(buffer, static_cast<std::size_t>(n));
    }
    char byte = connection->pending.front();
    connection->pending.erase(0, 1);
    return byte;
  };
  // A line ends at CR or LF; the LF or NUL that follows a CR belongs to it.
  auto read_line = [&](bool echo) -> std::optional<std::string> {
    std::string line;
    while (true) {
      auto byte = next_byte();
      if (!byte) return std::nullopt;
      if (connection->skip_line_feed) {
        connection->skip_line_feed = false;
        if (*byte == '\n' || *byte == '\0') continue;
      }
      if (*byte == '\r' || *byte == '\n') {
        connection->skip_line_feed = *byte == '\r';
        if (echo) write_all(fd, "\r\n");
        return line;
      }
      if (*byte == 127 || *byte == 8) {
        if (!line.empty()) {
          line.pop_back();
          if (echo) write_all(fd, "\b \b");
        }
        continue;
      }
      line.push_back(*byte);
      if (echo) write_all(fd, byte.operator->(), 1);
    }
  };

  auto finish = [&] {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    std::lock_guard lock(mutex_);
    std::erase(open_, connection);
  };

  write_all(fd, options_.negotiation);
  if (!options_.banner.empty()) write_all(fd, options_.banner);
  for (auto waited = std::chrono::milliseconds(0); waited < options_.login_prompt_delay && !stopping_;
       waited += std::chrono::milliseconds(50)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (options_.hang_up == TelnetServerOptions::HangUp::BeforeLoginPrompt) return finish();
  if (!options_.login_prompt.empty()) {
    bool accepted = false;
    const std::string refusal = "\r\n" + options_.refusal + "\r\n";
    for (int attempt = 0; attempt < options_.login_attempts && !accepted; ++attempt) {
      if (attempt > 0) write_all(fd, refusal);
      std::optional<std::string> user = options_.username;
      if (options_.ask_user_name) {
        if (options_.prompts_together) {
          write_all(fd, options_.login_prompt + "\r\n" + options_.password_prompt);
        } else {
          write_all(fd, options_.login_prompt);
        }
        user = read_line(true);
        if (!user || options_.hang_up == TelnetServerOptions::HangUp::AfterUserName) return finish();
      }
      if (!options_.ask_user_name || !options_.prompts_together) write_all(fd, options_.password_prompt);
      auto password = read_line(false);
      if (!password || options_.hang_up == TelnetServerOptions::HangUp::AfterPassword) return finish();
      write_all(fd, "\r\n");
      accepted = *user == options_.username && *password == options_.password;
    }
    if (!accepted) {
      write_all(fd, refusal);
      return finish();
    }
  }

  // A device that hangs up right after the login leaves a test only a login time-out or a missing prompt to
  // show: why it did is written where the test's output keeps it.
  int master = -1;
  pid_t child = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (child < 0) {
    std::fprintf(stderr, "[telnet peer] forkpty failed: %s\n", std::strerror(errno));
    return finish();
  }
  if (child == 0) {
    std::vector<char*> argv;
    for (auto& part : options_.program) argv.push_back(const_cast<char*>(part.c_str()));
    argv.push_back(nullptr);
    ::setenv("LANG", "C.UTF-8", 1);
    ::execv(argv[0], argv.data());
    const int error = errno;
    ::dprintf(STDERR_FILENO, "[telnet peer] cannot run %s: %s\n", argv[0], std::strerror(error));
    ::_exit(127);
  }
  // Input typed before the CLI started goes to it first.
  if (!connection->pending.empty()) write_fd(master, connection->pending.data(), connection->pending.size());
  char buffer[4096];
  while (true) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {master, POLLIN, 0}};
    if (::poll(fds, 2, 1000) < 0 && errno != EINTR) break;
    if (stopping_) break;
    if (fds[0].revents != 0) {
      ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
      if (n <= 0) break;
      record(buffer, static_cast<std::size_t>(n));
      std::string data = connection->filter.feed(buffer, static_cast<std::size_t>(n));
      if (!write_fd(master, data.data(), data.size())) break;
    }
    if (fds[1].revents != 0) {
      ssize_t n = ::read(master, buffer, sizeof(buffer));
      if (n <= 0) break;  // the CLI ended
      std::string out;
      for (ssize_t i = 0; i < n; ++i) {
        out.push_back(buffer[i]);
        if (static_cast<unsigned char>(buffer[i]) == IAC) out.push_back(buffer[i]);
      }
      if (!write_all(fd, out)) break;
    }
  }
  int status = 0;
  const bool ended_alone = ::waitpid(child, &status, WNOHANG) == child;
  if (!ended_alone) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
  } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "[telnet peer] %s ended with %s %d\n", options_.program.front().c_str(),
                 WIFEXITED(status) ? "status" : "signal", WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status));
  }
  ::close(master);
  finish();
}

}  // namespace kalvenor::test
