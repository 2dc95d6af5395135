// PDF text per page, falling back to the text of every page that can be read. poppler lives in a module of its
// own, opened when the first PDF is read.
#include <dlfcn.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <expected>
#include <string>
#include <vector>

#include "document_parser/internal.hpp"
#include "document_parser/pdf_module.hpp"
#include "platform/error_kinds.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"

namespace kalvenor::document_parser::detail {

namespace {

struct Reader {
  kalvenor_pdf_read_function read = nullptr;
  std::string failure;
};

// The module's bytes, built into the program.
extern "C" const unsigned char kalvenor_pdf_module[];
extern "C" const unsigned char kalvenor_pdf_module_end[];

Reader open_reader() {
  Reader reader;
  // Opened from an anonymous in-memory file of this process, never from a path another program could replace;
  // never unloaded. poppler and its libraries are found as the dynamic linker finds any library.
  const int fd = ::memfd_create("kalvenor-pdf-reader", MFD_CLOEXEC);
  if (fd < 0) {
    reader.failure = fmt::format("the PDF reader could not be loaded: {}", std::strerror(errno));
    return reader;
  }
  const auto* next = kalvenor_pdf_module;
  while (next < kalvenor_pdf_module_end) {
    const ssize_t written = ::write(fd, next, static_cast<std::size_t>(kalvenor_pdf_module_end - next));
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      const char* reason = written < 0 ? std::strerror(errno) : "nothing could be written to its in-memory file";
      reader.failure = fmt::format("the PDF reader could not be loaded: {}", reason);
      ::close(fd);
      return reader;
    }
    next += written;
  }
  void* handle = ::dlopen(fmt::format("/proc/self/fd/{}", fd).c_str(), RTLD_NOW | RTLD_LOCAL);
  ::close(fd);  // the mapping keeps the file
  if (!handle) {
    const char* reason = ::dlerror();
    reader.failure = fmt::format("the PDF reader could not be loaded: {}", reason ? reason : "unknown reason");
    return reader;
  }
  reader.read = reinterpret_cast<kalvenor_pdf_read_function>(::dlsym(handle, KALVENOR_PDF_READ));
  if (!reader.read) reader.failure = "the PDF reader lacks its entry point";
  return reader;
}

const Reader& the_reader() {
  static const Reader reader = open_reader();
  return reader;
}

struct Pages {
  std::vector<std::string> texts;
  std::string failure;
};

// The pages' texts, or the reader's reason why not (which the parse failure then quotes).
std::expected<std::vector<std::string>, std::string> read_pages(const std::filesystem::path& path,
                                                                kalvenor_pdf_unreadable_page unreadable) {
  const Reader& reader = the_reader();
  if (!reader.read) return std::unexpected(reader.failure);
  Pages pages;
  const int status = reader.read(
      path.c_str(), unreadable, &pages,
      [](void* context, const char* text, size_t size) {
        static_cast<Pages*>(context)->texts.push_back(valid_utf8(std::string_view(text, size)));
      },
      [](void* context, const char* message) { static_cast<Pages*>(context)->failure = message; });
  if (status != 0) return std::unexpected(pages.failure);
  return std::move(pages.texts);
}

std::expected<std::string, std::string> whole_text(const std::filesystem::path& path) {
  auto pages = read_pages(path, KALVENOR_PDF_SKIP);
  if (!pages) return std::unexpected(pages.error());
  std::string text;
  for (const auto& page : *pages) {
    if (!text.empty()) text += '\n';
    text += page;
  }
  return text;
}

}  // namespace

ParseResult parse_pdf(const std::filesystem::path& path) {
  auto pages = read_pages(path, KALVENOR_PDF_FAIL);
  if (!pages) {
    auto text = whole_text(path);
    if (!text) {
      // The reader's and poppler's own words stay in the log; a person is told which of the two failed.
      log::info("Document", "PDF: {}", text.error());
      const bool loaded = the_reader().read != nullptr;
      return format_failure(
          "PDF",
          make_error(loaded ? error_kind("document.pdfUnreadable") : error_kind("document.pdfReaderUnavailable"), {}));
    }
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
