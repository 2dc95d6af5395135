// Parse + chunk throughput over a 50 MB mixed corpus the benchmark writes (PDF, DOCX, XLSX, PPTX, Markdown,
// text), beside a bare extraction of the same files in the same run: pdftotext for the PDFs, a plain inflate of
// every Office part, plain reads of the rest. Prints both rates, their ratio and the encoder's tokens/s.
//
//   bench_document_parse [corpus MB, default 50]
#include <cairo-pdf.h>
#include <cairo.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "bench_timing.hpp"
#include "document_parser/document_parser.hpp"
#include "document_parser/packages.hpp"
#include "knowledge_base/chunking.hpp"
#include "knowledge_base/cl100k.hpp"
#include "platform/zip_reader.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace kalvenor;

namespace {

class Words {
 public:
  Words() : rng_(20260314) {
    const char* syllables[] = {"ka",   "vel",  "nor",  "ip",   "lan",  "sw",   "rou",   "ter", "gi",
                               "port", "mtu",  "bgp",  "ospf", "ac",   "cess", "trunk", "vl",  "an",
                               "up",   "link", "交换", "机",   "配置", "端口", "路由"};
    for (int i = 0; i < 3000; ++i) {
      std::string word;
      for (int n = 1 + static_cast<int>(rng_() % 3); n > 0; --n) word += syllables[rng_() % std::size(syllables)];
      vocabulary_.push_back(word);
    }
  }
  std::string sentence() {
    std::string text;
    for (int n = 6 + static_cast<int>(rng_() % 10); n > 0; --n) {
      if (!text.empty()) text += ' ';
      text += vocabulary_[rng_() % vocabulary_.size()];
    }
    return text + (rng_() % 4 == 0 ? "。" : ".");
  }
  std::string paragraph() {
    std::string text;
    for (int n = 3 + static_cast<int>(rng_() % 5); n > 0; --n) text += sentence() + " ";
    return text;
  }
  std::size_t below(std::size_t n) { return rng_() % n; }

 private:
  std::mt19937_64 rng_;
  std::vector<std::string> vocabulary_;
};

std::uintmax_t write_pdf(const fs::path& path, Words& words, std::uintmax_t target) {
  cairo_surface_t* surface = cairo_pdf_surface_create(path.c_str(), 595, 842);
  cairo_t* cr = cairo_create(surface);
  cairo_select_font_face(cr, "WenQuanYi Micro Hei", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, 9);
  // cairo writes the file when it is finished, so the size is estimated per page and checked afterwards.
  for (std::uintmax_t written = 0; written < target; written += 6000) {
    for (int line = 0; line < 60; ++line) {
      cairo_move_to(cr, 30, 30 + line * 13);
      cairo_show_text(cr, words.sentence().c_str());
    }
    cairo_show_page(cr);
  }
  cairo_destroy(cr);
  cairo_surface_destroy(surface);
  return fs::file_size(path);
}

std::uintmax_t put(const fs::path& path, const std::string& bytes) {
  test::write_bytes(path, bytes);
  return bytes.size();
}

std::vector<fs::path> make_corpus(const fs::path& dir, std::uintmax_t total) {
  Words words;
  std::vector<fs::path> files;
  const std::uintmax_t share = total / 6;
  std::uintmax_t written = 0;
  for (int i = 0; written < share; ++i) {
    files.push_back(dir / fmt::format("doc{}.pdf", i));
    written += write_pdf(files.back(), words, std::min<std::uintmax_t>(share - written, 2 << 20));
  }
  written = 0;
  for (int i = 0; written < share; ++i) {
    std::string body;
    while (body.size() < 4 << 20) {
      body += test::docx_paragraph(words.paragraph());
      if (words.below(10) == 0) {
        body += "<w:tbl>";
        for (int r = 0; r < 5; ++r) {
          body += "<w:tr>";
          for (int c = 0; c < 4; ++c) body += "<w:tc><w:p><w:r><w:t>" + words.sentence() + "</w:t></w:r></w:p></w:tc>";
          body += "</w:tr>";
        }
        body += "</w:tbl>";
      }
    }
    files.push_back(dir / fmt::format("doc{}.docx", i));
    written += put(files.back(), test::docx_package(body));
  }
  written = 0;
  for (int i = 0; written < share; ++i) {
    std::string strings;
    for (int s = 0; s < 2000; ++s) strings += "<si><t>" + words.sentence() + "</t></si>";
    std::vector<std::string> sheets;
    for (int s = 0; s < 3; ++s) {
      std::string rows;
      for (int r = 1; r <= 6000; ++r) {
        rows += fmt::format(R"(<row r="{}"><c r="A{}" t="s"><v>{}</v></c><c r="B{}"><v>{}</v></c><c r="C{}" s="1"/>)"
                            R"(<c r="D{}" t="s"><v>{}</v></c></row>)",
                            r, r, words.below(2000), r, words.below(100000), r, r, words.below(2000));
      }
      sheets.push_back(std::move(rows));
    }
    files.push_back(dir / fmt::format("book{}.xlsx", i));
    written += put(files.back(), test::xlsx_package(sheets, {"Ports", "Routes", "Hosts"}, strings));
  }
  written = 0;
  for (int i = 0; written < share; ++i) {
    std::vector<std::string> slides;
    for (int s = 0; s < 400; ++s) {
      std::string shapes;
      for (int p = 0; p < 8; ++p) shapes += "<a:p><a:r><a:t>" + words.sentence() + "</a:t></a:r></a:p>";
      slides.push_back(std::move(shapes));
    }
    files.push_back(dir / fmt::format("deck{}.pptx", i));
    written += put(files.back(), test::pptx_package(slides));
  }
  for (const char* extension : {"md", "txt"}) {
    written = 0;
    for (int i = 0; written < share; ++i) {
      std::string text;
      while (text.size() < 2 << 20) {
        if (words.below(6) == 0) text += fmt::format("## {}\n\n", words.sentence());
        text += words.paragraph() + "\n\n";
      }
      files.push_back(dir / fmt::format("note{}.{}", i, extension));
      written += put(files.back(), text);
    }
  }
  return files;
}

// What a bare reader gets out of the file, by its type.
std::uintmax_t bare_extract(const fs::path& file) {
  auto extension = file.extension().string();
  if (extension == ".pdf") {
    std::string command = fmt::format("pdftotext -q '{}' - | wc -c", file.string());
    FILE* pipe = ::popen(command.c_str(), "r");
    unsigned long long bytes = 0;
    if (!pipe || std::fscanf(pipe, "%llu", &bytes) != 1) std::exit(2);
    ::pclose(pipe);
    return bytes;
  }
  auto bytes = document_parser::read_document_bytes(file);
  if (!bytes) std::exit(2);
  if (extension == ".md" || extension == ".txt") return bytes->size();
  auto archive = zip_reader::Archive::open(*bytes);
  if (!archive) std::exit(2);
  std::uintmax_t total = 0;
  for (std::uint64_t i = 0; i < archive->entry_count(); ++i) {
    auto entry = archive->read(i, document_parser::kMaxDocumentBytes);
    if (entry) total += entry->size();
  }
  return total;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const std::uintmax_t megabytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 50;
  if (std::system("command -v pdftotext >/dev/null 2>&1") != 0) {
    return bench::fail_with("bench_document_parse", "pdftotext (poppler-utils) is needed for the bare extraction");
  }
  test::TempDir dir;
  fmt::print("writing a {} MB corpus ...\n", megabytes);
  auto files = make_corpus(dir.path(), megabytes << 20);
  std::uintmax_t corpus = 0;
  for (const auto& file : files) corpus += fs::file_size(file);
  const double mb = static_cast<double>(corpus) / (1 << 20);
  fmt::print("corpus: {} files, {:.1f} MB\n", files.size(), mb);

  // Warm the page cache and the shared encoder alike for both runs.
  for (const auto& file : files) (void)document_parser::read_document_bytes(file);
  (void)knowledge_base::Cl100kEncoder::shared();

  auto start = std::chrono::steady_clock::now();
  std::uintmax_t extracted = 0;
  for (const auto& file : files) extracted += bare_extract(file);
  const double bare = seconds_since(start);

  start = std::chrono::steady_clock::now();
  std::size_t chunks = 0;
  std::string all_text;
  for (const auto& file : files) {
    auto parsed = document_parser::parse_document_file(file);
    if (!parsed.success) return bench::fail_with("bench_document_parse", file.string() + ": " + parsed.error->message);
    chunks += knowledge_base::chunk_text_markdown(parsed.text, knowledge_base::kChunkMaxTokens,
                                                  knowledge_base::kChunkOverlapTokens)
                  .size();
    if (all_text.size() < (64u << 20)) all_text += parsed.text;
  }
  const double parse = seconds_since(start);

  start = std::chrono::steady_clock::now();
  const std::size_t tokens = knowledge_base::Cl100kEncoder::shared()->count(all_text);
  const double encode = seconds_since(start);

  fmt::print("bare extraction (pdftotext, plain inflate, plain read): {:8.1f} MB/s  ({:.2f} s, {} MB out)\n", mb / bare,
             bare, extracted >> 20);
  fmt::print("parse + chunk (400/60 tokens):                          {:8.1f} MB/s  ({:.2f} s, {} chunks)\n",
             mb / parse, parse, chunks);
  fmt::print("ratio parse+chunk / bare:                               {:8.2f}\n", bare / parse);
  fmt::print(
      "cl100k encoder:                                         {:8.0f} tokens/s  ({} tokens, {:.1f} MB "
      "text)\n",
      static_cast<double>(tokens) / encode, tokens, static_cast<double>(all_text.size()) / (1 << 20));
  return 0;
}
