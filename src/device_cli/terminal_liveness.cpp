#include "device_cli/terminal_liveness.hpp"

#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>

namespace kalvenor::device_cli {

PeerSilence peer_silence(int socket) {
  tcp_info info{};
  socklen_t length = sizeof info;
  if (::getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return {};
  const std::chrono::milliseconds data(info.tcpi_last_data_recv);
  return {data, std::min(data, std::chrono::milliseconds(info.tcpi_last_ack_recv))};
}

std::string silence_note() {
  return fmt::format("\r\n[连接已断开：设备已 {} 秒没有任何回应，保活请求也无应答]\r\n", kSilenceLimit.count());
}

}  // namespace kalvenor::device_cli
