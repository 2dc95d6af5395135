// What every NetBox client of the core shares: the Authorization value made of a token, and the rule that keeps
// a server's paging links on the configured server.
#pragma once

#include <string>
#include <string_view>

namespace kalvenor {

// The token trimmed; "Token …" and "Bearer …" as typed (any case) stay; a version 2 token ("nbt_…") is a bearer
// token; any other becomes "Token {token}".
std::string build_netbox_auth_header(std::string_view token);

// `next` reduced to its path and query on the origin (scheme, user part, host, port) of `base`: a link naming
// another host never takes the token there.
std::string onto_origin(std::string_view base, std::string_view next);

// `text` as one query value: every byte but the unreserved ones (RFC 3986) as %XX.
std::string percent_encode(std::string_view text);

}  // namespace kalvenor
