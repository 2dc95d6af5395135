// The parsers of the single file types, behind parse_document_file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "document_parser/document_parser.hpp"

namespace kalvenor::document_parser::detail {

ParseResult failure(Error error);
// The failure of a document of the format `kind` (PDF, DOCX, ...), quoting why.
ParseResult format_failure(std::string_view kind, const Error& reason);
ParseResult success(std::string text, std::optional<std::uint64_t> page_count = std::nullopt);

// The next tag at or after `from`: its name (the first white-space-separated word inside the brackets, any
// leading "/" kept) and where the text after its ">" starts; nothing when no "<" with a later ">" is left.
struct Tag {
  std::string_view name;
  std::string_view inside;  // everything between the brackets
  std::size_t open = 0;     // where its "<" stands
  std::size_t after = 0;
};
std::optional<Tag> next_tag(std::string_view xml, std::size_t from);

// extract_tag_values, with blank values kept when asked.
std::vector<std::string> tag_values(std::string_view xml, std::string_view name, bool keep_blank);

// The Office packages, from the file's bytes.
ParseResult parse_docx(const std::string& bytes);
ParseResult parse_pptx(const std::string& bytes);
ParseResult parse_xlsx(const std::string& bytes);

ParseResult parse_pdf(const std::filesystem::path& path);

}  // namespace kalvenor::document_parser::detail
