/*
 * Finds the PDFium shared library beside the running executable, resolves the C functions listed
 * in Api, and feeds PDFium an open file's bytes on request. bind_pdfium() makes one attempt per
 * process, through library_path() and load_pdfium_library(), then initialises the library under
 * pdfium_mutex() and hands out a pointer to the shared function table. PdfiumFile::load() takes
 * that table and registers read_block() as the callback through which PDFium pulls in parts of the
 * document. A caller therefore binds first, then takes the mutex, then loads and works on a
 * document.
 */
#include "extractor/pdfium.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/core.h>

#include "base/log.h"

namespace kestro::extractor {
namespace {

constexpr std::string_view kLogTarget = "kestro_desktop::extractor";

// Fn is deduced from the Api field, so the field's declaration alone fixes the signature the
// symbol is called with. The cast checks nothing: a field declared with wrong parameters still
// compiles and binds.
template <class Fn>
bool bind_symbol(void* library, const char* name, Fn*& out, std::string& missing) {
  void* symbol = ::dlsym(library, name);
  if (symbol == nullptr) {
    // Keeps the first absent name only, so the caller can bind everything in a row and test
    // `missing` once at the end.
    if (missing.empty()) missing = name;
    return false;
  }
  out = reinterpret_cast<Fn*>(symbol);
  return true;
}

// The library path tried, or the reason there is none.
Result<std::filesystem::path> library_path() {
  std::error_code ec;
  // The link gives the executable's location whatever the working folder is: /opt/app/bin/prog
  // leads to /opt/app/bin/libpdfium.so.
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(fmt::format("cannot resolve the program's own path: {}", ec.message()));
  if (!exe.has_parent_path()) return fail("the program's own path has no folder");
  return exe.parent_path() / kPdfiumLibraryName;
}

// The static's initialiser runs once, so a failure is remembered too: later calls return null
// without trying again. Initialisation takes pdfium_mutex(), which is not recursive, so the first
// call must not come from a thread already holding it.
const pdfium::Api* bind_once() {
  static const pdfium::Api* const bound = []() -> const pdfium::Api* {
    auto path = library_path();
    Result<pdfium::Api> api = path ? load_pdfium_library(*path) : fail(path.error());
    if (!api) {
      log::write(log::Level::kWarn, kLogTarget,
                 "[extractor] PDFium unavailable at {} — only the built-in PDF reader will be used: {}",
                 path ? path->string() : std::string(kPdfiumLibraryName), api.error().message);
      return nullptr;
    }
    // Static because the returned pointer must outlive the lambda; `api` itself ends with it.
    static pdfium::Api kept = *api;
    std::lock_guard lock(pdfium_mutex());
    kept.init_library();
    return &kept;
  }();
  return bound;
}

}  // namespace

namespace pdfium {

std::string error_text(unsigned long code) {
  switch (code) {
    case kErrorSuccess:
      return "no error reported";
    case kErrorUnknown:
      return "unknown error";
    case kErrorFile:
      return "file not found or could not be opened";
    case kErrorFormat:
      return "file not in PDF format or corrupted";
    case kErrorPassword:
      return "password required or incorrect password";
    case kErrorSecurity:
      return "unsupported security scheme";
    case kErrorPage:
      return "page not found or content error";
    default:
      return fmt::format("error code {}", code);
  }
}

}  // namespace pdfium

Result<pdfium::Api> load_pdfium_library(const std::filesystem::path& path) {
  // Only a file that exists is handed to the loader, and always by a path
  // with a slash, so the loader never searches its folders for the name.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(std::strerror(errno));
  // RTLD_NOW makes unresolved functions fail here instead of at a later call; RTLD_LOCAL keeps the
  // library's symbols from resolving references in libraries loaded afterwards.
  void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* why = ::dlerror();
    return fail(why != nullptr ? why : "the library could not be loaded");
  }
  pdfium::Api api{};
  std::string missing;
  bind_symbol(library, "FPDF_InitLibrary", api.init_library, missing);
  bind_symbol(library, "FPDF_LoadCustomDocument", api.load_custom_document, missing);
  bind_symbol(library, "FPDF_LoadMemDocument64", api.load_mem_document64, missing);
  bind_symbol(library, "FPDF_GetLastError", api.get_last_error, missing);
  bind_symbol(library, "FPDF_CloseDocument", api.close_document, missing);
  bind_symbol(library, "FPDF_GetPageCount", api.get_page_count, missing);
  bind_symbol(library, "FPDF_LoadPage", api.load_page, missing);
  bind_symbol(library, "FPDF_ClosePage", api.close_page, missing);
  bind_symbol(library, "FPDF_GetPageWidthF", api.get_page_width, missing);
  bind_symbol(library, "FPDF_GetPageHeightF", api.get_page_height, missing);
  bind_symbol(library, "FPDFText_LoadPage", api.text_load_page, missing);
  bind_symbol(library, "FPDFText_ClosePage", api.text_close_page, missing);
  bind_symbol(library, "FPDFText_CountChars", api.text_count_chars, missing);
  bind_symbol(library, "FPDFText_GetText", api.text_get_text, missing);
  bind_symbol(library, "FPDFBitmap_Create", api.bitmap_create, missing);
  bind_symbol(library, "FPDFBitmap_FillRect", api.bitmap_fill_rect, missing);
  bind_symbol(library, "FPDF_RenderPageBitmap", api.render_page_bitmap, missing);
  bind_symbol(library, "FPDFBitmap_GetBuffer", api.bitmap_get_buffer, missing);
  bind_symbol(library, "FPDFBitmap_GetWidth", api.bitmap_get_width, missing);
  bind_symbol(library, "FPDFBitmap_GetHeight", api.bitmap_get_height, missing);
  bind_symbol(library, "FPDFBitmap_GetStride", api.bitmap_get_stride, missing);
  bind_symbol(library, "FPDFBitmap_GetFormat", api.bitmap_get_format, missing);
  bind_symbol(library, "FPDFBitmap_Destroy", api.bitmap_destroy, missing);
  if (!missing.empty()) {
    ::dlclose(library);
    return fail(fmt::format("the library lacks the function {}", missing));
  }
  // The library stays loaded for the life of the process.
  return api;
}

const pdfium::Api* bind_pdfium() { return bind_once(); }

namespace {

// Returns 1 only when the whole block was filled, 0 on a read error or when the file ends first.
int read_block(void* param, unsigned long position, unsigned char* buffer, unsigned long size) {
  const int fd = *static_cast<const int*>(param);
  unsigned long done = 0;
  while (done < size) {
    // A read may return less than asked: if 1000 of 4096 bytes arrive, the next turn asks for 3096
    // at position + 1000. pread leaves the descriptor's own offset unmoved.
    const ssize_t n = ::pread(fd, buffer + done, size - done, static_cast<off_t>(position + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;
    done += static_cast<unsigned long>(n);
  }
  return 1;
}

}  // namespace

pdfium::Document PdfiumFile::load(const pdfium::Api& api) {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return nullptr;
  // The length is fixed at load time; PDFium is not told if the file grows or shrinks later.
  access_.file_length = static_cast<unsigned long>(st.st_size);
  access_.get_block = read_block;
  // PDFium calls back through this address after load() returns, so it points to the member, not
  // to a local copy.
  access_.param = &fd_;
  return api.load_custom_document(&access_, nullptr);
}

// A function-local static is constructed on first use, so the lock is ready even for callers
// running during static initialisation.
std::mutex& pdfium_mutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace kestro::extractor
