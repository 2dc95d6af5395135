// Documents made by the tests. Office packages and other ZIP archives: a small ZIP writer of its own (stored, deflate,
// bzip2 and Zstandard entries, sizes that lie, inflation bombs), so the reader meets archives written by another
// hand than its own library's, and parts shaped as Office writes them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kalvenor::test {

enum class ZipMethod : std::uint16_t { stored = 0, deflate = 8, bzip2 = 12, zstd = 93 };

struct ZipEntry {
  ZipEntry(std::string entry_name, std::string entry_content, ZipMethod entry_method = ZipMethod::deflate)
      : name(std::move(entry_name)), content(std::move(entry_content)), method(entry_method) {}

  std::string name;
  std::string content;
  ZipMethod method = ZipMethod::deflate;
  // Compressed bytes given as they are, with the CRC and size of what they inflate to.
  std::optional<std::string> compressed;
  std::uint32_t crc = 0;
  std::uint64_t size = 0;
  // A size written into the headers in place of the true one.
  std::optional<std::uint32_t> declared_size;
};

std::string zip_archive(const std::vector<ZipEntry>& entries);

// A deflate entry that inflates to `inflated` zero bytes, built in a moment from one repeated block.
ZipEntry deflate_bomb(std::string name, std::uint64_t inflated);

// Office parts as the Office applications write them (namespaces, declarations, relationships).
std::string docx_package(std::string_view body, ZipMethod method = ZipMethod::deflate);
// A presentation of these slides (slide1.xml, slide2.xml, ...); `shown_order` lists slide numbers in the order the
// presentation shows them (empty: the presentation has no slide list).
std::string pptx_package(const std::vector<std::string>& slide_bodies, ZipMethod method = ZipMethod::deflate,
                         const std::vector<int>& shown_order = {});
// `sheets` are the sheetData contents in order; `names` the workbook's sheet names (fewer leave sheets unnamed).
std::string xlsx_package(const std::vector<std::string>& sheets, const std::vector<std::string>& names,
                         std::optional<std::string> shared_strings, ZipMethod method = ZipMethod::deflate);

std::string docx_paragraph(std::string_view text);
std::string slide_xml(std::string_view shapes_text);

void write_bytes(const std::filesystem::path& path, std::string_view bytes);

// A PDF drawn with cairo, one entry per page holding its lines of text: an empty page has none, and the line
// "IMAGE" paints a picture without any text.
void draw_pdf(const std::filesystem::path& path, const std::vector<std::vector<std::string>>& pages,
              const char* font = "DejaVu Sans");

}  // namespace kalvenor::test
