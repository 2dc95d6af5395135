// A numeric socket address read from text, for the clients that connect with plain sockets.
#pragma once

#include <sys/socket.h>

#include <optional>
#include <string_view>

namespace kalvenor::net {

struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
};

// Parses "a.b.c.d:port" or "[v6]:port"; host names are never resolved.
std::optional<SocketAddress> parse_socket_address(std::string_view text);

}  // namespace kalvenor::net
