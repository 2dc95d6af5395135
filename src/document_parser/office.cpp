// DOCX, PPTX and XLSX: the XML parts of the package read through the bounded ZIP reader and walked with plain
// substring searches; the DOCX reader (pugixml) serves only when the scan finds no text.
#include <fmt/format.h>
#include <pugixml.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <tuple>

#include "document_parser/internal.hpp"
#include "platform/encoding.hpp"
#include "platform/error_kinds.hpp"
#include "platform/text.hpp"
#include "platform/zip_reader.hpp"

namespace kalvenor::document_parser::detail {

namespace {

using zip_reader::Archive;
using Entry = Result<std::optional<std::string>>;

Error entry_too_large(std::string_view kind, std::string_view name) {
  return make_error(error_kind("document.entryTooLarge"), {{"kind", std::string(kind)}, {"name", std::string(name)}});
}

// The entry as UTF-8 text; nothing when it is missing, damaged or not UTF-8; an error when it inflates past the
// size limit, whatever size it declares.
Entry read_entry_at(const Archive& archive, std::uint64_t index, std::string_view name, std::string_view kind) {
  auto content = archive.read(index, kMaxDocumentBytes);
  if (!content) {
    if (content.error().fault == zip_reader::EntryFault::too_large) return fail(entry_too_large(kind, name));
    return std::nullopt;
  }
  if (!encoding::is_valid_utf8(*content)) return std::nullopt;
  return std::move(*content);
}

Entry read_zip_entry(const Archive& archive, std::string_view name, std::string_view kind) {
  auto index = archive.locate(name);
  if (!index) return std::nullopt;
  return read_entry_at(archive, *index, name, kind);
}

std::string concat(const std::vector<std::string>& values) {
  std::string out;
  for (const auto& value : values) out += value;
  return out;
}

// ---- DOCX --------------------------------------------------------------------------------------------------------

// The contents between each `open` marker's ">" and the next `close` marker, in order.
std::vector<std::string_view> spans(std::string_view xml, std::string_view open, std::string_view close) {
  std::vector<std::string_view> found;
  std::size_t at = 0;
  while (true) {
    std::size_t marker = xml.find(open, at);
    if (marker == std::string_view::npos) break;
    std::size_t start = xml.find('>', marker);
    if (start == std::string_view::npos) break;
    std::size_t end = xml.find(close, start);
    if (end == std::string_view::npos) break;
    found.push_back(xml.substr(start + 1, end - start - 1));
    at = end + close.size();
  }
  return found;
}

std::string docx_table(std::string_view table) {
  std::vector<std::vector<std::string>> rows;
  for (std::string_view row : spans(table, "<w:tr", "</w:tr>")) {
    std::vector<std::string> cells;
    for (std::string_view cell : spans(row, "<w:tc", "</w:tc>")) {
      cells.push_back(trim_white_space(replace_all(concat(tag_values(cell, "t", true)), "|", "\\|")));
    }
    if (std::ranges::any_of(cells, [](const std::string& cell) { return !cell.empty(); })) rows.push_back(cells);
  }
  return rows_to_markdown_table(rows);
}

std::string docx_blocks(std::string_view xml) {
  std::vector<std::string> blocks;
  std::size_t p = 0;
  while (auto tag = next_tag(xml, p)) {
    std::string_view name = tag->name;
    p = tag->after;
    if (name.size() < 2) continue;
    if (name.ends_with(":p")) {
      std::size_t end = xml.find("</w:p>", p);
      if (end == std::string_view::npos) continue;
      // Blank runs stay: a run holding only the space between two words keeps them apart.
      std::string text = trim_white_space(concat(tag_values(xml.substr(p, end - p), "t", true)));
      if (!text.empty()) blocks.push_back(std::move(text));
      p = end + 6;
    } else if (name.ends_with(":tbl")) {
      std::size_t end = xml.find("</w:tbl>", p);
      if (end == std::string_view::npos) continue;
      std::string table = docx_table(xml.substr(p, end - p));
      if (!trim_white_space(table).empty()) blocks.push_back(std::move(table));
      p = end + 8;
    }
  }
  std::string text;
  for (const auto& block : blocks) {
    if (!text.empty()) text += "\n\n";
    text += block;
  }
  return text;
}

std::string_view local_name(std::string_view name) {
  std::size_t colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// The body's paragraphs as the document reader sees them: the text of the runs directly inside each paragraph,
// one line per paragraph.
ParseResult docx_fallback(const std::string& bytes) {
  auto archive = Archive::open(bytes);
  if (!archive) return format_failure("DOCX", archive.error());
  auto index = archive->locate("word/document.xml");
  if (!index) return format_failure("DOCX", index.error());
  auto content = archive->read(*index, kMaxDocumentBytes);
  if (!content) {
    if (content.error().fault == zip_reader::EntryFault::too_large) {
      return failure(entry_too_large("DOCX", "word/document.xml"));
    }
    return format_failure("DOCX", content.error().reason);
  }
  // The reader would hand bytes that are not UTF-8 through into the text, which no JSON answer can carry.
  if (!encoding::is_valid_utf8(*content)) {
    return format_failure("DOCX", make_error(error_kind("document.partNotUtf8"), {{"part", "word/document.xml"}}));
  }
  pugi::xml_document document;
  auto parsed = document.load_buffer_inplace(content->data(), content->size(), pugi::parse_default);
  if (!parsed) {
    return format_failure(
        "DOCX", make_error(error_kind("document.xmlUnreadable"), {{"offset", std::to_string(parsed.offset)}}));
  }
  pugi::xml_node body;
  for (auto child : document.document_element().children()) {
    if (local_name(child.name()) == "body") body = child;
  }
  std::string text;
  for (auto paragraph : body.children()) {
    if (local_name(paragraph.name()) != "p") continue;
    for (auto run : paragraph.children()) {
      if (local_name(run.name()) != "r") continue;
      for (auto piece : run.children()) {
        if (local_name(piece.name()) == "t") text += piece.child_value();
      }
    }
    text += '\n';
  }
  return success(std::move(text));
}

// ---- Package parts by name ---------------------------------------------------------------------------------------

// The names of the entries that can be opened and start with `prefix`, end with ".xml" and are at least
// `min_size` long, sorted as plain strings.
std::vector<std::pair<std::string, std::uint64_t>> parts_named(const Archive& archive, std::string_view prefix,
                                                               std::size_t min_size) {
  std::vector<std::pair<std::string, std::uint64_t>> parts;
  for (std::uint64_t i = 0; i < archive.entry_count(); ++i) {
    auto name = archive.name_at(i);
    if (name && name->size() >= min_size && name->starts_with(prefix) && name->ends_with(".xml")) {
      parts.emplace_back(std::move(*name), i);
    }
  }
  std::ranges::sort(parts);
  return parts;
}

// ---- Elements by local name ----------------------------------------------------------------------------------

struct Element {
  std::string_view attributes;  // the start tag after the name, without the closing "/" of an empty element
  std::string_view content;     // empty for an empty element
  std::size_t begin = 0;        // where the start tag opens
  std::size_t end = 0;          // just after the closing tag (or the empty element)
};

// Every element of that local name, any prefix, in order. An empty element ("<c r="B2"/>") has no content and
// never borrows the next element's; a value runs to the first closing tag of its own name.
std::vector<Element> elements(std::string_view xml, std::string_view name) {
  std::vector<Element> found;
  std::size_t p = 0;
  while (auto tag = next_tag(xml, p)) {
    p = tag->after;
    std::string_view element = tag->name;
    if (element.ends_with('/')) element.remove_suffix(1);
    if (element.empty() || element.front() == '/' || local_name(element) != name) continue;
    std::string_view attributes = tag->inside.substr(tag->inside.find(element) + element.size());
    if (attributes.ends_with('/')) {
      attributes.remove_suffix(1);
      found.push_back({attributes, {}, tag->open, tag->after});
      continue;
    }
    std::string closing = fmt::format("</{}>", element);
    std::size_t end = xml.find(closing, p);
    if (end == std::string_view::npos) continue;
    found.push_back({attributes, xml.substr(p, end - p), tag->open, end + closing.size()});
    p = end + closing.size();
  }
  return found;
}

// ---- PPTX slide order ----------------------------------------------------------------------------------------------

// The attributes of a start tag as (name, value) pairs, values entity-decoded.
std::vector<std::pair<std::string_view, std::string>> attribute_pairs(std::string_view attributes) {
  std::vector<std::pair<std::string_view, std::string>> pairs;
  std::size_t at = 0;
  while (true) {
    std::size_t equals = attributes.find('=', at);
    if (equals == std::string_view::npos || equals + 1 >= attributes.size()) break;
    char quote = attributes[equals + 1];
    if (quote != '"' && quote != '\'') break;
    std::size_t close = attributes.find(quote, equals + 2);
    if (close == std::string_view::npos) break;
    std::string_view name = attributes.substr(at, equals - at);
    while (!name.empty() && std::isspace(static_cast<unsigned char>(name.front()))) name.remove_prefix(1);
    while (!name.empty() && std::isspace(static_cast<unsigned char>(name.back()))) name.remove_suffix(1);
    pairs.emplace_back(name, decode_xml_entities(attributes.substr(equals + 2, close - equals - 2)));
    at = close + 1;
  }
  return pairs;
}

// "slides/slide3.xml" relative to ppt/, or "/ppt/slides/slide3.xml" from the package root, as an entry name.
std::string package_part(std::string_view target) {
  if (target.starts_with('/')) return std::string(target.substr(1));
  std::string path = "ppt/";
  while (target.starts_with("./")) target.remove_prefix(2);
  while (target.starts_with("../")) {
    target.remove_prefix(3);
    path.clear();
  }
  return path + std::string(target);
}

// The slide parts in the order the presentation lists them (its slide id list resolved through its
// relationships); nothing when the package carries no usable list.
std::vector<std::string> listed_slide_order(const Archive& archive) {
  auto presentation = read_zip_entry(archive, "ppt/presentation.xml", "PPTX");
  auto relations = read_zip_entry(archive, "ppt/_rels/presentation.xml.rels", "PPTX");
  if (!presentation || !*presentation || !relations || !*relations) return {};
  std::vector<std::pair<std::string, std::string>> targets;  // relationship id -> part
  for (const auto& relation : elements(**relations, "Relationship")) {
    std::string id, target;
    for (auto& [name, value] : attribute_pairs(relation.attributes)) {
      if (name == "Id") id = value;
      if (name == "Target") target = value;
    }
    if (!id.empty() && !target.empty()) targets.emplace_back(std::move(id), package_part(target));
  }
  std::vector<std::string> order;
  for (const auto& slide : elements(**presentation, "sldId")) {
    for (auto& [name, value] : attribute_pairs(slide.attributes)) {
      if (name.find(':') == std::string_view::npos || local_name(name) != "id") continue;
      auto found = std::ranges::find(targets, value, &std::pair<std::string, std::string>::first);
      if (found != targets.end()) order.push_back(found->second);
    }
  }
  return order;
}

// The number in a part name ("ppt/slides/slide12.xml" -> 12); parts without one sort last.
std::uint64_t part_number(std::string_view name) {
  std::size_t end = name.rfind('.');
  std::size_t start = end;
  while (start > 0 && start != std::string_view::npos && name[start - 1] >= '0' && name[start - 1] <= '9') --start;
  std::uint64_t number = UINT64_MAX;
  if (start != std::string_view::npos && start < end) std::from_chars(name.data() + start, name.data() + end, number);
  return number;
}

// Slides as the presentation shows them: first those its slide list names, in that order, then any other slide
// part by its number (slide2 before slide10), so a deck without a list still reads in order.
void order_slides(const Archive& archive, std::vector<std::pair<std::string, std::uint64_t>>& slides) {
  auto listed = listed_slide_order(archive);
  auto rank = [&](const std::string& name) {
    auto found = std::ranges::find(listed, name);
    return found == listed.end() ? listed.size() : static_cast<std::size_t>(found - listed.begin());
  };
  std::ranges::stable_sort(slides, [&](const auto& a, const auto& b) {
    return std::tuple(rank(a.first), part_number(a.first), a.first) <
           std::tuple(rank(b.first), part_number(b.first), b.first);
  });
}

// ---- XLSX --------------------------------------------------------------------------------------------------------

// One text per item, indexed as cells index them: the item's text runs joined (its phonetic guide left out), a
// blank item kept as empty text.
std::vector<std::string> shared_strings(std::string_view xml) {
  std::vector<std::string> strings;
  for (const auto& item : elements(xml, "si")) {
    std::string text;
    std::size_t at = 0;
    for (const auto& guide : elements(item.content, "rPh")) {
      text += concat(tag_values(item.content.substr(at, guide.begin - at), "t", true));
      at = guide.end;
    }
    text += concat(tag_values(item.content.substr(at), "t", true));
    strings.push_back(std::move(text));
  }
  return strings;
}

std::vector<std::string> sheet_names(std::string_view xml) {
  std::vector<std::string> names;
  std::size_t at = 0;
  while (true) {
    std::size_t open = xml.find("<sheet", at);
    if (open == std::string_view::npos) break;
    std::size_t close = xml.find('>', open);
    if (close == std::string_view::npos) break;
    std::string_view tag = xml.substr(open, close - open);
    at = close + 1;
    std::size_t attribute = tag.find("name=\"");
    if (attribute == std::string_view::npos) continue;
    std::size_t start = attribute + 6;
    std::size_t end = tag.find('"', start);
    if (end == std::string_view::npos) continue;
    names.push_back(decode_xml_entities(tag.substr(start, end - start)));
  }
  return names;
}

std::string cell_value(const Element& cell, const std::vector<std::string>& strings) {
  if (cell.attributes.find("t=\"s\"") != std::string_view::npos) {
    auto values = extract_tag_values(cell.content, "v");
    if (values.empty()) return {};
    std::string_view digits = values.front();
    if (digits.starts_with('+')) digits.remove_prefix(1);
    std::size_t index = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
    if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size() || index >= strings.size()) {
      return {};
    }
    return strings[index];
  }
  if (cell.attributes.find("t=\"inlineStr\"") != std::string_view::npos) {
    std::string joined;
    for (const auto& text : extract_tag_values(cell.content, "t")) {
      if (!joined.empty()) joined += ' ';
      joined += text;
    }
    return joined;
  }
  auto values = extract_tag_values(cell.content, "v");
  return values.empty() ? std::string() : values.front();
}

std::string sheet_table(std::string_view xml, const std::vector<std::string>& strings) {
  std::vector<std::vector<std::string>> rows;
  for (const auto& row : elements(xml, "row")) {
    std::vector<std::string> values;
    for (const auto& cell : elements(row.content, "c")) {
      std::string value = trim_white_space(cell_value(cell, strings));
      if (!value.empty()) values.push_back(std::move(value));
    }
    if (values.empty()) continue;
    // A row is written joined with " | " and split again there, so a value holding " | " spans cells.
    std::string joined;
    for (const auto& value : values) {
      if (!joined.empty()) joined += " | ";
      joined += value;
    }
    std::vector<std::string> cells;
    for (std::size_t start = 0;;) {
      std::size_t end = joined.find(" | ", start);
      cells.push_back(joined.substr(start, end == std::string::npos ? std::string::npos : end - start));
      if (end == std::string::npos) break;
      start = end + 3;
    }
    rows.push_back(std::move(cells));
  }
  return rows_to_markdown_table(rows);
}

}  // namespace

ParseResult parse_docx(const std::string& bytes) {
  if (auto archive = Archive::open(bytes)) {
    auto xml = read_zip_entry(*archive, "word/document.xml", "DOCX");
    if (!xml) return failure(xml.error());
    if (*xml) {
      std::string text = docx_blocks(**xml);
      if (!trim_white_space(text).empty()) return success(std::move(text));
    }
  }
  return docx_fallback(bytes);
}

ParseResult parse_pptx(const std::string& bytes) {
  auto archive = Archive::open(bytes);
  if (!archive) return format_failure("PPTX", archive.error());
  auto slides = parts_named(*archive, "ppt/slides/slide", 16);
  order_slides(*archive, slides);
  std::string text;
  for (std::size_t i = 0; i < slides.size(); ++i) {
    auto xml = read_entry_at(*archive, slides[i].second, slides[i].first, "PPTX");
    if (!xml) return failure(xml.error());
    if (!*xml) continue;
    std::string slide;
    for (const auto& value : extract_tag_values(**xml, "t")) {
      std::string line = trim_white_space(value);
      if (line.empty()) continue;
      if (!slide.empty()) slide += '\n';
      slide += line;
    }
    if (trim_white_space(slide).empty()) continue;
    if (!text.empty()) text += "\n\n";
    text += fmt::format("## Slide {}\n{}", i + 1, slide);
  }
  return success(std::move(text), slides.size());
}

ParseResult parse_xlsx(const std::string& bytes) {
  auto archive = Archive::open(bytes);
  if (!archive) return format_failure("XLSX", archive.error());
  auto strings_xml = read_zip_entry(*archive, "xl/sharedStrings.xml", "XLSX");
  if (!strings_xml) return failure(strings_xml.error());
  auto strings = *strings_xml ? shared_strings(**strings_xml) : std::vector<std::string>();
  auto workbook_xml = read_zip_entry(*archive, "xl/workbook.xml", "XLSX");
  if (!workbook_xml) return failure(workbook_xml.error());
  auto names = *workbook_xml ? sheet_names(**workbook_xml) : std::vector<std::string>();

  auto sheets = parts_named(*archive, "xl/worksheets/sheet", 19);
  std::string text;
  for (std::size_t k = 0; k < sheets.size(); ++k) {
    auto xml = read_entry_at(*archive, sheets[k].second, sheets[k].first, "XLSX");
    if (!xml) return failure(xml.error());
    if (!*xml) continue;
    std::string table = sheet_table(**xml, strings);
    if (table.empty()) continue;
    std::string name = k < names.size() ? names[k] : fmt::format("Sheet {}", k + 1);
    if (!text.empty()) text += "\n\n";
    text += fmt::format("## Sheet: {}\n{}", name, table);
  }
  return success(std::move(text), sheets.size());
}

}  // namespace kalvenor::document_parser::detail
