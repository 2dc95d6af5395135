// The PDF reader module: poppler behind a C interface, so the program opens it (and poppler with its image and
// NSS libraries) only when the first PDF is read, not at every start. The program carries the module's bytes.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KALVENOR_PDF_READ "kalvenor_pdf_read"

// How pages that cannot be read are handled: the whole read fails, or the page is left out.
enum kalvenor_pdf_unreadable_page { KALVENOR_PDF_FAIL = 0, KALVENOR_PDF_SKIP = 1 };

// Called once per page read, in page order; `text` is UTF-8 as poppler gives it and not terminated.
typedef void (*kalvenor_pdf_page_sink)(void* context, const char* text, size_t size);
// Called once when the read fails, with a terminated message.
typedef void (*kalvenor_pdf_error_sink)(void* context, const char* message);

// Reads the text of every page of the PDF at `path`; 0 when it was read, non-zero after the error sink was called.
typedef int (*kalvenor_pdf_read_function)(const char* path, enum kalvenor_pdf_unreadable_page unreadable, void* context,
                                          kalvenor_pdf_page_sink page, kalvenor_pdf_error_sink error);

#ifdef __cplusplus
}
#endif
