// The built interface compiled into the program: each file brotli-compressed at build time, keyed by its path
// ("/index.html", "/assets/...", "/logo.png").
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace kalvenor::shell {

// Sent with every file of the embedded interface, by the app scheme and by the test bridge. Scripts come only
// from the interface itself (no inline or injected script, no eval); styles may be inline (the components set
// them); no plugins, frames or foreign form targets. The page talks to model providers and an enterprise master
// itself, so it may connect to any web address, and to the loopback bridge's WebSocket.
inline constexpr const char* kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
    "font-src 'self' data:; connect-src 'self' http: https: ws://127.0.0.1:* ws://localhost:*; "
    "object-src 'none'; frame-src 'none'; worker-src 'self'; base-uri 'none'; form-action 'self'; "
    "frame-ancestors 'none'";

struct EmbeddedAsset {
  const char* path;
  const char* mime;
  const std::uint8_t* compressed_begin;
  const std::uint8_t* compressed_end;
  std::size_t size;  // once decompressed
};

// The table, sorted by path (generated at build time).
std::span<const EmbeddedAsset> embedded_assets();

// The asset for a request path; "/" and "" mean "/index.html". Null when there is none.
const EmbeddedAsset* find_asset(std::string_view path);

Result<std::string> decompress_asset(const EmbeddedAsset& asset);

}  // namespace kalvenor::shell
