// Where in its document a chunk came from, derived from the chunk's own text, and the chunk's token count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json.hpp"

namespace kalvenor::knowledge_base {

struct ChunkMetadata {
  std::string document_type;
  std::string upload_time;
  std::string folder_id;
  std::optional<std::string> source_label;
  std::optional<std::uint64_t> page_number;
  std::optional<std::uint64_t> slide_number;
  std::optional<std::string> sheet_name;
  std::optional<std::string> section_path;

  bool operator==(const ChunkMetadata&) const = default;
};

// All eight keys are written; reading requires the three strings and defaults the rest to null.
void to_json(json& j, const ChunkMetadata& metadata);
void from_json(const json& j, ChunkMetadata& metadata);

ChunkMetadata build_chunk_metadata(std::string_view document_type, std::string_view upload_time,
                                   std::string_view folder_id, std::string_view chunk_text);

// The first run of ASCII digits after the first (ASCII case-insensitive) occurrence of `prefix` in `text`.
std::optional<std::uint64_t> extract_number_after_prefix(std::string_view text, std::string_view prefix);

// Token count of a chunk text in cl100k_base tokens (a quarter of its bytes should the encoder be missing).
std::size_t count_tokens(std::string_view text);

}  // namespace kalvenor::knowledge_base
