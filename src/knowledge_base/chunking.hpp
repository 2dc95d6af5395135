// Cutting document text into token-bounded chunks along its own headings, and the chunk records built from
// them. Sizes are cl100k_base token counts; the functions keep no state between calls.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "knowledge_base/store.hpp"

namespace kalvenor::knowledge_base {

class Cl100kEncoder;

// What both ingestion paths pass.
inline constexpr std::size_t kChunkMaxTokens = 400;
inline constexpr std::size_t kChunkOverlapTokens = 60;

// A numbered title, a chapter line, a Markdown heading.
bool is_heading_line(std::string_view line);
// Plain text with its heading lines turned into level-two Markdown headings, every line trimmed.
std::string auto_markdownify(std::string_view text);

// Sections by heading, each cut by chunk_text_recursive; a chunk under a heading starts with "[A > B]" and a
// blank line.
std::vector<std::string> chunk_text_markdown(std::string_view text, std::size_t max_tokens, std::size_t overlap_tokens);
// One section cut at paragraphs, then lines, carrying an overlap of trailing sentences into the next chunk;
// chunks under 20 tokens are dropped.
std::vector<std::string> chunk_text_recursive(std::string_view content, std::size_t max_tokens,
                                              std::size_t overlap_tokens);
// The same by characters (four per token), for when the encoder is missing.
std::vector<std::string> chunk_text_fallback(std::string_view content, std::size_t max_tokens,
                                             std::size_t overlap_tokens);
// The trailing sentences of `text` that fit in `overlap_tokens`, joined with "。".
std::string extract_overlap(std::string_view text, const Cl100kEncoder& encoder, std::size_t overlap_tokens);

struct ChunkSource {
  std::string document_id;
  std::string document_name;
  std::string document_type;
  std::string upload_time;
  std::string folder_id;
};
// One record per chunk text paired in order with an embedding; surplus chunks without one are left out.
std::vector<DocumentChunk> build_document_chunks(const ChunkSource& source, const std::vector<std::string>& chunks,
                                                 const std::vector<std::vector<float>>& embeddings);

}  // namespace kalvenor::knowledge_base
