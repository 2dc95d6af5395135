// A device CLI that loads a terminal: it echoes every keystroke at once, floods output until Ctrl+C arrives,
// and writes bursts of a given size. Talks on standard input and output (behind sshd or the Telnet server).
//
//   kalvenor_load_cli [--prompt TEXT]
//
// Commands: "flood" (lines without end until the byte 3 arrives; gives up by itself after two minutes),
// "trickle" (the same, one short line every 50 ms: a device that never stops but never fills a cap),
// "burst N" (N bytes of text, then "burst done"), "exit" (ends the session). An exec request (SSH_ORIGINAL_COMMAND)
// runs its one command and ends.
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

namespace {

constexpr auto kFloodLimit = std::chrono::minutes(2);

void write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(1, bytes.data(), bytes.size());
    if (n <= 0) std::exit(0);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// True when the byte 3 (Ctrl+C) is among the bytes waiting on standard input; other bytes are dropped.
bool interrupt_waiting() {
  pollfd input{0, POLLIN, 0};
  while (::poll(&input, 1, 0) > 0) {
    char buffer[64];
    ssize_t n = ::read(0, buffer, sizeof(buffer));
    if (n <= 0) std::exit(0);
    for (ssize_t i = 0; i < n; ++i) {
      if (buffer[i] == 3) return true;
    }
  }
  return false;
}

void flood(int lines_per_write, std::chrono::milliseconds pause) {
  const auto started = std::chrono::steady_clock::now();
  for (unsigned long line = 0; std::chrono::steady_clock::now() - started < kFloodLimit;) {
    std::string text;
    for (int i = 0; i < lines_per_write; ++i, ++line) {
      text += "flood line " + std::to_string(line) + " ................................................\r\n";
    }
    write_all(text);
    std::this_thread::sleep_for(pause);
    if (interrupt_waiting()) {
      write_all("^C\r\nflood interrupted\r\n");
      return;
    }
  }
}

void burst(std::size_t size) {
  const std::string line = std::string(62, 'x') + "\r\n";
  std::string block;
  while (block.size() < 65536) block += line;
  while (size > 0) {
    std::size_t part = std::min(size, block.size());
    write_all(std::string_view(block).substr(0, part));
    size -= part;
  }
  write_all("\r\nburst done\r\n");
}

}  // namespace

int main(int argc, char** argv) {
  std::string prompt = "load> ";
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string_view(argv[i]) == "--prompt") prompt = argv[i + 1];
  }
  if (const char* command = std::getenv("SSH_ORIGINAL_COMMAND"); command && *command) {
    if (std::string_view(command) == "flood") flood(16, std::chrono::milliseconds(0));
    return 0;
  }
  termios saved{};
  bool raw = isatty(0) && tcgetattr(0, &saved) == 0;
  if (raw) {
    termios settings = saved;
    cfmakeraw(&settings);
    tcsetattr(0, TCSANOW, &settings);
  }
  write_all(prompt);
  std::string line;
  bool skip_line_feed = false;
  while (true) {
    char c;
    if (::read(0, &c, 1) != 1) break;
    if (c == '\n' && skip_line_feed) {
      skip_line_feed = false;
      continue;
    }
    skip_line_feed = false;
    if (c == 3) {
      line.clear();
      write_all("^C\r\n" + prompt);
    } else if (c == '\r' || c == '\n') {
      skip_line_feed = c == '\r';
      write_all("\r\n");
      if (line == "flood") {
        flood(16, std::chrono::milliseconds(0));
      } else if (line == "trickle") {
        flood(1, std::chrono::milliseconds(50));
      } else if (line.starts_with("burst ")) {
        burst(std::strtoull(line.c_str() + 6, nullptr, 10));
      } else if (line == "exit") {
        break;
      } else if (!line.empty()) {
        write_all("unknown command: " + line + "\r\n");
      }
      line.clear();
      write_all(prompt);
    } else if (c == 127 || c == 8) {
      if (!line.empty()) {
        line.pop_back();
        write_all("\b \b");
      }
    } else {
      line.push_back(c);
      write_all(std::string_view(&c, 1));
    }
  }
  if (raw) tcsetattr(0, TCSANOW, &saved);
  return 0;
}
