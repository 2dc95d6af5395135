#include "knowledge_base/chunk_metadata.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "knowledge_base/cl100k.hpp"
#include "platform/record_reader.hpp"
#include "platform/text.hpp"

namespace kalvenor::knowledge_base {

namespace {

std::optional<std::uint64_t> optional_unsigned(RecordReader& fields, std::string_view key) {
  auto value = fields.optional_int64(key);
  if (!value) return std::nullopt;
  if (*value < 0) refuse_value(json(*value), "u32");
  return static_cast<std::uint64_t>(*value);
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The heading path a chunk names: a bracketed first line ("[A > B]") written by the chunker, else the first
// Markdown heading line.
std::optional<std::string> section_path_of(std::string_view text) {
  std::string_view first = text.substr(0, text.find('\n'));
  if (first.ends_with('\r')) first.remove_suffix(1);
  std::string line = trim_white_space(first);
  if (line.size() >= 3 && line.starts_with('[') && line.ends_with(']')) {
    std::string_view inner = line;
    while (inner.starts_with('[')) inner.remove_prefix(1);
    while (inner.ends_with(']')) inner.remove_suffix(1);
    std::string path = trim_white_space(inner);
    if (!path.empty()) return path;
  }
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string trimmed = trim_white_space(text.substr(start, end - start));
    if (trimmed.starts_with('#')) {
      std::size_t hashes = std::min(trimmed.find_first_not_of('#'), trimmed.size());
      std::string rest = trim_white_space(std::string_view(trimmed).substr(hashes));
      if (!rest.empty()) return rest;
    }
    start = end + 1;
  }
  return std::nullopt;
}

std::optional<std::string> sheet_name_of(std::string_view path) {
  std::string_view rest;
  if (path.starts_with("Sheet:")) {
    rest = path.substr(6);
  } else if (path.starts_with("Sheet\uFF1A")) {
    rest = path.substr(std::string_view("Sheet\uFF1A").size());
  } else {
    return std::nullopt;
  }
  std::string name = trim_white_space(rest);
  if (name.empty()) return std::nullopt;
  return name;
}

}  // namespace

void to_json(json& j, const ChunkMetadata& m) {
  j = json::object();
  j["documentType"] = m.document_type;
  j["uploadTime"] = m.upload_time;
  j["folderId"] = m.folder_id;
  j["sourceLabel"] = m.source_label;
  j["pageNumber"] = m.page_number;
  j["slideNumber"] = m.slide_number;
  j["sheetName"] = m.sheet_name;
  j["sectionPath"] = m.section_path;
}

void from_json(const json& j, ChunkMetadata& m) {
  RecordReader fields(j, "ChunkMetadata", 8);
  m.document_type = fields.text("documentType");
  m.upload_time = fields.text("uploadTime");
  m.folder_id = fields.text("folderId");
  m.source_label = fields.optional_text("sourceLabel");
  m.page_number = optional_unsigned(fields, "pageNumber");
  m.slide_number = optional_unsigned(fields, "slideNumber");
  m.sheet_name = fields.optional_text("sheetName");
  m.section_path = fields.optional_text("sectionPath");
  fields.finish();
}

std::optional<std::uint64_t> extract_number_after_prefix(std::string_view text, std::string_view prefix) {
  std::string haystack = ascii_lower(text);
  std::size_t at = haystack.find(ascii_lower(prefix));
  if (at == std::string::npos) return std::nullopt;
  std::size_t i = at + prefix.size();
  while (i < haystack.size() && (haystack[i] < '0' || haystack[i] > '9')) ++i;
  std::size_t end = i;
  while (end < haystack.size() && haystack[end] >= '0' && haystack[end] <= '9') ++end;
  if (end == i) return std::nullopt;
  std::uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(haystack.data() + i, haystack.data() + end, value);
  if (ec != std::errc() || ptr != haystack.data() + end) return std::nullopt;
  return value;
}

ChunkMetadata build_chunk_metadata(std::string_view document_type, std::string_view upload_time,
                                   std::string_view folder_id, std::string_view chunk_text) {
  ChunkMetadata m;
  m.document_type = document_type;
  m.upload_time = upload_time;
  m.folder_id = folder_id;
  m.section_path = section_path_of(chunk_text);
  std::string_view path = m.section_path ? std::string_view(*m.section_path) : std::string_view();
  if (document_type == "pdf") m.page_number = extract_number_after_prefix(path, "page");
  if (document_type == "pptx") m.slide_number = extract_number_after_prefix(path, "slide");
  if (document_type == "xlsx" || document_type == "csv") m.sheet_name = sheet_name_of(path);
  if (m.page_number) {
    m.source_label = fmt::format("PDF 第 {} 页", *m.page_number);
  } else if (m.slide_number) {
    m.source_label = fmt::format("Slide {}", *m.slide_number);
  } else if (m.sheet_name) {
    m.source_label = fmt::format("Sheet: {}", *m.sheet_name);
  } else {
    m.source_label = m.section_path;
  }
  return m;
}

std::size_t count_tokens(std::string_view text) {
  if (const auto* encoder = Cl100kEncoder::shared()) return encoder->count(text);
  return text.size() / 4;
}

}  // namespace kalvenor::knowledge_base
