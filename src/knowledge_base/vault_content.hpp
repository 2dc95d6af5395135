// The text of one vault file for indexing, with what the parse tells of its quality: Markdown notes read
// directly and cleaned of front matter, wiki links and embeds; every other type through the document parser.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"
#include "platform/result.hpp"

namespace kalvenor::knowledge_base {

inline constexpr const char* kScannedPdfWarning = "PDF 提取文本极少，可能是扫描件或图片型 PDF";

struct ParsedKnowledgeContent {
  std::string text;  // trimmed; may be empty
  std::optional<std::uint64_t> page_count;
  std::optional<std::string> warning;
  bool table_like = false;
  bool suspected_scanned = false;
};

// `document_type` is the lower-case extension without its dot; `named`, where given, is the file's name when `path`
// is a descriptor's. Reads the file, writes nothing.
Result<ParsedKnowledgeContent> parse_knowledge_document_content(const std::filesystem::path& path,
                                                                std::string_view document_type,
                                                                const std::filesystem::path& named = {});

// A note's body as plain text: front matter removed, wiki links as their shown text, embeds left out.
std::string vault_note_text(std::string_view note);

// What one vault synchronisation found, added up over its files.
struct ParseQualityReport {
  std::uint64_t total_documents = 0;
  std::uint64_t parsed_documents = 0;
  std::uint64_t indexed_documents = 0;
  std::uint64_t unchanged_documents = 0;
  std::uint64_t empty_documents = 0;
  std::uint64_t failed_documents = 0;
  std::uint64_t suspected_scanned_documents = 0;
  std::uint64_t table_like_documents = 0;
  std::uint64_t total_pages = 0;
  std::uint64_t total_slides = 0;
  std::uint64_t total_sheets = 0;
  std::map<std::string, std::uint64_t> by_type;
  std::vector<std::string> warnings;
};
void to_json(json& j, const ParseQualityReport& report);

}  // namespace kalvenor::knowledge_base
