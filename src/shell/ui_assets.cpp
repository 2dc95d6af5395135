#include "shell/ui_assets.hpp"

#include <brotli/decode.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "platform/error_kinds.hpp"

namespace kalvenor::shell {

const EmbeddedAsset* find_asset(std::string_view path) {
  if (path.empty() || path == "/") path = "/index.html";
  auto table = embedded_assets();
  auto it = std::lower_bound(table.begin(), table.end(), path,
                             [](const EmbeddedAsset& a, std::string_view p) { return std::string_view(a.path) < p; });
  if (it == table.end() || std::string_view(it->path) != path) return nullptr;
  return &*it;
}

Result<std::string> decompress_asset(const EmbeddedAsset& asset) {
  std::string out(asset.size, '\0');
  std::size_t produced = out.size();
  const auto compressed_size = static_cast<std::size_t>(asset.compressed_end - asset.compressed_begin);
  auto status = BrotliDecoderDecompress(compressed_size, asset.compressed_begin, &produced,
                                        reinterpret_cast<std::uint8_t*>(out.data()));
  if (status != BROTLI_DECODER_RESULT_SUCCESS || produced != asset.size) {
    return fail(error_kind("ui.assetDamaged"), {{"path", std::string(asset.path)}});
  }
  return out;
}

}  // namespace kalvenor::shell
