// A scripted peer written for Node, started for one test suite: it prints one JSON line with its ports on
// standard output and ends when its standard input closes.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/json.hpp"

namespace kalvenor::test {

class NodePeer {
 public:
  // Fails the calling test (and answers nothing) when the peer does not announce itself within 30 s (node
  // starts slowly on a busy machine).
  static std::unique_ptr<NodePeer> start(const std::string& node, const std::vector<std::string>& args) {
    int in_pipe[2];
    int out_pipe[2];
    if (::pipe2(in_pipe, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe failed";
      return nullptr;
    }
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
      ::close(in_pipe[0]);
      ::close(in_pipe[1]);
      ADD_FAILURE() << "pipe failed";
      return nullptr;
    }
    std::vector<char*> argv{const_cast<char*>(node.c_str())};
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(in_pipe[0], STDIN_FILENO);
      ::dup2(out_pipe[1], STDOUT_FILENO);
      ::execv(node.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    std::unique_ptr<NodePeer> peer(new NodePeer());
    peer->pid_ = pid;
    peer->stdin_fd_ = in_pipe[1];

    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{out_pipe[0], POLLIN, 0};
      if (::poll(&p, 1, 100) != 1) continue;
      char buffer[256];
      const ssize_t n = ::read(out_pipe[0], buffer, sizeof buffer);
      if (n <= 0) break;
      line.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out_pipe[0]);
    auto announced = parse_json(line.substr(0, line.find('\n')));
    if (!announced || !announced->is_object() || !announced->contains("port")) {
      ADD_FAILURE() << "the peer " << (args.empty() ? node : args.front()) << " did not start: " << line;
      return nullptr;
    }
    peer->announced_ = std::move(*announced);
    return peer;
  }

  ~NodePeer() {
    if (stdin_fd_ >= 0) ::close(stdin_fd_);  // the peer ends when its input closes
    for (int i = 0; i < 50; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  NodePeer(const NodePeer&) = delete;
  NodePeer& operator=(const NodePeer&) = delete;

  // The JSON object of the first line: {"port": P, ...}.
  const json& announced() const { return announced_; }

 private:
  NodePeer() = default;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  json announced_;
};

}  // namespace kalvenor::test
