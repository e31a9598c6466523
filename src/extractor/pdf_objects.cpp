/*
 * Opens PDF documents with qpdf from a path, a descriptor or memory, and lists the ToUnicode maps
 * of their fonts. The three open functions each build an Impl and pass it with a matching qpdf
 * call to parse(), which turns qpdf's exceptions into error results. The Impl stays at one heap
 * address from then on, which the in-memory case relies on.
 */
#include "extractor/pdf_objects.h"
#include "extractor/pdf_objects_impl.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <utility>

#include <fmt/core.h>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFObjectHandle.hh>

namespace kestro::extractor {

namespace {

// Opens with qpdf; `process` is the qpdf call that reads the file.
template <class Process>
Result<std::unique_ptr<PdfDocument::Impl>> parse(std::unique_ptr<PdfDocument::Impl> impl, Process process) {
  try {
    // Set before the file is read, because qpdf otherwise prints its warnings while parsing.
    impl->pdf.setSuppressWarnings(true);
    process(impl->pdf);
  } catch (const QPDFExc& e) {
    // The parser's own description, without the file name it prefixes.
    Error error(e.getMessageDetail().empty() ? std::string(e.what()) : e.getMessageDetail());
    // The password case gets a kind of its own so that callers need not compare message texts.
    if (e.getErrorCode() == qpdf_e_password) error.kind = kPdfNeedsPassword;
    return fail(std::move(error));
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  return impl;
}

PdfObjectId id_of(const QPDFObjGen& og) {
  return {static_cast<std::uint32_t>(og.getObj()), static_cast<std::uint16_t>(og.getGen())};
}

}  // namespace

// The constructor, moves and destructor are defined here, where Impl is complete. A unique_ptr to
// an incomplete type cannot be destroyed in code that sees just the header.
PdfDocument::PdfDocument(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PdfDocument::PdfDocument(PdfDocument&&) noexcept = default;
PdfDocument& PdfDocument::operator=(PdfDocument&&) noexcept = default;
PdfDocument::~PdfDocument() = default;

Result<PdfDocument> PdfDocument::open_file(const std::filesystem::path& path) {
  KESTRO_TRY(auto impl, parse(std::make_unique<Impl>(), [&](QPDF& pdf) { pdf.processFile(path.c_str()); }));
  return PdfDocument(std::move(impl));
}

Result<PdfDocument> PdfDocument::open_fd(int fd, const std::string& description) {
  // qpdf reads through a stream of its own on a duplicate of the descriptor.
  const int copy = ::dup(fd);
  if (copy < 0) return fail(std::strerror(errno));
  std::FILE* file = ::fdopen(copy, "rb");
  if (file == nullptr) {
    // Saved first, since close() may overwrite errno. The copy is closed by hand because no stream
    // has taken it over.
    const int err = errno;
    ::close(copy);
    return fail(std::strerror(err));
  }
  // A duplicate shares its file offset with the original, so reading may otherwise start in the
  // middle. The caller's own offset moves too.
  if (std::fseek(file, 0, SEEK_SET) != 0) {
    std::fclose(file);
    return fail(std::strerror(errno));
  }
  KESTRO_TRY(auto impl,
             parse(std::make_unique<Impl>(), [&](QPDF& pdf) { pdf.processFile(description.c_str(), file, true); }));
  return PdfDocument(std::move(impl));
}

Result<PdfDocument> PdfDocument::open_memory(std::string bytes) {
  auto impl = std::make_unique<Impl>();
  impl->bytes = std::move(bytes);
  // Points at the string inside the heap-allocated Impl, so it stays valid when the unique_ptr is
  // moved into parse(). The view qpdf reads from must last as long as the document.
  const std::string* data = &impl->bytes;
  KESTRO_TRY(auto parsed, parse(std::move(impl),
                                [&](QPDF& pdf) { pdf.processMemoryFile("in memory", data->data(), data->size()); }));
  return PdfDocument(std::move(parsed));
}

Result<std::vector<PdfObjectId>> collect_pdf_font_maps(const PdfDocument& document) {
  std::vector<QPDFObjectHandle> objects;
  try {
    objects = document.impl().pdf.getAllObjects();
  } catch (const std::exception& e) {
    return fail(fmt::format("cannot read the PDF object table: {}", e.what()));
  }
  // The order is by font id, not by map id. Two fonts that share a map give its id twice.
  std::sort(objects.begin(), objects.end(),
            [](const auto& a, const auto& b) { return id_of(a.getObjGen()) < id_of(b.getObjGen()); });
  std::vector<PdfObjectId> maps;
  for (auto& object : objects) {
    // One damaged object is passed over like any object that is not a font.
    try {
      if (!object.isDictionary() || !object.getKey("/Type").isNameAndEquals("/Font")) continue;
      const QPDFObjectHandle to_unicode = object.getKey("/ToUnicode");
      // A name such as /Identity-H is a direct object and has no id to report.
      if (to_unicode.isIndirect()) maps.push_back(id_of(to_unicode.getObjGen()));
    } catch (const std::exception&) {
      continue;
    }
  }
  return maps;
}

}  // namespace kestro::extractor
