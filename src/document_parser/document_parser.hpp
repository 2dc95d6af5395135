// One local file to lightly Markdown-shaped text for the knowledge base: PDF pages, slides and worksheets become
// level-two headings, tables become pipe tables. PDF, DOCX, XLSX, PPTX, CSV, plain text and Markdown; the
// Office packages are read with a small tag scanner over their XML parts. Stateless; safe on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"
#include "platform/result.hpp"

namespace kalvenor::document_parser {

// Files, and every entry inflated from an Office package, are refused past this size.
inline constexpr std::uint64_t kMaxDocumentBytes = 256ull << 20;

struct ParseResult {
  bool success = false;
  std::string text;
  std::optional<Error> error;  // sent as a kinded line
  std::optional<std::uint64_t> page_count;
};
void to_json(json& j, const ParseResult& result);

// A file read whole: past kMaxDocumentBytes it is refused (too_large, with the size message) before or while it
// is read; any other failure is the file act's failure, naming `named` (by default `path`): a file held open is read
// through its descriptor's path, which means nothing to the reader of the failure.
struct ReadFailure {
  bool too_large = false;
  Error error;
};
std::expected<std::string, ReadFailure> read_document_bytes(const std::filesystem::path& path,
                                                            const std::filesystem::path& named = {});

// Never fails outside the result. The type is told by the extension of `named` (by default `path` itself): a file
// held open is read through its descriptor's path under the name it was picked by.
ParseResult parse_document_file(const std::filesystem::path& path, const std::filesystem::path& named = {});

// The values of every element whose local name (after any namespace prefix) is `name`, entities decoded; blank
// values are left out. Elements are not nested: a value runs to the first closing tag of its name.
std::vector<std::string> extract_tag_values(std::string_view xml, std::string_view name);
// The five predefined entities, each replaced over the whole text in turn; numeric references stay.
std::string decode_xml_entities(std::string_view text);
// A pipe table: the first row is the header; short rows are filled with empty cells.
std::string rows_to_markdown_table(const std::vector<std::vector<std::string>>& rows);

}  // namespace kalvenor::document_parser
