/*
 * Checks page recognition from the choice of language to the finished batch, on fixture PDFs. Some
 * tests run the real PDFium and Tesseract. Others use Seams, which keeps PDFium but wraps it in a
 * WatchedRenderer and replaces the engine and clock with scripted ones, so budgets, cancellation
 * and odd bitmaps can be set exactly. The script and the render log are filled during a run and
 * inspected after it. The last tests start built programs to check what they print.
 */
#include "ocr/pdf_pages.h"

#include <filesystem>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/text_recognition.h"
#include "tests/support/ocr_test_seams.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace kestro::ocr {
namespace {

namespace fs = std::filesystem;
using testing::ScriptedRecognizer;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string scan(const std::string& name) {
  return (fs::path(KESTRO_EXTRACTION_FIXTURES) / "pdf-scan" / name).string();
}
std::string text_pdf(const std::string& name) {
  return (fs::path(KESTRO_EXTRACTION_FIXTURES) / "pdf-text" / name).string();
}

// The real PDFium renderer, watched: records the scale and page size asked
// for, and can hand back a chosen bitmap or refuse a page.
struct RenderLog {
  std::vector<float> scales;
  std::vector<std::pair<float, float>> sizes;
  // The width and height of each bitmap PDFium drew, with `bytes` left empty. They are logged even
  // when `chosen` is returned in its place.
  std::vector<RenderedPage> widths;
  std::optional<RenderedPage> chosen;
  // Counts from 0, so 2 refuses page 3. The default -1 matches no page that ocr_pdf_pages opens.
  int refuse_index = -1;
};

// Passes each call on to the real renderer and notes what went in and came out. The log is held by
// reference and must outlive the renderer.
class WatchedRenderer final : public PageRenderer {
 public:
  WatchedRenderer(std::unique_ptr<PageRenderer> real, RenderLog& log) : real_(std::move(real)), log_(log) {}
  Result<int> open(const std::string& path) override { return real_->open(path); }
  Result<std::pair<float, float>> open_page(int index) override {
    index_ = index;
    auto size = real_->open_page(index);
    if (size) log_.sizes.push_back(*size);
    return size;
  }
  Result<RenderedPage> render_page(float scale) override {
    // The scale is logged before a refusal, so a refused page still counts in `scales`. With
    // `chosen` set the page is rendered all the same, which also closes it in the real renderer.
    log_.scales.push_back(scale);
    if (index_ == log_.refuse_index) return fail("refused by the test");
    auto page = real_->render_page(scale);
    if (page) log_.widths.push_back({page->width, page->height, {}});
    if (log_.chosen) return *log_.chosen;
    return page;
  }

 private:
  std::unique_ptr<PageRenderer> real_;
  RenderLog& log_;
  int index_ = -1;
};

// One scripted run: set the fields, pass tools() to the call, then read `script` and `render`. The
// tools point back into this object, so it must outlive them and not be moved.
struct Seams {
  ManualClock clock;
  ScriptedRecognizer::Script script;
  RenderLog render;
  OcrTools tools() {
    script.clock = &clock;
    OcrTools t = testing::scripted_ocr_tools(script);
    // The capture copies the old factory before the assignment replaces it; calling t.renderer
    // from inside the lambda would make it call itself.
    t.renderer = [this, real = t.renderer]() -> std::unique_ptr<PageRenderer> {
      auto inner = real();
      if (!inner) return nullptr;
      return std::make_unique<WatchedRenderer>(std::move(inner), render);
    };
    return t;
  }
};

std::vector<std::uint32_t> numbers(const OcrBatch& batch) {
  std::vector<std::uint32_t> out;
  for (const auto& p : batch.pages) out.push_back(p.page);
  return out;
}

TEST(OcrPdfPages, TheRealEngineReadsAScan) {
  // LC_ALL and LC_MESSAGES rank above LANG in the usual locale order, so both are cleared to let
  // LANG decide the tag.
  testing::ScopedEnv all("LC_ALL", std::nullopt);
  testing::ScopedEnv messages("LC_MESSAGES", std::nullopt);
  testing::ScopedEnv lang("LANG", "en_US.UTF-8");
  testing::ScopedEnv data("TESSDATA_PREFIX", std::nullopt);
  auto batch = ocr_pdf_pages(scan("three-pages.pdf"), 0, 40s, CancelToken());
  ASSERT_TRUE(batch.has_value()) << batch.error().message;
  EXPECT_EQ(batch->language, "en-US");
  ASSERT_EQ(numbers(*batch), (std::vector<std::uint32_t>{1, 2, 3}));
  EXPECT_THAT(batch->pages[0].text, HasSubstr("Revenue grew by 12 percent"));
  EXPECT_THAT(batch->pages[1].text, HasSubstr("travel to the coast"));
  // next_page counts from 0 while the page numbers count from 1, so after page 3 of 3 it equals
  // page_count and nothing more is left.
  EXPECT_EQ(batch->next_page, 3u);
  EXPECT_FALSE(batch->more);
  EXPECT_EQ(batch->page_count, 3u);

  // A blank page is an entry with no text.
  auto blank = ocr_pdf_pages(scan("blank.pdf"), 0, 40s, CancelToken());
  ASSERT_TRUE(blank.has_value()) << blank.error().message;
  ASSERT_EQ(blank->pages.size(), 1u);
  EXPECT_EQ(blank->pages[0], (OcrPageText{1, ""}));

  // The C locale names no region, so English gets the bare tag "en".
  testing::ScopedEnv c_locale("LANG", "C");
  EXPECT_EQ(probe_ocr_availability(), "en");
}

TEST(OcrPdfPages, BudgetFirstPageAndCancellation) {
  {
    Seams seams;
    // Each recognised page moves the manual clock on by 3.5 s, so the 40 s budget runs out without
    // any waiting. Page 12 still starts because 38.5 is below 40.
    seams.script.per_page = 3500ms;
    auto batch = ocr_pdf_pages(scan("forty-pages.pdf"), 0, 40s, CancelToken(), seams.tools());
    ASSERT_TRUE(batch.has_value()) << batch.error().message;
    // 11 pages end at 38.5 s, the twelfth at 42 s.
    EXPECT_EQ(batch->pages.size(), 12u);
    EXPECT_EQ(batch->next_page, 12u);
    EXPECT_TRUE(batch->more);
    EXPECT_EQ(batch->page_count, 40u);
    EXPECT_EQ(batch->language, "en-US");
  }
  {
    Seams seams;
    seams.script.per_page = 3500ms;
    // With no budget at all, one page is still read: index 38 is page 39, and index 39 remains for
    // the next call.
    auto batch = ocr_pdf_pages(scan("forty-pages.pdf"), 38, 0s, CancelToken(), seams.tools());
    ASSERT_TRUE(batch.has_value());
    EXPECT_EQ(numbers(*batch), (std::vector<std::uint32_t>{39}));
    EXPECT_EQ(batch->next_page, 39u);
    EXPECT_TRUE(batch->more);
  }
  // Starting at the end, past the end or in a document without pages is a success with no pages,
  // and next_page repeats the start that was asked for.
  for (const auto& [file, first] : {std::pair{scan("forty-pages.pdf"), 40u}, std::pair{scan("forty-pages.pdf"), 75u},
                                    std::pair{scan("no-pages.pdf"), 0u}, std::pair{scan("no-pages.pdf"), 5u}}) {
    Seams seams;
    auto batch = ocr_pdf_pages(file, first, 40s, CancelToken(), seams.tools());
    ASSERT_TRUE(batch.has_value()) << file << ": " << batch.error().message;
    EXPECT_TRUE(batch->pages.empty()) << file;
    EXPECT_FALSE(batch->more) << file;
    EXPECT_EQ(batch->next_page, first) << file;
  }
  {
    // Cancelled while page 3 is recognised: the batch ends after it.
    Seams seams;
    CancelToken cancel;
    seams.script.cancel_on_call = cancel;
    // The calls count from 0, so this is the third page. Its text is kept because the token is
    // next looked at before index 3.
    seams.script.cancel_call = 2;
    auto batch = ocr_pdf_pages(scan("forty-pages.pdf"), 0, 40s, cancel, seams.tools());
    ASSERT_TRUE(batch.has_value());
    EXPECT_EQ(numbers(*batch), (std::vector<std::uint32_t>{1, 2, 3}));
    EXPECT_EQ(batch->next_page, 3u);
    EXPECT_TRUE(batch->more);
  }
}

TEST(OcrPdfPages, ScalesAndBitmaps) {
  {
    Seams seams;
    ASSERT_TRUE(ocr_pdf_pages(scan("a4.pdf"), 0, 40s, CancelToken(), seams.tools()).has_value());
    ASSERT_EQ(seams.render.scales.size(), 1u);
    // The sides of 595 and 842 points would allow about 3.09, so the 200 dots per inch cap
    // applies. Both ways of writing the cap round to the same float, which makes the exact
    // comparison hold.
    EXPECT_EQ(seams.render.scales[0], 200.0F / 72.0F);
    EXPECT_EQ(seams.render.sizes[0], (std::pair{595.0F, 842.0F}));
  }
  {
    Seams seams;
    ASSERT_TRUE(ocr_pdf_pages(scan("poster.pdf"), 0, 40s, CancelToken(), seams.tools()).has_value());
    ASSERT_EQ(seams.render.scales.size(), 1u);
    // Here the 3000 point width sets the scale, about 0.867, and the rendered width comes out at
    // exactly 2600 after rounding.
    EXPECT_EQ(seams.render.scales[0], 2600.0F / 3000.0F);
    ASSERT_EQ(seams.render.widths.size(), 1u);
    EXPECT_EQ(seams.render.widths[0].width, 2600);
    EXPECT_EQ(seams.script.sizes[0].first, 2600);
  }
  {
    // Rows of 3 pixels padded to 16 bytes reach the recogniser packed.
    Seams seams;
    RenderedPage padded{3, 2, {}};
    for (int row = 0; row < 2; ++row) {
      // Row 0 holds 0 to 11 and row 1 holds 16 to 27, each followed by four 0xEE bytes. Any 0xEE
      // in the recogniser's image would mean padding got through.
      for (int i = 0; i < 16; ++i) padded.bytes.push_back(static_cast<std::uint8_t>(i < 12 ? row * 16 + i : 0xEE));
    }
    seams.render.chosen = padded;
    auto batch = ocr_pdf_pages(scan("a4.pdf"), 0, 40s, CancelToken(), seams.tools());
    ASSERT_TRUE(batch.has_value()) << batch.error().message;
    ASSERT_EQ(seams.script.images.size(), 1u);
    std::vector<std::uint8_t> expected;
    for (int row = 0; row < 2; ++row) {
      for (int i = 0; i < 12; ++i) expected.push_back(static_cast<std::uint8_t>(row * 16 + i));
    }
    EXPECT_EQ(seams.script.images[0], expected);
    EXPECT_EQ(seams.script.sizes[0], (std::pair{3, 2}));
  }
  // Three pixels of 4 bytes in 2 rows need 24 bytes, so 23 is one short. The other two have no
  // rows or no width, the last one despite holding 24 bytes.
  for (const RenderedPage& bad : {RenderedPage{3, 2, std::vector<std::uint8_t>(23)}, RenderedPage{3, 0, {}},
                                  RenderedPage{0, 2, std::vector<std::uint8_t>(24)}}) {
    Seams seams;
    seams.render.chosen = bad;
    auto batch = ocr_pdf_pages(scan("a4.pdf"), 0, 40s, CancelToken(), seams.tools());
    ASSERT_FALSE(batch.has_value());
    EXPECT_EQ(batch.error().message, "Page 1 rendered to an unexpected bitmap");
    // The bitmap is rejected before the recogniser is called.
    EXPECT_TRUE(seams.script.sizes.empty());
  }
}

TEST(OcrPdfPages, Failures) {
  {
    // A refused third page drops the two read before it.
    Seams seams;
    seams.render.refuse_index = 2;
    auto batch = ocr_pdf_pages(scan("three-pages.pdf"), 0, 40s, CancelToken(), seams.tools());
    ASSERT_FALSE(batch.has_value());
    EXPECT_EQ(batch.error().message, "Page 3 could not be rendered: refused by the test");
    // The recogniser did run for pages 1 and 2, yet the caller gets only the error.
    EXPECT_EQ(seams.script.sizes.size(), 2u);
  }
  testing::TempDir dir;
  testing::write_file(dir / "damaged.pdf", "%PDF-1.4\nnothing of a PDF follows\n");
  // Both files exist and can be read, so the failure comes from loading the document. The reason
  // is PDFium's error text, and ocr_pdf_pages adds the prefix.
  for (const auto& [file, why] :
       {std::pair{text_pdf("locked.pdf"), std::string("password required or incorrect password")},
        std::pair{(dir / "damaged.pdf").string(), std::string("file not in PDF format or corrupted")}}) {
    Seams seams;
    auto batch = ocr_pdf_pages(file, 0, 40s, CancelToken(), seams.tools());
    ASSERT_FALSE(batch.has_value()) << file;
    EXPECT_EQ(batch.error().message, "PDF parse error: " + why) << file;
  }
}

TEST(OcrProbe, LanguagesAndReasons) {
  testing::TempDir empty;
  {
    // The data directory is empty, so no language can be chosen. The probe asks for the renderer
    // first, so getting this message also shows that PDFium was found.
    testing::ScopedEnv data("TESSDATA_PREFIX", empty.path().string());
    EXPECT_EQ(probe_ocr_availability().error().message,
              "This PDF has no text layer (a scan or image), and no text-recognition language is installed to read "
              "it. Install a Tesseract language package (for example tesseract-ocr-eng), then index the folder again");
  }
  // Only English installed and a German desktop: English, tagged by the table.
  testing::TempDir only_english;
  // Links to the installed data give a directory with English as its only language. The osd file
  // is there to show that installed_ocr_languages leaves it out.
  fs::create_symlink(platform::ocr_data_dir() / "eng.traineddata", only_english / "eng.traineddata");
  fs::create_symlink(platform::ocr_data_dir() / "osd.traineddata", only_english / "osd.traineddata");
  testing::ScopedEnv data("TESSDATA_PREFIX", only_english.path().string());
  testing::ScopedEnv all("LC_ALL", std::nullopt);
  testing::ScopedEnv messages("LC_MESSAGES", std::nullopt);
  testing::ScopedEnv lang("LANG", "de_DE.UTF-8");
  EXPECT_EQ(platform::installed_ocr_languages(only_english.path()), (std::vector<std::string>{"eng"}));
  auto engine = platform::select_ocr_engine();
  ASSERT_TRUE(engine.has_value()) << engine.error().message;
  // The German locale does not match English, so its region is not used and the tag is "en" rather
  // than one with a region.
  EXPECT_EQ(engine->language_tag(), "en");
  {
    // LC_MESSAGES overrides the German LANG. Its language matches the installed English, so the
    // region is kept.
    testing::ScopedEnv messages_en("LC_MESSAGES", "en_GB.UTF-8");
    EXPECT_EQ(probe_ocr_availability(), "en-GB");
  }
}

TEST(OcrProbe, LanguageChoice) {
  struct Case {
    std::string locale;
    std::vector<std::string> installed;
    // The language code and the tag with a space between them, or the error message when no choice
    // can be made.
    std::string answer;
  };
  // A locale whose language is installed keeps its region in the tag, without encoding or
  // modifier: "de_DE@euro" gives "de-DE". Chinese is split by region, with TW taking chi_tra and
  // CN chi_sim. Without a match, an installed language is used under its own tag, so chi_tra
  // becomes "zh-Hant" under "C" but "zh-TW" under a Taiwan locale. An unknown code or an empty
  // list is an error.
  const Case cases[] = {
      {"en_US.UTF-8", {"deu", "eng"}, "eng en-US"},
      {"de_DE@euro", {"deu", "eng"}, "deu de-DE"},
      {"fr", {"eng", "fra"}, "fra fr"},
      {"zh_TW.UTF-8", {"chi_sim", "chi_tra"}, "chi_tra zh-TW"},
      {"zh_CN.UTF-8", {"chi_sim", "chi_tra"}, "chi_sim zh-CN"},
      {"de_DE.UTF-8", {"eng"}, "eng en"},
      {"C", {"eng"}, "eng en"},
      {"", {"fra", "spa"}, "fra fr"},
      {"C", {"chi_tra"}, "chi_tra zh-Hant"},
      {"C", {"xyz"}, "Text recognition language unknown: xyz"},
      {"en_US.UTF-8", {}, std::string(platform::kNoOcrLanguageText)},
  };
  for (const auto& c : cases) {
    auto choice = platform::choose_ocr_language(c.locale, c.installed);
    EXPECT_EQ(choice ? choice->code + " " + choice->tag : choice.error().message, c.answer) << c.locale;
  }
}

TEST(OcrProbe, WithoutTheRenderer) {
  // The probe program placed away from libpdfium.so.
  testing::TempDir dir;
  const fs::path program = dir / "pdf_binding_probe";
  std::error_code ec;
  fs::create_hard_link(testing::build_bin_dir() / "pdf_binding_probe", program, ec);
  // A hard link cannot cross file systems, so the program is copied when the temporary directory
  // is on another one.
  if (ec) fs::copy_file(testing::build_bin_dir() / "pdf_binding_probe", program);
  const auto run = testing::run_program(program, {"--ocr-probe"});
  // The probe exits with 0 even when its answer is an error; the first word of the output tells
  // the two apart.
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "error " + std::string(kRendererMissingText) + "\n");
  // The same program run from the build directory finds the library, so the failure above comes
  // from where it was placed. The locale is fixed here because the answer now includes a language
  // tag.
  const auto beside =
      testing::run_program(testing::build_bin_dir() / "pdf_binding_probe", {"--ocr-probe"},
                           {{"LANG", "en_US.UTF-8"}, {"LC_ALL", std::nullopt}, {"LC_MESSAGES", std::nullopt}});
  EXPECT_EQ(beside.out, "ok en-US\n") << beside.err;
}

// Runs the desktop program's plain text extraction on the scan fixtures. A fixture with a text
// layer would give text here, and would no longer stand for a scan in the tests above.
TEST(OcrPdfPages, ScansHaveNoTextLayer) {
  testing::TempDir home;
  for (const char* name : {"three-pages.pdf", "blank.pdf", "forty-pages.pdf", "a4.pdf", "poster.pdf"}) {
    fs::create_directories(home / "run");
    // The XDG runtime directory is expected to be accessible to its owner only.
    fs::permissions(home / "run", fs::perms::owner_all);
    const std::string args = "{\"path\":\"" + scan(name) + "\"}";
    // HOME and the XDG directories point into the temporary directory, which keeps the run away
    // from the user's own data.
    const auto run = testing::run_program(testing::kestro_desktop_path(), {"invoke", "extract_file_text", args},
                                          {{"HOME", home.path().string()},
                                           {"XDG_DATA_HOME", (home / "data").string()},
                                           {"XDG_CACHE_HOME", (home / "cache").string()},
                                           {"XDG_RUNTIME_DIR", (home / "run").string()}});
    EXPECT_NE(run.exit_code, 0) << name;
    EXPECT_EQ(run.out, "PDF contains no extractable text (may be scanned/image-only PDF)\n") << name;
  }
}

}  // namespace
}  // namespace kestro::ocr
