/*
 * Reads a run of PDF pages as text by drawing each page to a bitmap and handing its pixels to a
 * recognition engine. ocr_pdf_pages drives the loop: the renderer opens a page, page_scale picks
 * its scale, the renderer draws it, row padding is dropped, and the recogniser returns the text.
 * Both tools come from the factories in OcrTools, so the loop depends on the two interfaces alone.
 * A renderer must be called in the order open, open_page, render_page, and each render needs its
 * own open_page because rendering closes the page.
 */
#include "ocr/pdf_pages.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <mutex>

#include <fmt/core.h>

#include "extractor/pdfium.h"
#include "ocr/bitmap_rows.h"
#include "platform/text_recognition.h"

namespace kestro::ocr {
namespace {

// PDFium's renderer; every call into the library runs under its lock.
class PdfiumRenderer final : public PageRenderer {
 public:
  explicit PdfiumRenderer(const extractor::pdfium::Api& api) : api_(api) {}

  ~PdfiumRenderer() override {
    // The page goes before its document, and the document before the descriptor it was loaded
    // from. file_ is a member, so it is destroyed after this body and still exists while the
    // document closes.
    std::lock_guard lock(extractor::pdfium_mutex());
    if (page_ != nullptr) api_.close_page(page_);
    if (document_ != nullptr) api_.close_document(document_);
    if (fd_ >= 0) ::close(fd_);
  }

  Result<int> open(const std::string& path) override {
    // O_NONBLOCK keeps the open from waiting for a writer when the path names a FIFO.
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd_ < 0) return fail(std::strerror(errno));
    std::lock_guard lock(extractor::pdfium_mutex());
    file_ = std::make_unique<extractor::PdfiumFile>(fd_);
    document_ = file_->load(api_);
    // The error is read under the same lock as the load, so no other call made under that lock can
    // come between them. The destructor releases fd_ and file_ after a failure here.
    if (document_ == nullptr) return fail(extractor::pdfium::error_text(api_.get_last_error()));
    return api_.get_page_count(document_);
  }

  Result<std::pair<float, float>> open_page(int index) override {
    std::lock_guard lock(extractor::pdfium_mutex());
    // At most one page is open at a time. A failed load leaves page_ null, so a later render_page
    // returns an error instead of using the closed page.
    if (page_ != nullptr) api_.close_page(page_);
    page_ = api_.load_page(document_, index);
    if (page_ == nullptr) return fail("the page is missing or damaged");
    return std::pair{api_.get_page_width(page_), api_.get_page_height(page_)};
  }

  Result<RenderedPage> render_page(float scale) override {
    std::lock_guard lock(extractor::pdfium_mutex());
    if (page_ == nullptr) return fail("no page is open");
    // The sides are raised to at least 1 as in page_scale, so the bitmap matches the size the
    // scale was worked out for. A page of 595 × 842 points at 2.7777777 gives 1653 × 2339 pixels.
    const float page_width = std::max(api_.get_page_width(page_), 1.0F);
    const float page_height = std::max(api_.get_page_height(page_), 1.0F);
    const auto width = static_cast<int>(std::lround(page_width * scale));
    const auto height = static_cast<int>(std::lround(page_height * scale));
    Result<RenderedPage> out = fail("the page bitmap could not be created");
    if (width > 0 && height > 0) {
      extractor::pdfium::Bitmap bitmap = api_.bitmap_create(width, height, 1);
      if (bitmap != nullptr) {
        api_.bitmap_fill_rect(bitmap, 0, 0, width, height, 0xFFFFFFFFUL);
        api_.render_page_bitmap(bitmap, page_, 0, 0, width, height, 0, 0);
        RenderedPage page;
        page.width = api_.bitmap_get_width(bitmap);
        page.height = api_.bitmap_get_height(bitmap);
        const int stride = api_.bitmap_get_stride(bitmap);
        const auto* pixels = static_cast<const std::uint8_t*>(api_.bitmap_get_buffer(bitmap));
        // The copy keeps the padding of each row and must be made before bitmap_destroy releases
        // the buffer. Without usable pixels `bytes` stays empty, which ocr_pdf_pages rejects.
        if (pixels != nullptr && stride > 0 && page.height > 0) {
          page.bytes.assign(pixels, pixels + static_cast<std::size_t>(stride) * static_cast<std::size_t>(page.height));
        }
        api_.bitmap_destroy(bitmap);
        out = std::move(page);
      }
    }
    // Reached whether or not a bitmap was made, so the page is closed on failure too.
    api_.close_page(page_);
    page_ = nullptr;
    return out;
  }

 private:
  const extractor::pdfium::Api& api_;
  int fd_ = -1;
  // Wraps fd_ and must live as long as document_, which is loaded through it.
  std::unique_ptr<extractor::PdfiumFile> file_;
  extractor::pdfium::Document document_ = nullptr;
  extractor::pdfium::Page page_ = nullptr;
};

class TesseractRecognizer final : public PageRecognizer {
 public:
  explicit TesseractRecognizer(platform::OcrEngine engine) : engine_(std::move(engine)) {}
  const std::string& language_tag() const override { return engine_.language_tag(); }
  Result<std::string> recognize(std::span<const std::uint8_t> pixels, std::int32_t width, std::int32_t height,
                                float scale) override {
    return platform::recognize_bitmap(engine_, pixels, width, height, scale);
  }

 private:
  platform::OcrEngine engine_;
};

}  // namespace

float page_scale(float width, float height) {
  // Counting a side below 1 as 1 avoids dividing by zero. For 595 × 842 points the ratios are
  // about 4.37 and 3.09, so kFinestScale wins; a side of 3000 gives about 0.867.
  const float w = std::max(width, 1.0F);
  const float h = std::max(height, 1.0F);
  return std::min({kLargestSide / w, kLargestSide / h, kFinestScale});
}

OcrTools system_ocr_tools(const Clock& clock) {
  OcrTools tools;
  // Only the address is kept, so the clock must outlive the returned tools.
  tools.clock = &clock;
  tools.renderer = []() -> std::unique_ptr<PageRenderer> {
    const extractor::pdfium::Api* api = extractor::bind_pdfium();
    if (api == nullptr) return nullptr;
    return std::make_unique<PdfiumRenderer>(*api);
  };
  tools.recognizer = []() -> Result<std::unique_ptr<PageRecognizer>> {
    KESTRO_TRY(platform::OcrEngine engine, platform::select_ocr_engine());
    return std::unique_ptr<PageRecognizer>(std::make_unique<TesseractRecognizer>(std::move(engine)));
  };
  return tools;
}

Result<OcrBatch> ocr_pdf_pages(const std::string& path, std::uint32_t first_page, Duration budget,
                               const CancelToken& cancel, const OcrTools& tools, std::uint32_t page_limit) {
  const Clock& clock = tools.clock != nullptr ? *tools.clock : system_clock();
  // Time is counted from before the tools are made, so loading the engine and opening the file use
  // up budget too.
  const SteadyTime start = clock.steady_now();
  std::unique_ptr<PageRenderer> renderer = tools.renderer();
  if (!renderer) return fail(std::string(kRendererMissingText));
  KESTRO_TRY(std::unique_ptr<PageRecognizer> recognizer, tools.recognizer());
  auto count = renderer->open(path);
  if (!count) return fail(fmt::format("PDF parse error: {}", count.error().message));

  OcrBatch batch;
  batch.language = recognizer->language_tag();
  batch.page_count = static_cast<std::uint32_t>(std::max(*count, 0));
  // With 40 pages and a limit of 25, `end` is 25 and 15 pages are past the limit. A first_page at
  // or past `end` skips the loop and comes back unchanged as next_page, with `more` false.
  const std::uint32_t end = std::min(batch.page_count, page_limit);
  batch.pages_past_limit = batch.page_count - end;
  std::uint32_t index = first_page;
  for (; index < end; ++index) {
    if (cancel.cancelled()) break;
    // The budget is not looked at until one page is read, so even a zero budget moves next_page
    // forward and repeated calls reach the end.
    if (!batch.pages.empty() && clock.steady_now() - start >= budget) break;
    const std::uint32_t number = index + 1;
    auto size = renderer->open_page(static_cast<int>(index));
    if (!size) return fail(fmt::format("Page {} could not be opened: {}", number, size.error().message));
    const float scale = page_scale(size->first, size->second);
    auto rendered = renderer->render_page(scale);
    if (!rendered) return fail(fmt::format("Page {} could not be rendered: {}", number, rendered.error().message));
    const std::size_t width = rendered->width > 0 ? static_cast<std::size_t>(rendered->width) : 0;
    const std::size_t height = rendered->height > 0 ? static_cast<std::size_t>(rendered->height) : 0;
    const std::size_t row = width * kBytesPerPixel;
    // Rejecting a zero height here also protects the division below.
    if (height == 0 || width == 0 || rendered->bytes.size() < row * height) {
      return fail(fmt::format("Page {} rendered to an unexpected bitmap", number));
    }
    std::vector<std::uint8_t> packed;
    std::span<const std::uint8_t> pixels(rendered->bytes);
    // A width of 3 and height of 2 in 32 bytes gives 16 bytes a row against 12 of pixels, so the
    // rows are packed into 24 bytes. `packed` is declared outside the branch because `pixels` only
    // views it. When the rows match, any bytes left over at the end are cut off.
    if (rendered->bytes.size() / height != row) {
      packed = pack_bitmap_rows(rendered->bytes, height, row);
      pixels = packed;
    } else {
      pixels = pixels.first(row * height);
    }
    auto text = recognizer->recognize(pixels, rendered->width, rendered->height, scale);
    if (!text) return fail(fmt::format("Text recognition failed on page {}: {}", number, text.error().message));
    batch.pages.push_back({number, std::move(*text)});
  }
  batch.next_page = index;
  batch.more = batch.next_page < end;
  return batch;
}

Result<std::string> probe_ocr_availability(const OcrTools& tools) {
  // The renderer is made only to see whether it exists and is dropped at once. Asking it first
  // means a missing renderer is reported ahead of a missing language.
  if (!tools.renderer()) return fail(std::string(kRendererMissingText));
  KESTRO_TRY(std::unique_ptr<PageRecognizer> recognizer, tools.recognizer());
  return std::string(recognizer->language_tag());
}

}  // namespace kestro::ocr
