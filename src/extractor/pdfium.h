// The process-wide binding of the PDFium library, loaded at run time from
// the folder of the running executable (and only from there: a library of
// the same name in the working folder or on the library search path is
// never loaded).
//
// PDFium is not thread-safe: every call into it runs with pdfium_mutex()
// held, for one document's work at a time, and never while waiting for
// anything else.
#pragma once

#include <cstddef>
#include <filesystem>
#include <mutex>
#include <string>

#include "base/result.h"

namespace kestro::extractor {

// PDFium's public C interface, the part of it this program calls, declared
// by hand from the library's API documentation (no package ships its
// headers).
namespace pdfium {

using Document = struct fpdf_document_t__*;
using Page = struct fpdf_page_t__*;
using TextPage = struct fpdf_textpage_t__*;
using Bitmap = struct fpdf_bitmap_t__*;

// FPDF_FILEACCESS: the document's bytes read on demand.
struct FileAccess {
  unsigned long file_length;
  int (*get_block)(void* param, unsigned long position, unsigned char* buffer, unsigned long size);
  void* param;
};

// FPDF_GetLastError codes.
inline constexpr unsigned long kErrorSuccess = 0;
inline constexpr unsigned long kErrorUnknown = 1;
inline constexpr unsigned long kErrorFile = 2;
inline constexpr unsigned long kErrorFormat = 3;
inline constexpr unsigned long kErrorPassword = 4;
inline constexpr unsigned long kErrorSecurity = 5;
inline constexpr unsigned long kErrorPage = 6;

// FPDF_RenderPageBitmap flags.
inline constexpr int kRenderAnnotations = 0x01;
inline constexpr int kRenderLcdText = 0x02;

// FPDFBitmap_GetFormat's value for 4 bytes a pixel, blue first.
inline constexpr int kBitmapBgra = 4;

struct Api {
  void (*init_library)();
  Document (*load_custom_document)(FileAccess* access, const char* password);
  Document (*load_mem_document64)(const void* data, std::size_t size, const char* password);
  unsigned long (*get_last_error)();
  void (*close_document)(Document document);
  int (*get_page_count)(Document document);
  Page (*load_page)(Document document, int index);
  void (*close_page)(Page page);
  float (*get_page_width)(Page page);
  float (*get_page_height)(Page page);
  TextPage (*text_load_page)(Page page);
  void (*text_close_page)(TextPage text_page);
  int (*text_count_chars)(TextPage text_page);
  int (*text_get_text)(TextPage text_page, int start, int count, unsigned short* result);
  Bitmap (*bitmap_create)(int width, int height, int alpha);
  int (*bitmap_fill_rect)(Bitmap bitmap, int left, int top, int width, int height, unsigned long color);
  void (*render_page_bitmap)(Bitmap bitmap, Page page, int start_x, int start_y, int size_x, int size_y, int rotate,
                             int flags);
  void* (*bitmap_get_buffer)(Bitmap bitmap);
  int (*bitmap_get_width)(Bitmap bitmap);
  int (*bitmap_get_height)(Bitmap bitmap);
  int (*bitmap_get_stride)(Bitmap bitmap);
  int (*bitmap_get_format)(Bitmap bitmap);
  void (*bitmap_destroy)(Bitmap bitmap);
};

// A readable description of a FPDF_GetLastError code.
std::string error_text(unsigned long code);

}  // namespace pdfium

// The library file's name.
inline constexpr const char* kPdfiumLibraryName = "libpdfium.so";

// The binding, made on first use and kept for the life of the process: the
// library at <executable folder>/libpdfium.so, initialised once. Nothing when
// it is unavailable; the first failure logs one warning naming the path
// tried. Concurrent first uses wait for the one attempt.
const pdfium::Api* bind_pdfium();

// Loads and binds the library at exactly `path` (no search), without
// initialising it. Exposed for the loader's tests; everything else uses
// bind_pdfium().
Result<pdfium::Api> load_pdfium_library(const std::filesystem::path& path);

// The lock every call into PDFium runs under.
std::mutex& pdfium_mutex();

// An open file that PDFium reads block by block as it needs them, never
// whole. The descriptor stays the caller's; this object must outlive the
// document loaded from it.
class PdfiumFile {
 public:
  explicit PdfiumFile(int fd) : fd_(fd) {}
  PdfiumFile(const PdfiumFile&) = delete;
  PdfiumFile& operator=(const PdfiumFile&) = delete;

  // Loads the document without a password (call with the lock held);
  // nothing on failure, when api.get_last_error() tells why.
  pdfium::Document load(const pdfium::Api& api);

 private:
  int fd_;
  pdfium::FileAccess access_{};
};

}  // namespace kestro::extractor
