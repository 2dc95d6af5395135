// How an interactive terminal, SSH or Telnet, tells a live device from one gone without a word (a cut route, a
// hung device): it sends a keep-alive every kKeepAliveInterval, and a device that sends nothing back for
// kSilenceLimit is taken for gone; the terminal then ends with silence_note() in its output.
#pragma once

#include <chrono>
#include <string>

namespace kalvenor::device_cli {

inline constexpr std::chrono::seconds kKeepAliveInterval{10};
inline constexpr std::chrono::seconds kSilenceLimit{30};

// How long the peer of a connected TCP socket has been silent, by the kernel's count: since its last data, and
// since the last segment of any kind (data or an acknowledgement of ours). Zero when the socket cannot say.
struct PeerSilence {
  std::chrono::milliseconds since_data{0};
  std::chrono::milliseconds since_any{0};
};
PeerSilence peer_silence(int socket);

// The line a terminal's output ends with when its device fell silent.
std::string silence_note();

}  // namespace kalvenor::device_cli
