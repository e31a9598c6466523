// The PDF object reader: a parsed PDF document's object table, and the
// character maps of its fonts.
//
// A PdfDocument is used by one thread at a time. Opening fails with a
// one-line error for a file that is not a readable PDF (damaged beyond
// repair, or encrypted with a user password); nothing is written to standard
// output or error.
#pragma once

#include <compare>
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
  friend auto operator<=>(const PdfObjectId&, const PdfObjectId&) = default;
};

class PdfDocument {
 public:
  static Result<PdfDocument> open_file(const std::filesystem::path& path);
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
