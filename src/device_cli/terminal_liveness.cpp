#include "device_cli/terminal_liveness.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>

#include "device_cli/shell_reader.hpp"

namespace kalvenor::device_cli {

PeerSilence peer_silence(int socket) {
  tcp_info info{};
  socklen_t length = sizeof info;
  if (::getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return {};
  const std::chrono::milliseconds data(info.tcpi_last_data_recv);
  return {data, std::min(data, std::chrono::milliseconds(info.tcpi_last_ack_recv))};
}

Error terminal_silent(const ErrorKind& kind, std::string_view address) {
  return device_silent(kind, address, kSilenceLimit, "终端会话");
}

}  // namespace kalvenor::device_cli
