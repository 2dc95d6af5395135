// The request form both source clients send: one time-out from connecting to the last body byte, and the
// source's certificate switch.
#pragma once

#include <string>

#include "ipam/sources.hpp"
#include "platform/error_kinds.hpp"
#include "platform/http_client.hpp"

namespace kalvenor::ipam {

http::Request source_request(const SourceClientSettings& client, std::string method, std::string url,
                             http::HeaderList headers);

// A token a request header cannot carry: the header is named, never its value, which is a secret.
inline constexpr const ErrorKind& kBadHeaderValue = error_kind("ipam.badHeaderValue");

}  // namespace kalvenor::ipam
