/*
 * Recognises the text in a bitmap with Tesseract, in a language picked from the user's locale and
 * the installed language data. select_ocr_engine finds the data folder, lists its languages,
 * chooses one and initialises an engine that carries the language's tag. recognize_bitmap then
 * turns four-byte pixels into grey levels, runs that engine and joins the non-blank lines it
 * finds. One table serves the language choice in both directions, from locale to Tesseract code
 * and from code to tag. An engine holds the image and results of one run, so two threads must not
 * recognise with the same engine at once.
 */
#include "platform/text_recognition.h"

#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <system_error>

#include <fmt/core.h>
#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

#include "base/ascii.h"

namespace kestro::platform {
namespace {

constexpr const char* kDebianDataDir = "/usr/share/tesseract-ocr/5/tessdata";

// A locale's language, Tesseract's code for it and the BCP-47 tag of that
// code. The first row of a code gives its tag.
struct LanguageRow {
  // The views point at string literals, so codes and tags returned from the table stay valid for
  // the whole run.
  std::string_view locale;
  std::string_view code;
  std::string_view tag;
};

// Lookups take the first match, so order matters among rows that share a value: "nor" stands in
// the rows nb, no and nn. The two "zh" rows serve the way from code to tag; the way from locale is
// decided in code_for_locale.
constexpr LanguageRow kLanguages[] = {
    {"en", "eng", "en"}, {"de", "deu", "de"}, {"fr", "fra", "fr"},          {"es", "spa", "es"},
    {"it", "ita", "it"}, {"pt", "por", "pt"}, {"nl", "nld", "nl"},          {"ru", "rus", "ru"},
    {"pl", "pol", "pl"}, {"ja", "jpn", "ja"}, {"zh", "chi_sim", "zh-Hans"}, {"zh", "chi_tra", "zh-Hant"},
    {"ko", "kor", "ko"}, {"af", "afr", "af"}, {"am", "amh", "am"},          {"ar", "ara", "ar"},
    {"as", "asm", "as"}, {"az", "aze", "az"}, {"be", "bel", "be"},          {"bn", "ben", "bn"},
    {"bo", "bod", "bo"}, {"bs", "bos", "bs"}, {"br", "bre", "br"},          {"bg", "bul", "bg"},
    {"ca", "cat", "ca"}, {"cs", "ces", "cs"}, {"cy", "cym", "cy"},          {"da", "dan", "da"},
    {"el", "ell", "el"}, {"eo", "epo", "eo"}, {"et", "est", "et"},          {"eu", "eus", "eu"},
    {"fo", "fao", "fo"}, {"fa", "fas", "fa"}, {"fi", "fin", "fi"},          {"fy", "fry", "fy"},
    {"gd", "gla", "gd"}, {"ga", "gle", "ga"}, {"gl", "glg", "gl"},          {"gu", "guj", "gu"},
    {"ht", "hat", "ht"}, {"he", "heb", "he"}, {"hi", "hin", "hi"},          {"hr", "hrv", "hr"},
    {"hu", "hun", "hu"}, {"hy", "hye", "hy"}, {"iu", "iku", "iu"},          {"id", "ind", "id"},
    {"is", "isl", "is"}, {"jv", "jav", "jv"}, {"kn", "kan", "kn"},          {"ka", "kat", "ka"},
    {"kk", "kaz", "kk"}, {"km", "khm", "km"}, {"ky", "kir", "ky"},          {"ku", "kmr", "ku"},
    {"lo", "lao", "lo"}, {"la", "lat", "la"}, {"lv", "lav", "lv"},          {"lt", "lit", "lt"},
    {"lb", "ltz", "lb"}, {"ml", "mal", "ml"}, {"mr", "mar", "mr"},          {"mk", "mkd", "mk"},
    {"mt", "mlt", "mt"}, {"mn", "mon", "mn"}, {"mi", "mri", "mi"},          {"ms", "msa", "ms"},
    {"my", "mya", "my"}, {"ne", "nep", "ne"}, {"nb", "nor", "nb"},          {"no", "nor", "nb"},
    {"nn", "nor", "nb"}, {"oc", "oci", "oc"}, {"or", "ori", "or"},          {"pa", "pan", "pa"},
    {"ps", "pus", "ps"}, {"qu", "que", "qu"}, {"ro", "ron", "ro"},          {"sa", "san", "sa"},
    {"si", "sin", "si"}, {"sk", "slk", "sk"}, {"sl", "slv", "sl"},          {"sd", "snd", "sd"},
    {"sq", "sqi", "sq"}, {"sr", "srp", "sr"}, {"su", "sun", "su"},          {"sw", "swa", "sw"},
    {"sv", "swe", "sv"}, {"ta", "tam", "ta"}, {"tt", "tat", "tt"},          {"te", "tel", "te"},
    {"tg", "tgk", "tg"}, {"th", "tha", "th"}, {"ti", "tir", "ti"},          {"to", "ton", "to"},
    {"tr", "tur", "tr"}, {"ug", "uig", "ug"}, {"uk", "ukr", "uk"},          {"ur", "urd", "ur"},
    {"uz", "uzb", "uz"}, {"vi", "vie", "vi"}, {"yi", "yid", "yi"},          {"yo", "yor", "yo"},
};

// "en_US.UTF-8" -> ("en", "US"); "C" and "POSIX" have no language.
std::pair<std::string, std::string> locale_parts(std::string_view locale) {
  // Cuts off encoding and modifier: "de_DE.UTF-8@euro" becomes "de_DE".
  locale = locale.substr(0, locale.find_first_of(".@"));
  // The suffix is already gone, so "C.UTF-8" is caught here too.
  if (locale.empty() || locale == "C" || locale == "POSIX") return {};
  // Either separator is taken: "pt-br" gives ("pt", "BR"), and a plain "de" gives ("de", "").
  const std::size_t sep = locale.find_first_of("_-");
  std::string language(locale.substr(0, sep));
  std::string region(sep == std::string_view::npos ? std::string_view() : locale.substr(sep + 1));
  for (char& c : language) c = ascii::to_lower(c);
  for (char& c : region) c = ascii::to_upper(c);
  return {language, region};
}

// Compares exactly, so it relies on the letter case that locale_parts sets. Returns an empty view
// for a language without a row.
std::string_view code_for_locale(const std::string& language, const std::string& region) {
  // Chinese is written in two scripts and the region decides: TW, HK and MO take the traditional
  // data, any other region or none the simplified.
  if (language == "zh") return region == "TW" || region == "HK" || region == "MO" ? "chi_tra" : "chi_sim";
  for (const auto& row : kLanguages) {
    if (row.locale == language) return row.code;
  }
  return {};
}

// Empty for language data the table does not list; choose_ocr_language turns that into a failure.
std::string_view tag_for_code(std::string_view code) {
  for (const auto& row : kLanguages) {
    if (row.code == code) return row.tag;
  }
  return {};
}

// Debian's Tesseract runs its networks on OpenMP with fixed thread counts,
// whose threads spin while they wait: on a busy machine one page then takes
// ten times as long. Letting OpenMP size its teams by the machine's load
// (and asking for one thread where Tesseract asks for none) keeps a page's
// recognition in step with what the machine has free. The settings belong
// to the calling thread, so they are made before each use.
void fit_recognition_threads() {
  using SetInt = void (*)(int);
  // Looking the functions up at run time avoids a link dependency on OpenMP. The result of the
  // first call is kept, and a null pointer means the setting is skipped.
  static const auto set_dynamic = reinterpret_cast<SetInt>(::dlsym(RTLD_DEFAULT, "omp_set_dynamic"));
  static const auto set_threads = reinterpret_cast<SetInt>(::dlsym(RTLD_DEFAULT, "omp_set_num_threads"));
  if (set_dynamic != nullptr) set_dynamic(1);
  if (set_threads != nullptr) set_threads(1);
}

}  // namespace

struct OcrEngine::Impl {
  tesseract::TessBaseAPI api;
};

OcrEngine::OcrEngine(std::unique_ptr<Impl> impl, std::string tag) : impl_(std::move(impl)), tag_(std::move(tag)) {}
OcrEngine::OcrEngine(OcrEngine&&) noexcept = default;
OcrEngine& OcrEngine::operator=(OcrEngine&&) noexcept = default;
OcrEngine::~OcrEngine() {
  // A moved-from engine has no Impl, so there is nothing to end.
  if (impl_) impl_->api.End();
}

// The folder is not checked here; a missing one shows up later as an empty list of languages.
std::filesystem::path ocr_data_dir() {
  const char* prefix = std::getenv("TESSDATA_PREFIX");
  if (prefix != nullptr && *prefix != '\0') return prefix;
  return kDebianDataDir;
}

std::vector<std::string> installed_ocr_languages(const std::filesystem::path& data_dir) {
  std::vector<std::string> languages;
  std::error_code ec;
  // With ec, a folder that cannot be opened gives an empty loop instead of an exception.
  for (const auto& entry : std::filesystem::directory_iterator(data_dir, ec)) {
    const std::filesystem::path& path = entry.path();
    if (path.extension() != ".traineddata" || !entry.is_regular_file(ec)) continue;
    const std::string code = path.stem().string();
    // "osd" is Tesseract's data for orientation and script detection, not a language.
    if (code != "osd" && !code.empty()) languages.push_back(code);
  }
  // Folder order is unspecified; sorting makes the fallback to the first entry the same on each
  // run.
  std::sort(languages.begin(), languages.end());
  return languages;
}

// Prefers the locale's own language and otherwise falls back to the first installed one. With
// {"deu", "eng"} installed, "de_AT.UTF-8" gives code deu with tag "de-AT", while "sv_SE" gives deu
// with tag "de".
Result<OcrLanguage> choose_ocr_language(std::string_view locale, const std::vector<std::string>& installed) {
  if (installed.empty()) return fail(std::string(kNoOcrLanguageText));
  const auto [language, region] = locale_parts(locale);
  if (!language.empty()) {
    const std::string_view code = code_for_locale(language, region);
    if (!code.empty() && std::find(installed.begin(), installed.end(), code) != installed.end()) {
      return OcrLanguage{std::string(code), region.empty() ? language : language + "-" + region};
    }
  }
  const std::string& first = installed.front();
  const std::string_view tag = tag_for_code(first);
  if (tag.empty()) return fail(fmt::format("Text recognition language unknown: {}", first));
  return OcrLanguage{first, std::string(tag)};
}

std::string user_locale() {
  // The order is POSIX precedence, and an empty variable counts as unset. A value of "C" still
  // ends the search and leads to the fallback language.
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return {};
}

Result<OcrEngine> select_ocr_engine() {
  const std::filesystem::path dir = ocr_data_dir();
  KESTRO_TRY(OcrLanguage language, choose_ocr_language(user_locale(), installed_ocr_languages(dir)));
  auto impl = std::make_unique<OcrEngine::Impl>();
  fit_recognition_threads();
  // Init returns 0 on success.
  if (impl->api.Init(dir.c_str(), language.code.c_str(), tesseract::OEM_DEFAULT) != 0) {
    return fail(
        fmt::format("Text recognition could not load the language data {} from {}", language.code, dir.string()));
  }
  return OcrEngine(std::move(impl), std::move(language.tag));
}

// An image without text gives an empty string, not a failure.
Result<std::string> recognize_bitmap(OcrEngine& engine, std::span<const std::uint8_t> pixels, std::int32_t width,
                                     std::int32_t height, float factor) {
  // The signs are tested first, because a negative size cast to size_t would become huge. The
  // bytes must then match exactly, without row padding: 100 × 50 pixels need 20000.
  if (width <= 0 || height <= 0 ||
      pixels.size() != static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4) {
    return fail(fmt::format("the image of {} × {} pixels does not match its {} bytes", width, height, pixels.size()));
  }
  // Grey levels from blue, green and red (the page was drawn on opaque white).
  std::vector<std::uint8_t> grey(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
  for (std::size_t i = 0; i < grey.size(); ++i) {
    const std::uint8_t* p = pixels.data() + i * 4;
    // The weights add up to 1000, so white stays 255 and the result always fits a byte; pure red
    // gives 76245 / 1000 = 76. The fourth byte is ignored.
    grey[i] = static_cast<std::uint8_t>((p[2] * 299U + p[1] * 587U + p[0] * 114U) / 1000U);
  }
  tesseract::TessBaseAPI& api = engine.impl_->api;
  fit_recognition_threads();
  // One byte per pixel, and width bytes per row.
  api.SetImage(grey.data(), width, height, 1, width);
  // A factor of 2 gives 144 dots per inch. The clamp holds finite factors between 1 (0.72 rounded)
  // and 7200, so the resolution does not reach zero.
  api.SetSourceResolution(static_cast<int>(std::lround(std::clamp(factor, 0.01F, 100.0F) * 72.0F)));
  if (api.Recognize(nullptr) != 0) {
    // Clear drops the image and results but keeps the loaded language, so the engine can be used
    // again.
    api.Clear();
    return fail("Tesseract could not recognise the image");
  }
  std::string text;
  // The iterator reads results held by api, so the text has to be copied out before Clear.
  std::unique_ptr<tesseract::ResultIterator> lines(api.GetIterator());
  if (lines) {
    do {
      // Tesseract allocates the text with new[] and leaves freeing it to the caller.
      std::unique_ptr<char[]> line(lines->GetUTF8Text(tesseract::RIL_TEXTLINE));
      // In a do-while loop, continue goes to the condition, so Next still moves on.
      if (!line) continue;
      std::string one(line.get());
      // Line breaks inside the piece are removed so that the join alone places them: "a" and "b"
      // give "a\nb" with none at the end.
      std::erase_if(one, [](char c) { return c == '\n' || c == '\r'; });
      if (one.find_first_not_of(" \t") == std::string::npos) continue;
      if (!text.empty()) text += '\n';
      text += one;
    } while (lines->Next(tesseract::RIL_TEXTLINE));
  }
  api.Clear();
  return text;
}

}  // namespace kestro::platform
