// The parsers of the single file types, behind parse_document_file.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "document_parser/document_parser.hpp"

namespace kalvenor::document_parser::detail {

ParseResult failure(std::string message);
ParseResult success(std::string text, std::optional<std::uint64_t> page_count = std::nullopt);

// extract_tag_values, with blank values kept when asked.
std::vector<std::string> tag_values(std::string_view xml, std::string_view name, bool keep_blank);

// The Office packages, from the file's bytes.
ParseResult parse_docx(const std::string& bytes);
ParseResult parse_pptx(const std::string& bytes);
ParseResult parse_xlsx(const std::string& bytes);

ParseResult parse_pdf(const std::filesystem::path& path);

}  // namespace kalvenor::document_parser::detail
