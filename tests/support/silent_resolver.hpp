// A resolver that never answers, for a child process of a test (EXPECT_EXIT): a mount namespace of its own whose
// /etc/resolv.conf names a DNS server on a loopback address that takes queries and stays silent, with the
// resolver's own time-out at 30 s. Host names then hang in getaddrinfo, except the one its /etc/hosts names
// (127.0.0.1, answered at once); numeric addresses are unaffected. The server can be made to answer slowly.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kalvenor::test {

// Ends the child with `code`, saying why on stderr (a failed check is 1, a setup that could not be made 2).
[[noreturn]] inline void quit_child(int code, const std::string& why) {
  std::fprintf(stderr, "%s\n", why.c_str());
  std::fflush(stderr);
  std::_Exit(code);
}

// A name only the silent server is asked about.
inline constexpr const char* kSilentlyResolvedName = "silent-resolver.kalvenor.test";

// A name the child's /etc/hosts answers, as 127.0.0.1.
inline constexpr const char* kLocallyResolvedName = "hosts-file.kalvenor.test";

// Covers `target` with a file of `text` in the child's mount namespace, or quits it with 2.
inline void cover_file(const std::string& target, const std::string& text) {
  char path[] = "/tmp/kalvenor-cover-XXXXXX";
  const int file = ::mkstemp(path);
  if (file < 0 || ::write(file, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
    quit_child(2, "no file to cover " + target);
  ::close(file);
  if (!std::filesystem::exists(target)) quit_child(2, "no " + target + " to cover");
  if (::mount(path, target.c_str(), nullptr, MS_BIND, nullptr) != 0) quit_child(2, "cannot cover " + target);
  ::unlink(path);
}

// Sets the silent resolver up in the calling child, or quits it with 2. Answers the server's socket: what it was
// asked can be read off it.
inline int enter_silent_resolver() {
  if (::unshare(CLONE_NEWNS) != 0) quit_child(2, "no mount namespace of its own");
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) quit_child(2, "cannot make mounts private");
  const std::string server = fmt::format("127.89.{}.{}", (::getpid() >> 8) % 250, ::getpid() % 250 + 1);
  const int silent = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(53);
  ::inet_pton(AF_INET, server.c_str(), &at.sin_addr);
  if (::bind(silent, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) quit_child(2, "cannot bind " + server + ":53");
  cover_file("/etc/resolv.conf", "nameserver " + server + "\noptions timeout:30 attempts:1\n");
  cover_file("/etc/hosts", fmt::format("127.0.0.1 localhost {}\n::1 localhost\n", kLocallyResolvedName));
  return silent;
}

// `name` as a DNS query carries it: each label after its length, then a zero.
inline std::string dns_name(const std::string& name) {
  std::string out;
  std::size_t at = 0;
  while (at <= name.size()) {
    const auto dot = std::min(name.find('.', at), name.size());
    out += static_cast<char>(dot - at);
    out += name.substr(at, dot - at);
    at = dot + 1;
  }
  return out + '\0';
}

// The queries the server took since it was last read (read off its socket without waiting).
inline std::vector<std::string> queries(int server) {
  std::vector<std::string> taken;
  std::array<char, 1500> query{};
  for (int i = 0; i < 100'000; ++i) {
    const auto got = ::recv(server, query.data(), query.size(), MSG_DONTWAIT);
    if (got <= 0) break;
    taken.emplace_back(query.data(), static_cast<std::size_t>(got));
  }
  return taken;
}

// How many of `taken` ask about `name`.
inline long naming(const std::vector<std::string>& taken, const std::string& name) {
  const std::string wanted = dns_name(name);
  return std::count_if(taken.begin(), taken.end(),
                       [&](const std::string& query) { return query.find(wanted) != std::string::npos; });
}

// From now on the server answers each query: an IPv4 one after `delay` with 127.0.0.1, any other at once with no
// address (a lookup then takes `delay`). For the rest of the child's life, or its next 10,000 queries.
inline void answer_after(int server, std::chrono::milliseconds delay) {
  std::thread([server, delay] {
    std::array<char, 1500> query{};
    for (int answered = 0; answered < 10'000; ++answered) {
      sockaddr_in from{};
      socklen_t length = sizeof from;
      const auto got = ::recvfrom(server, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
      if (got < 12) continue;
      std::size_t end = 12;  // past the question's name, then its type and class
      while (end < static_cast<std::size_t>(got) && query[end] != 0) end += static_cast<unsigned char>(query[end]) + 1;
      end += 5;
      if (end > static_cast<std::size_t>(got)) continue;
      const bool ipv4 = query[end - 4] == 0 && query[end - 3] == 1;
      std::string answer(query.data(), 2);
      answer += std::string("\x81\x80\x00\x01\x00", 5) + (ipv4 ? '\x01' : '\x00') + std::string(4, '\0');
      answer.append(query.data() + 12, end - 12);
      if (ipv4) answer += std::string("\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04\x7f\x00\x00\x01", 16);
      if (ipv4) std::this_thread::sleep_for(delay);
      ::sendto(server, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
    }
  }).detach();
}

}  // namespace kalvenor::test
