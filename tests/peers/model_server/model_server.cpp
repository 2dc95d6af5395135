#include "peers/model_server/model_server.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/http_client.hpp"

namespace kalvenor::test {

namespace {

json fetch_json(const std::string& method, const std::string& url) {
  http::Request request;
  request.method = method;
  request.url = url;
  request.total_timeout = std::chrono::milliseconds(5000);
  auto answer = http::perform(request);
  EXPECT_TRUE(answer) << (answer ? "" : answer.error().description);
  if (!answer) return json();
  auto parsed = parse_json(answer->body);
  EXPECT_TRUE(parsed);
  return parsed ? *parsed : json();
}

}  // namespace

std::unique_ptr<ModelServer> ModelServer::start(const std::string& scenario) {
  int in_pipe[2];
  int out_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe failed";
    return nullptr;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in_pipe[0], STDIN_FILENO);
    ::dup2(out_pipe[1], STDOUT_FILENO);
    ::execl(KALVENOR_NODE, KALVENOR_NODE, KALVENOR_MODEL_SERVER_SCRIPT, "--scenario", scenario.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  std::unique_ptr<ModelServer> server(new ModelServer());
  server->pid_ = pid;
  server->stdin_fd_ = in_pipe[1];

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
  auto ports = parse_json(line.substr(0, line.find('\n')));
  if (!ports || !ports->is_object() || !ports->contains("port")) {
    ADD_FAILURE() << "the model server did not start: " << line;
    return nullptr;
  }
  server->port_ = (*ports)["port"].get<std::uint16_t>();
  server->second_port_ = (*ports)["secondPort"].get<std::uint16_t>();
  return server;
}

ModelServer::~ModelServer() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);  // the server ends when its input closes
  for (int i = 0; i < 50; ++i) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

std::string ModelServer::url(const std::string& path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }

json ModelServer::requests() const { return fetch_json("GET", url("/__log")); }

void ModelServer::clear_log() const { (void)fetch_json("DELETE", url("/__log")); }

int ModelServer::second_port_hits() const { return fetch_json("GET", url("/raw/second-hits")).value("hits", -1); }

}  // namespace kalvenor::test
