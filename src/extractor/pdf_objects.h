// The PDF object reader: a parsed PDF document's object table, and the
// character maps of its fonts.
//
// A PdfDocument is used by one thread at a time. Opening fails with the
// parser's own one-line description for a file that is not a readable PDF
// (damaged beyond repair), and with the kind kPdfNeedsPassword for one
// encrypted with a user password; nothing is written to standard output or
// error.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"

namespace kestro::extractor {

struct PdfObjectId {
  std::uint32_t number = 0;
  std::uint16_t generation = 0;
  // Spelled out rather than defaulted: the fuzz build compiles the qpdf
  // users as C++17 (clang 14 cannot compile qpdf's headers as C++20).
  friend bool operator==(const PdfObjectId& a, const PdfObjectId& b) {
    return a.number == b.number && a.generation == b.generation;
  }
  friend bool operator<(const PdfObjectId& a, const PdfObjectId& b) {
    return a.number != b.number ? a.number < b.number : a.generation < b.generation;
  }
};

// Error::kind of an opening that failed for want of a password.
inline constexpr int kPdfNeedsPassword = 1;

class PdfDocument {
 public:
  static Result<PdfDocument> open_file(const std::filesystem::path& path);
  // Reads the open file `fd` on demand (the caller keeps it open and owns
  // it); `description` names it in errors.
  static Result<PdfDocument> open_fd(int fd, const std::string& description);
  // The document keeps its own copy of the bytes.
  static Result<PdfDocument> open_memory(std::string bytes);

  PdfDocument(PdfDocument&&) noexcept;
  PdfDocument& operator=(PdfDocument&&) noexcept;
  ~PdfDocument();

  struct Impl;
  Impl& impl() const { return *impl_; }

 private:
  explicit PdfDocument(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The ids of the ToUnicode maps of the document's font dictionaries, visiting
// the objects in ascending object id: a dictionary whose "Type" is the name
// "Font" and whose "ToUnicode" entry is a reference gives that reference.
// Everything else is passed over. Fails only when the object table itself
// cannot be read.
Result<std::vector<PdfObjectId>> collect_pdf_font_maps(const PdfDocument& document);

}  // namespace kestro::extractor
