// PDF text per page with poppler-cpp, falling back to the text of every page that can be read.
#include <fmt/format.h>
#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

#include <memory>
#include <mutex>

#include "document_parser/internal.hpp"
#include "platform/text.hpp"

namespace kalvenor::document_parser::detail {

namespace {

// poppler reports every damage it repairs on standard error; the parse reports what matters itself.
void quiet_poppler() {
  static std::once_flag once;
  std::call_once(once, [] { poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr); });
}

Result<std::unique_ptr<poppler::document>> load(const std::filesystem::path& path) {
  quiet_poppler();
  std::unique_ptr<poppler::document> document(poppler::document::load_from_file(path.string()));
  if (!document) return fail("the file is not a readable PDF document");
  if (document->is_locked()) return fail("the document is encrypted");
  return document;
}

std::string page_text(const poppler::page& page) {
  auto bytes = page.text(poppler::rectf(), poppler::page::non_raw_non_physical_layout).to_utf8();
  return valid_utf8(std::string_view(bytes.data(), bytes.size()));
}

Result<std::vector<std::string>> text_per_page(const std::filesystem::path& path) {
  auto document = load(path);
  if (!document) return std::unexpected(document.error());
  std::vector<std::string> pages;
  for (int i = 0; i < (*document)->pages(); ++i) {
    std::unique_ptr<poppler::page> page((*document)->create_page(i));
    if (!page) return fail(fmt::format("page {} cannot be read", i + 1));
    pages.push_back(page_text(*page));
  }
  return pages;
}

Result<std::string> whole_text(const std::filesystem::path& path) {
  auto document = load(path);
  if (!document) return std::unexpected(document.error());
  std::string text;
  for (int i = 0; i < (*document)->pages(); ++i) {
    std::unique_ptr<poppler::page> page((*document)->create_page(i));
    if (!page) continue;
    if (!text.empty()) text += '\n';
    text += page_text(*page);
  }
  return text;
}

}  // namespace

ParseResult parse_pdf(const std::filesystem::path& path) {
  auto pages = text_per_page(path);
  if (!pages) {
    auto text = whole_text(path);
    if (!text) return failure(fmt::format("PDF 解析失败: {}", text.error().message));
    return success(std::move(*text));
  }
  std::string text;
  for (std::size_t i = 0; i < pages->size(); ++i) {
    std::string page = trim_white_space((*pages)[i]);
    if (page.empty()) continue;
    if (!text.empty()) text += "\n\n";
    text += fmt::format("## Page {}\n{}", i + 1, page);
  }
  return success(std::move(text), pages->size());
}

}  // namespace kalvenor::document_parser::detail
