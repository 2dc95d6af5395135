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
