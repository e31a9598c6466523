// The inside of a PdfDocument, for the reader's own source files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include "extractor/pdf_objects.h"

namespace kestro::extractor {

struct PdfDocument::Impl {
  std::string bytes;  // backs a document opened from memory
  QPDF pdf;
  std::optional<std::vector<QPDFObjectHandle>> pages;  // listed on first use
  std::uint64_t content_inflated = 0;                  // content bytes its pages and forms inflated to
};

}  // namespace kestro::extractor
