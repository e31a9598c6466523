// Text recognition of page images, on Tesseract 5 with the language data
// installed on this computer.
//
// The languages: the `*.traineddata` files of TESSDATA_PREFIX, else of
// Debian's tessdata folder (osd, the script-detection data, is not a
// language). The engine reads the user's language from the locale (LC_ALL,
// LC_MESSAGES, LANG, the first that is set) and falls back to the first
// installed language. Everything here blocks; an engine is used by one
// thread at a time and released by its owner.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace kestro::platform {

inline constexpr std::string_view kNoOcrLanguageText =
    "This PDF has no text layer (a scan or image), and no text-recognition language is installed to read it. "
    "Install a Tesseract language package (for example tesseract-ocr-eng), then index the folder again";

// The folder holding the language data: TESSDATA_PREFIX when set, else
// Debian's.
std::filesystem::path ocr_data_dir();

// The installed languages (Tesseract codes such as "eng"), sorted by name.
std::vector<std::string> installed_ocr_languages(const std::filesystem::path& data_dir);

// The language to recognise in and its BCP-47 tag.
struct OcrLanguage {
  std::string code;  // "eng"
  std::string tag;   // "en-US", or "en" when the locale did not choose it
};

// The choice for a locale name such as "en_US.UTF-8" (empty, "C" or "POSIX":
// none) among the installed languages: the locale's language when its data
// is installed, else the first installed one; kNoOcrLanguageText when none
// is, "Text recognition language unknown: {code}" for a fallback code
// without a known tag.
Result<OcrLanguage> choose_ocr_language(std::string_view locale, const std::vector<std::string>& installed);

// The locale name the user's language is read from: the first of LC_ALL,
// LC_MESSAGES and LANG that is set and not empty.
std::string user_locale();

// One recognition engine, loaded with one language.
class OcrEngine {
 public:
  OcrEngine(OcrEngine&&) noexcept;
  OcrEngine& operator=(OcrEngine&&) noexcept;
  ~OcrEngine();

  const std::string& language_tag() const { return tag_; }

  struct Impl;

 private:
  friend Result<OcrEngine> select_ocr_engine();
  friend Result<std::string> recognize_bitmap(OcrEngine&, std::span<const std::uint8_t>, std::int32_t, std::int32_t,
                                              float);
  OcrEngine(std::unique_ptr<Impl> impl, std::string tag);
  std::unique_ptr<Impl> impl_;
  std::string tag_;
};

// Creates an engine for the user's language (see choose_ocr_language).
Result<OcrEngine> select_ocr_engine();

// The text of one page image: `pixels` holds width × height pixels of 4
// bytes (blue, green, red, alpha), rows top to bottom without padding,
// rendered at `factor` × 72 dots per inch. The recognised lines in order,
// each as the engine joins its words, empty lines dropped, joined by "\n".
Result<std::string> recognize_bitmap(OcrEngine& engine, std::span<const std::uint8_t> pixels, std::int32_t width,
                                     std::int32_t height, float factor);

}  // namespace kestro::platform
