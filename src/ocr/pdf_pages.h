// Text recognition of PDF pages: each page rendered with PDFium and read
// by the recognition engine, a run of pages at a time within a time budget,
// and the probe that says whether scanned PDFs can be read here at all.
//
// Everything blocks (seconds a page); run it on a blocking pool. PDFium runs
// under its process-wide lock for the rendering only; recognition runs
// outside it. Each call creates and releases its own engine and document.
#pragma once

#include <cstdint>
#include <limits>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/clock.h"
#include "base/result.h"

namespace kestro::ocr {

inline constexpr std::string_view kRendererMissingText =
    "This PDF has no text layer (a scan or image), and the PDF renderer needed to read it with text recognition "
    "is missing from this installation";

// The largest side of a rendered page, in pixels.
inline constexpr float kLargestSide = 2600.0F;
// No page is rendered finer than 200 dots per inch (200 ÷ 72).
inline constexpr float kFinestScale = 2.7777777F;

struct OcrPageText {
  std::uint32_t page = 0;  // from 1
  std::string text;        // the recognised lines joined by "\n"
  friend bool operator==(const OcrPageText&, const OcrPageText&) = default;
};

struct OcrBatch {
  std::string language;  // BCP-47, such as "en-US"
  std::vector<OcrPageText> pages;
  bool more = false;
  std::uint32_t next_page = 0;  // from 0: where the next call starts
  std::uint32_t page_count = 0;
  // The pages at and past the page limit, which are not read.
  std::uint32_t pages_past_limit = 0;
};

// A page as the renderer drew it: `bytes` holds `height` rows of
// bytes.size() ÷ height bytes, each starting with `width` pixels of 4 bytes
// (blue, green, red, alpha).
struct RenderedPage {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::vector<std::uint8_t> bytes;
};

// One open document of the renderer.
class PageRenderer {
 public:
  virtual ~PageRenderer() = default;
  // The page count (may be negative for a damaged file), or the renderer's
  // description of why the file cannot be opened.
  virtual Result<int> open(const std::string& path) = 0;
  // Opens page `index`; its width and height in points.
  virtual Result<std::pair<float, float>> open_page(int index) = 0;
  // Renders the page last opened at `scale` on a bitmap cleared to opaque
  // white, and closes it.
  virtual Result<RenderedPage> render_page(float scale) = 0;
};

// One recognition engine.
class PageRecognizer {
 public:
  virtual ~PageRecognizer() = default;
  virtual const std::string& language_tag() const = 0;
  virtual Result<std::string> recognize(std::span<const std::uint8_t> pixels, std::int32_t width, std::int32_t height,
                                        float scale) = 0;
};

// What a run of pages is made with; tests put their own seams in.
struct OcrTools {
  const Clock* clock = nullptr;
  // Nothing when the renderer is missing from this installation.
  std::function<std::unique_ptr<PageRenderer>()> renderer;
  std::function<Result<std::unique_ptr<PageRecognizer>>()> recognizer;
};

// PDFium (bound on first use) and Tesseract, on `clock`.
OcrTools system_ocr_tools(const Clock& clock = system_clock());

// Renders and recognises the pages of the PDF at `path` from `first_page`
// (from 0): stops past the last page or at `page_limit` (pages from there on
// are never read), when `cancel` is set (checked between pages), or when at
// least one page was read and `budget` is spent. Any failure drops the pages
// read so far.
Result<OcrBatch> ocr_pdf_pages(const std::string& path, std::uint32_t first_page, Duration budget,
                               const CancelToken& cancel, const OcrTools& tools = system_ocr_tools(),
                               std::uint32_t page_limit = std::numeric_limits<std::uint32_t>::max());

// The recognition language tag, or the reason scanned PDFs cannot be read.
Result<std::string> probe_ocr_availability(const OcrTools& tools = system_ocr_tools());

// The scale of a page of `width` × `height` points: the largest that keeps
// both sides within kLargestSide pixels and at most kFinestScale.
float page_scale(float width, float height);

}  // namespace kestro::ocr
