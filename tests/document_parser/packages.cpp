#include "document_parser/packages.hpp"

#include <bzlib.h>
#include <cairo-pdf.h>
#include <cairo.h>
#include <fmt/format.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdlib>
#include <fstream>

namespace kalvenor::test {

namespace {

void put16(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}
void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

std::uint32_t crc_of(std::string_view bytes) {
  return static_cast<std::uint32_t>(
      crc32(0L, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

std::string raw_deflate(std::string_view input, int flush_mode, z_stream& stream) {
  std::string out;
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  stream.avail_in = static_cast<uInt>(input.size());
  char buffer[64 * 1024];
  do {
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof buffer;
    deflate(&stream, flush_mode);
    out.append(buffer, sizeof buffer - stream.avail_out);
  } while (stream.avail_out == 0);
  return out;
}

std::string compress(const ZipEntry& entry) {
  switch (entry.method) {
    case ZipMethod::stored:
      return entry.content;
    case ZipMethod::deflate: {
      z_stream stream{};
      deflateInit2(&stream, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
      std::string out = raw_deflate(entry.content, Z_FINISH, stream);
      deflateEnd(&stream);
      return out;
    }
    case ZipMethod::bzip2: {
      auto length = static_cast<unsigned>(entry.content.size() + entry.content.size() / 100 + 600);
      std::string out(length, '\0');
      BZ2_bzBuffToBuffCompress(out.data(), &length, const_cast<char*>(entry.content.data()),
                               static_cast<unsigned>(entry.content.size()), 9, 0, 0);
      out.resize(length);
      return out;
    }
    case ZipMethod::zstd: {
      std::string out(ZSTD_compressBound(entry.content.size()), '\0');
      out.resize(ZSTD_compress(out.data(), out.size(), entry.content.data(), entry.content.size(), 3));
      return out;
    }
  }
  std::abort();
}

const char* kContentTypes = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/></Types>)";

const char* kRootRels = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="{}"/></Relationships>)";

}  // namespace

std::string zip_archive(const std::vector<ZipEntry>& entries) {
  std::string archive;
  std::string central;
  for (const auto& entry : entries) {
    std::string data = entry.compressed ? *entry.compressed : compress(entry);
    std::uint32_t crc = entry.compressed ? entry.crc : crc_of(entry.content);
    auto size = static_cast<std::uint32_t>(entry.compressed ? entry.size : entry.content.size());
    if (entry.declared_size) size = *entry.declared_size;
    auto method = static_cast<std::uint16_t>(entry.method);
    std::uint16_t needed = entry.method == ZipMethod::zstd ? 63 : entry.method == ZipMethod::bzip2 ? 46 : 20;
    auto offset = static_cast<std::uint32_t>(archive.size());

    std::string header;
    put16(header, needed);
    put16(header, 0x0800);  // names in UTF-8
    put16(header, method);
    put16(header, 0);       // 00:00:00
    put16(header, 0x5A21);  // 2025-01-01
    put32(header, crc);
    put32(header, static_cast<std::uint32_t>(data.size()));
    put32(header, size);
    put16(header, static_cast<std::uint32_t>(entry.name.size()));
    put16(header, 0);

    put32(archive, 0x04034b50);
    archive += header;
    archive += entry.name;
    archive += data;

    put32(central, 0x02014b50);
    put16(central, 0x0314);  // made on Unix, version 2.0
    central += header;
    put16(central, 0);  // comment
    put16(central, 0);  // disk
    put16(central, 0);  // internal attributes
    put32(central, 0100644u << 16);
    put32(central, offset);
    central += entry.name;
  }
  auto central_offset = static_cast<std::uint32_t>(archive.size());
  archive += central;
  put32(archive, 0x06054b50);
  put16(archive, 0);
  put16(archive, 0);
  put16(archive, static_cast<std::uint32_t>(entries.size()));
  put16(archive, static_cast<std::uint32_t>(entries.size()));
  put32(archive, static_cast<std::uint32_t>(central.size()));
  put32(archive, central_offset);
  put16(archive, 0);
  return archive;
}

ZipEntry deflate_bomb(std::string name, std::uint64_t inflated) {
  constexpr std::size_t kBlock = 1 << 20;
  const std::string zeros(kBlock, '\0');
  z_stream stream{};
  deflateInit2(&stream, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  // After a full flush the compressor starts afresh, so every later block of zeros compresses to the same bytes.
  std::string first = raw_deflate(zeros, Z_FULL_FLUSH, stream);
  std::string repeated = raw_deflate(zeros, Z_FULL_FLUSH, stream);
  if (raw_deflate(zeros, Z_FULL_FLUSH, stream) != repeated) std::abort();
  std::string finish = raw_deflate({}, Z_FINISH, stream);
  deflateEnd(&stream);

  const std::uint64_t blocks = inflated / kBlock;
  std::string data = first;
  data.reserve(first.size() + repeated.size() * blocks + finish.size());
  for (std::uint64_t i = 3; i <= blocks; ++i) data += repeated;
  data += repeated;
  data += finish;
  auto block_crc = crc32(0L, reinterpret_cast<const Bytef*>(zeros.data()), kBlock);
  auto crc = block_crc;
  for (std::uint64_t i = 1; i < blocks; ++i) crc = crc32_combine(crc, block_crc, kBlock);

  ZipEntry entry{std::move(name), {}, ZipMethod::deflate};
  entry.compressed = std::move(data);
  entry.crc = static_cast<std::uint32_t>(crc);
  entry.size = blocks * kBlock;
  return entry;
}

std::string docx_paragraph(std::string_view text) {
  return fmt::format(R"(<w:p w:rsidR="00A1"><w:pPr><w:pStyle w:val="Normal"/></w:pPr><w:r><w:t>{}</w:t></w:r></w:p>)",
                     text);
}

std::string docx_package(std::string_view body, ZipMethod method) {
  std::string document = fmt::format(
      R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<w:document xmlns:wpc="http://schemas.microsoft.com/office/word/2010/wordprocessingCanvas" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships" xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main" xmlns:w14="http://schemas.microsoft.com/office/word/2010/wordml"><w:body>{}<w:sectPr><w:pgSz w:w="11906" w:h="16838"/></w:sectPr></w:body></w:document>)",
      body);
  return zip_archive({{"[Content_Types].xml", kContentTypes, method},
                      {"_rels/.rels", fmt::format(fmt::runtime(kRootRels), "word/document.xml"), method},
                      {"word/document.xml", document, method}});
}

std::string slide_xml(std::string_view shapes_text) {
  return fmt::format(
      R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<p:sld xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships" xmlns:p="http://schemas.openxmlformats.org/presentationml/2006/main"><p:cSld><p:spTree><p:nvGrpSpPr><p:cNvPr id="1" name=""/><p:cNvGrpSpPr/><p:nvPr/></p:nvGrpSpPr><p:sp><p:txBody><a:bodyPr/><a:lstStyle/>{}</p:txBody></p:sp></p:spTree></p:cSld><p:clrMapOvr><a:masterClrMapping/></p:clrMapOvr></p:sld>)",
      shapes_text);
}

std::string pptx_package(const std::vector<std::string>& slide_bodies, ZipMethod method,
                         const std::vector<int>& shown_order) {
  // The presentation lists slides by relationship id; the relationships point at the parts (relative to ppt/).
  std::string ids, relations;
  for (std::size_t at = 0; at < shown_order.size(); ++at) {
    ids += fmt::format(R"(<p:sldId id="{}" r:id="rId{}"/>)", 256 + at, 100 + shown_order[at]);
    relations += fmt::format(
        R"(<Relationship Id="rId{}" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/slide" Target="slides/slide{}.xml"/>)",
        100 + shown_order[at], shown_order[at]);
  }
  std::string presentation =
      shown_order.empty()
          ? R"(<?xml version="1.0" encoding="UTF-8"?><p:presentation/>)"
          : fmt::format(
                R"(<?xml version="1.0" encoding="UTF-8"?><p:presentation xmlns:p="http://schemas.openxmlformats.org/presentationml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><p:sldIdLst>{}</p:sldIdLst></p:presentation>)",
                ids);
  std::vector<ZipEntry> entries = {
      {"[Content_Types].xml", kContentTypes, method},
      {"_rels/.rels", fmt::format(fmt::runtime(kRootRels), "ppt/presentation.xml"), method},
      {"ppt/presentation.xml", presentation, method}};
  if (!shown_order.empty()) {
    entries.push_back(
        {"ppt/_rels/presentation.xml.rels",
         fmt::format(
             R"(<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">{}</Relationships>)",
             relations),
         method});
  }
  for (std::size_t i = 0; i < slide_bodies.size(); ++i) {
    entries.push_back({fmt::format("ppt/slides/slide{}.xml", i + 1), slide_xml(slide_bodies[i]), method});
    entries.push_back({fmt::format("ppt/slides/_rels/slide{}.xml.rels", i + 1), "<Relationships/>", method});
  }
  return zip_archive(entries);
}

std::string xlsx_package(const std::vector<std::string>& sheets, const std::vector<std::string>& names,
                         std::optional<std::string> shared_strings, ZipMethod method) {
  std::string sheet_list;
  for (std::size_t i = 0; i < names.size(); ++i) {
    sheet_list += fmt::format(R"(<sheet name="{}" sheetId="{}" r:id="rId{}"/>)", names[i], i + 1, i + 1);
  }
  std::vector<ZipEntry> entries = {{"[Content_Types].xml", kContentTypes, method},
                                   {"_rels/.rels", fmt::format(fmt::runtime(kRootRels), "xl/workbook.xml"), method},
                                   {"xl/workbook.xml",
                                    fmt::format(R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><bookViews><workbookView xWindow="0"/></bookViews><sheets>{}</sheets></workbook>)",
                                                sheet_list),
                                    method}};
  if (shared_strings) {
    entries.push_back({"xl/sharedStrings.xml",
                       fmt::format(R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" count="9" uniqueCount="9">{}</sst>)",
                                   *shared_strings),
                       method});
  }
  for (std::size_t i = 0; i < sheets.size(); ++i) {
    entries.push_back({fmt::format("xl/worksheets/sheet{}.xml", i + 1),
                       fmt::format(R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><dimension ref="A1:C3"/><sheetViews><sheetView workbookViewId="0"/></sheetViews><cols><col min="1" max="3" width="12"/></cols><sheetData>{}</sheetData></worksheet>)",
                                   sheets[i]),
                       method});
  }
  return zip_archive(entries);
}

void write_bytes(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void draw_pdf(const std::filesystem::path& path, const std::vector<std::vector<std::string>>& pages, const char* font) {
  cairo_surface_t* surface = cairo_pdf_surface_create(path.c_str(), 595, 842);
  cairo_t* cr = cairo_create(surface);
  for (const auto& lines : pages) {
    double y = 60;
    for (const auto& line : lines) {
      if (line == "IMAGE") {
        cairo_set_source_rgb(cr, 0.2, 0.4, 0.8);
        cairo_rectangle(cr, 50, 50, 400, 600);
        cairo_fill(cr);
        continue;
      }
      cairo_set_source_rgb(cr, 0, 0, 0);
      cairo_select_font_face(cr, font, CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
      cairo_set_font_size(cr, 10);
      cairo_move_to(cr, 40, y);
      cairo_show_text(cr, line.c_str());
      y += 24;
    }
    cairo_show_page(cr);
  }
  cairo_destroy(cr);
  cairo_surface_destroy(surface);
}

}  // namespace kalvenor::test
