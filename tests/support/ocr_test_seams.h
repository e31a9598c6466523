// Test support of text recognition: a recogniser that reads nothing for real
// but answers scripted texts and lets a set time pass on a manual clock for
// each page, so tests drive the time budget and cancellation page by page.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/cancel.h"
#include "base/clock.h"
#include "ocr/pdf_pages.h"

namespace kestro::testing {

class ScriptedRecognizer final : public ocr::PageRecognizer {
 public:
  // Shared by every recogniser made from it: calls are counted across them.
  struct Script {
    ManualClock* clock = nullptr;
    Duration per_page{};
    std::vector<std::string> texts;  // by call; "" past the end
    std::optional<CancelToken> cancel_on_call;
    std::size_t cancel_call = 0;
    // Runs inside each call (its number from 0), after the clock moved.
    std::function<void(std::size_t)> on_call;
    std::vector<std::pair<std::int32_t, std::int32_t>> sizes;  // what it was given
    std::vector<std::size_t> byte_counts;
    std::vector<std::vector<std::uint8_t>> images;
  };
  explicit ScriptedRecognizer(Script& script) : script_(script) {}
  const std::string& language_tag() const override { return tag_; }
  Result<std::string> recognize(std::span<const std::uint8_t> pixels, std::int32_t width, std::int32_t height,
                                float scale) override;

 private:
  Script& script_;
  std::string tag_ = "en-US";
};

// The real renderer with the scripted recogniser, timed on the script's
// clock (which must be set).
ocr::OcrTools scripted_ocr_tools(ScriptedRecognizer::Script& script);

}  // namespace kestro::testing
