// The PDF reader module's side: the text of each page with poppler-cpp.
#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>

#include "document_parser/pdf_module.hpp"

namespace {

// poppler reports every damage it repairs on standard error; the parse reports what matters itself.
void quiet_poppler() {
  static std::once_flag once;
  std::call_once(once, [] { poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr); });
}

int read_pages(const char* path, kalvenor_pdf_unreadable_page unreadable, void* context, kalvenor_pdf_page_sink sink,
               kalvenor_pdf_error_sink error) {
  quiet_poppler();
  std::unique_ptr<poppler::document> document(poppler::document::load_from_file(path));
  if (!document) {
    error(context, "the file is not a readable PDF document");
    return 1;
  }
  if (document->is_locked()) {
    error(context, "the document is encrypted");
    return 1;
  }
  for (int i = 0; i < document->pages(); ++i) {
    std::unique_ptr<poppler::page> page(document->create_page(i));
    if (!page) {
      if (unreadable == KALVENOR_PDF_SKIP) continue;
      error(context, ("page " + std::to_string(i + 1) + " cannot be read").c_str());
      return 1;
    }
    const auto bytes = page->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout).to_utf8();
    sink(context, bytes.data(), bytes.size());
  }
  return 0;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int kalvenor_pdf_read(const char* path,
                                                                        kalvenor_pdf_unreadable_page unreadable,
                                                                        void* context, kalvenor_pdf_page_sink page,
                                                                        kalvenor_pdf_error_sink error) {
  // Nothing may unwind into the program through the C interface.
  try {
    return read_pages(path, unreadable, context, page, error);
  } catch (const std::exception& failure) {
    error(context, failure.what());
  } catch (...) {
    error(context, "the PDF reader failed");
  }
  return 1;
}

static_assert(std::is_same_v<decltype(&kalvenor_pdf_read), kalvenor_pdf_read_function>);
