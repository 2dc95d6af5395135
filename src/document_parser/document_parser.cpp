#include "document_parser/document_parser.hpp"

#include <fmt/format.h>

#include <array>
#include <cctype>
#include <fstream>
#include <system_error>

#include "document_parser/internal.hpp"
#include "platform/encoding.hpp"
#include "platform/error_kinds.hpp"
#include "platform/files.hpp"
#include "platform/kinded_lines.hpp"
#include "platform/text.hpp"

namespace kalvenor::document_parser {

namespace fs = std::filesystem;

namespace detail {

ParseResult failure(Error error) { return ParseResult{false, {}, std::move(error), std::nullopt}; }

ParseResult format_failure(std::string_view kind, const Error& reason) {
  return failure(
      error_with_cause(error_kind("document.formatFailed"), {{"kind", std::string(kind)}}, "reason", reason));
}

ParseResult success(std::string text, std::optional<std::uint64_t> page_count) {
  return ParseResult{true, std::move(text), std::nullopt, page_count};
}

}  // namespace detail

namespace {

std::string lower_extension(const fs::path& path) {
  std::string extension = path.extension().string();
  if (extension.empty()) return {};
  extension.erase(0, 1);
  if (!encoding::is_valid_utf8(extension)) return {};
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return extension;
}

Error size_failure(std::uintmax_t size) {
  return make_error(error_kind("document.tooLarge"), {{"size", std::to_string(size)}});
}

std::unexpected<ReadFailure> too_large(std::uintmax_t size) {
  return std::unexpected(ReadFailure{true, size_failure(size)});
}
std::unexpected<ReadFailure> system_failure(const fs::path& path, int error) {
  return std::unexpected(ReadFailure{false, files::io_failure(files::FileAct::Read, path.string(), error)});
}

ParseResult parse_plain(const fs::path& path, const fs::path& named, std::string_view label, bool as_csv) {
  auto bytes = read_document_bytes(path, named);
  if (!bytes && bytes.error().too_large) return detail::failure(bytes.error().error);
  const ErrorParams kind = {{"kind", std::string(label)}};
  if (!bytes)
    return detail::failure(error_with_cause(error_kind("document.readFailed"), kind, "reason", bytes.error().error));
  if (!encoding::is_valid_utf8(*bytes)) return detail::failure(make_error(error_kind("document.notUtf8"), kind));
  if (as_csv) return detail::success("## Sheet: CSV\n" + *bytes);
  return detail::success(std::move(*bytes));
}

ParseResult parse_package(const fs::path& path, const fs::path& named, ParseResult (*parse)(const std::string&)) {
  auto bytes = read_document_bytes(path, named);
  if (!bytes && bytes.error().too_large) return detail::failure(bytes.error().error);
  if (!bytes)
    return detail::failure(error_with_cause(error_kind("document.packageUnread"), {}, "reason", bytes.error().error));
  return parse(*bytes);
}

bool name_matches(std::string_view element, std::string_view name) {
  if (!element.ends_with(name)) return false;
  std::size_t prefix = element.size() - name.size();
  return prefix == 0 || element[prefix - 1] == ':';
}

}  // namespace

std::optional<detail::Tag> detail::next_tag(std::string_view xml, std::size_t from) {
  std::size_t open = xml.find('<', from);
  if (open == std::string_view::npos) return std::nullopt;
  std::size_t close = xml.find('>', open + 1);
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view tag = xml.substr(open + 1, close - open - 1);
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  std::size_t start = 0;
  while (start < tag.size() && is_space(tag[start])) ++start;
  std::size_t end = start;
  while (end < tag.size() && !is_space(tag[end])) ++end;
  return Tag{tag.substr(start, end - start), tag, open, close + 1};
}

std::expected<std::string, ReadFailure> read_document_bytes(const fs::path& path, const fs::path& named) {
  const fs::path& shown = named.empty() ? path : named;
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  if (ec) return system_failure(shown, ec.value());
  if (size > kMaxDocumentBytes) return too_large(size);
  std::ifstream in(path, std::ios::binary);
  if (!in) return system_failure(shown, errno);
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(size));
  std::array<char, 64 * 1024> chunk{};
  while (in) {
    in.read(chunk.data(), chunk.size());
    bytes.append(chunk.data(), static_cast<std::size_t>(in.gcount()));
    // A file that grew while it was read is refused rather than read past the limit.
    if (bytes.size() > kMaxDocumentBytes) return too_large(bytes.size());
  }
  if (in.bad()) return system_failure(shown, EIO);
  return bytes;
}

void to_json(json& j, const ParseResult& result) {
  j = json::object();
  j["success"] = result.success;
  j["text"] = result.text;
  j["error"] = result.error ? kinded_line(*result.error) : json(nullptr);
  j["page_count"] = result.page_count;
}

ParseResult parse_document_file(const fs::path& path, const fs::path& named) {
  std::string extension = lower_extension(named.empty() ? path : named);
  if (extension == "md" || extension == "markdown") return parse_plain(path, named, "Markdown", false);
  if (extension == "txt") return parse_plain(path, named, "TXT", false);
  if (extension == "csv") return parse_plain(path, named, "CSV", true);
  if (extension == "pdf") {
    // poppler reads the file itself; the size is checked first all the same.
    std::error_code ec;
    auto size = fs::file_size(path, ec);
    if (!ec && size > kMaxDocumentBytes) return detail::failure(size_failure(size));
    return detail::parse_pdf(path);
  }
  if (extension == "docx") return parse_package(path, named, detail::parse_docx);
  if (extension == "pptx") return parse_package(path, named, detail::parse_pptx);
  if (extension == "xlsx") return parse_package(path, named, detail::parse_xlsx);
  return detail::failure(make_error(error_kind("document.unsupported"), {{"extension", extension}}));
}

std::string decode_xml_entities(std::string_view text) {
  static constexpr std::pair<std::string_view, std::string_view> kEntities[] = {
      {"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}, {"&quot;", "\""}, {"&apos;", "'"}};
  std::string out(text);
  for (const auto& [entity, replacement] : kEntities) {
    if (out.find(entity) != std::string::npos) out = replace_all(out, entity, replacement);
  }
  return out;
}

std::vector<std::string> extract_tag_values(std::string_view xml, std::string_view name) {
  return detail::tag_values(xml, name, false);
}

std::vector<std::string> detail::tag_values(std::string_view xml, std::string_view name, bool keep_blank) {
  std::vector<std::string> values;
  std::size_t p = 0;
  while (auto tag = next_tag(xml, p)) {
    std::string_view element = tag->name;
    bool closing = element.starts_with('/');
    if (closing) element.remove_prefix(1);
    p = tag->after;
    if (closing || !name_matches(element, name)) continue;
    std::string closing_tag = fmt::format("</{}>", element);
    std::size_t end = xml.find(closing_tag, p);
    if (end == std::string_view::npos) continue;
    std::string value = decode_xml_entities(xml.substr(p, end - p));
    if (keep_blank || !trim_white_space(value).empty()) values.push_back(std::move(value));
    p = end + closing_tag.size();
  }
  return values;
}

std::string rows_to_markdown_table(const std::vector<std::vector<std::string>>& rows) {
  std::size_t width = 0;
  for (const auto& row : rows) width = std::max(width, row.size());
  if (width == 0) return {};
  auto line = [&](const std::vector<std::string>& cells) {
    std::string out = "| ";
    for (std::size_t i = 0; i < width; ++i) {
      if (i > 0) out += " | ";
      if (i < cells.size()) out += cells[i];
    }
    return out + " |";
  };
  std::string table = line(rows.front());
  table += '\n';
  table += line(std::vector<std::string>(width, "---"));
  for (std::size_t i = 1; i < rows.size(); ++i) {
    table += '\n';
    table += line(rows[i]);
  }
  return table;
}

}  // namespace kalvenor::document_parser
