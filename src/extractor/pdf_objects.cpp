#include "extractor/pdf_objects.h"

#include <algorithm>
#include <exception>
#include <utility>

#include <fmt/core.h>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>

namespace kestro::extractor {

struct PdfDocument::Impl {
  std::string bytes;  // backs a document opened from memory
  QPDF pdf;
};

namespace {

Result<std::unique_ptr<PdfDocument::Impl>> parse(std::unique_ptr<PdfDocument::Impl> impl,
                                                 const std::string& description,
                                                 const std::filesystem::path* path) {
  try {
    impl->pdf.setSuppressWarnings(true);
    if (path != nullptr) {
      impl->pdf.processFile(path->c_str());
    } else {
      impl->pdf.processMemoryFile(description.c_str(), impl->bytes.data(), impl->bytes.size());
    }
  } catch (const std::exception& e) {
    return fail(fmt::format("cannot read PDF {}: {}", description, e.what()));
  }
  return impl;
}

PdfObjectId id_of(const QPDFObjGen& og) {
  return {static_cast<std::uint32_t>(og.getObj()), static_cast<std::uint16_t>(og.getGen())};
}

}  // namespace

PdfDocument::PdfDocument(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PdfDocument::PdfDocument(PdfDocument&&) noexcept = default;
PdfDocument& PdfDocument::operator=(PdfDocument&&) noexcept = default;
PdfDocument::~PdfDocument() = default;

Result<PdfDocument> PdfDocument::open_file(const std::filesystem::path& path) {
  KESTRO_TRY(auto impl, parse(std::make_unique<Impl>(), path.string(), &path));
  return PdfDocument(std::move(impl));
}

Result<PdfDocument> PdfDocument::open_memory(std::string bytes) {
  auto impl = std::make_unique<Impl>();
  impl->bytes = std::move(bytes);
  KESTRO_TRY(auto parsed, parse(std::move(impl), "in memory", nullptr));
  return PdfDocument(std::move(parsed));
}

Result<std::vector<PdfObjectId>> collect_pdf_font_maps(const PdfDocument& document) {
  std::vector<QPDFObjectHandle> objects;
  try {
    objects = document.impl().pdf.getAllObjects();
  } catch (const std::exception& e) {
    return fail(fmt::format("cannot read the PDF object table: {}", e.what()));
  }
  std::sort(objects.begin(), objects.end(), [](const auto& a, const auto& b) {
    return id_of(a.getObjGen()) < id_of(b.getObjGen());
  });
  std::vector<PdfObjectId> maps;
  for (auto& object : objects) {
    // One damaged object is passed over like any object that is not a font.
    try {
      if (!object.isDictionary() || !object.getKey("/Type").isNameAndEquals("/Font")) continue;
      const QPDFObjectHandle to_unicode = object.getKey("/ToUnicode");
      if (to_unicode.isIndirect()) maps.push_back(id_of(to_unicode.getObjGen()));
    } catch (const std::exception&) {
      continue;
    }
  }
  return maps;
}

}  // namespace kestro::extractor
