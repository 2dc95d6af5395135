#include "knowledge_base/vault_content.hpp"

#include <fmt/format.h>

#include "document_parser/document_parser.hpp"
#include "platform/encoding.hpp"
#include "platform/text.hpp"
#include "platform/error_kinds.hpp"

namespace kalvenor::knowledge_base {

namespace {

// Fewer characters than this that are not white space, on counted pages, suggest a scan without a text layer.
constexpr std::size_t kScannedPdfMinChars = 80;

// The shown text of a wiki link's inner text: the alias, else the target without its heading.
std::string link_text(std::string_view inner) {
  if (auto bar = inner.find('|'); bar != std::string_view::npos) {
    std::string alias = trim_white_space(inner.substr(bar + 1));
    return alias.empty() ? trim_white_space(inner.substr(0, bar)) : alias;
  }
  if (auto hash = inner.find('#'); hash != std::string_view::npos) return trim_white_space(inner.substr(0, hash));
  return trim_white_space(inner);
}

std::size_t visible_chars(std::string_view text) {
  std::size_t n = 0;
  for (char32_t cp : encoding::decode_utf8_lossy(text)) {
    if (!is_white_space(cp)) ++n;
  }
  return n;
}

}  // namespace

std::string vault_note_text(std::string_view note) {
  std::string text = replace_all(note, "\r\n", "\n");
  std::string_view body = text;
  if (body.starts_with("---\n")) {
    std::size_t close = body.find("\n---\n", 4);
    if (close != std::string_view::npos) body.remove_prefix(close + 5);
  }
  std::string out;
  out.reserve(body.size());
  for (std::size_t i = 0; i < body.size();) {
    bool embed = body.substr(i).starts_with("![[");
    if (embed || body.substr(i).starts_with("[[")) {
      std::size_t open = i + (embed ? 3 : 2);
      std::size_t close = body.find("]]", open);
      if (close != std::string_view::npos) {
        if (!embed) out += link_text(body.substr(open, close - open));
        i = close + 2;
        continue;
      }
    }
    out += body[i];
    ++i;
  }
  return trim_white_space(out);
}

Result<ParsedKnowledgeContent> parse_knowledge_document_content(const std::filesystem::path& path,
                                                                std::string_view document_type,
                                                                const std::filesystem::path& named) {
  ParsedKnowledgeContent content;
  if (document_type == "md" || document_type == "markdown") {
    auto bytes = document_parser::read_document_bytes(path, named);
    if (!bytes) return fail(bytes.error().error);
    if (!encoding::is_valid_utf8(*bytes)) return fail(error_kind("kb.notUtf8"));
    content.text = vault_note_text(*bytes);
    content.table_like = content.text.find('|') != std::string::npos && content.text.find('\n') != std::string::npos;
    return content;
  }
  // The file itself is parsed, not its path's written form: a backslash in a file name stays a character.
  auto parsed = document_parser::parse_document_file(path, named);
  if (!parsed.success) {
    if (!parsed.error) return fail(error_kind("kb.parseFailedSilently"));
    return fail(*parsed.error);
  }
  content.text = trim_white_space(parsed.text);
  content.page_count = parsed.page_count;
  if (document_type == "pdf" && content.page_count.value_or(0) >= 1 &&
      visible_chars(content.text) < kScannedPdfMinChars) {
    content.suspected_scanned = true;
    content.warning = kScannedPdfWarning;
  }
  content.table_like =
      document_type == "xlsx" || document_type == "csv" || content.text.find("\n|") != std::string::npos;
  return content;
}

void to_json(json& j, const ParseQualityReport& r) {
  j = json::object();
  j["totalDocuments"] = r.total_documents;
  j["parsedDocuments"] = r.parsed_documents;
  j["indexedDocuments"] = r.indexed_documents;
  j["unchangedDocuments"] = r.unchanged_documents;
  j["emptyDocuments"] = r.empty_documents;
  j["failedDocuments"] = r.failed_documents;
  j["suspectedScannedDocuments"] = r.suspected_scanned_documents;
  j["tableLikeDocuments"] = r.table_like_documents;
  j["totalPages"] = r.total_pages;
  j["totalSlides"] = r.total_slides;
  j["totalSheets"] = r.total_sheets;
  j["byType"] = r.by_type;
  j["warnings"] = r.warnings;
}

}  // namespace kalvenor::knowledge_base
