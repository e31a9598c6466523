// vault_ocr_status through the built program (`serve` from a private home,
// the command sent by `kestro_desktop invoke`), documents seeded through a
// pool of the test's own.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/text_recognition.h"
#include "tests/support/served_program.h"
#include "tests/support/temp_dir.h"

namespace kestro::vault_ocr {
namespace {

namespace fs = std::filesystem;

// Every seeded document is a real file, so the program's pulse (which
// soft-deletes documents whose files are gone) leaves them be.
void seed(const testing::ServedProgram& program, const testing::TempDir& files) {
  auto pool = program.pool();
  ASSERT_TRUE(pool) << pool.error().message;
  auto c = pool->acquire();
  ASSERT_TRUE(c);
  struct Doc {
    const char* file;
    const char* status;  // null: no recognition status
    const char* reason;
    int next_page;  // -1: null
    int pages;      // -1: null
    bool deleted;
  } docs[] = {
      {"b-failed.pdf", "failed", "Text recognition found no words in this PDF", 0, 2, false},
      {"z-pending.pdf", "pending", nullptr, 12, 40, false},
      {"a-failed.pdf", "failed", "Cannot read file: gone", -1, -1, false},
      {"m-new.pdf", "pending", nullptr, 0, -1, false},
      {"c-removed.pdf", "pending", nullptr, 0, -1, true},
      {"d-done.pdf", "done", nullptr, 3, 3, false},
      {"e-text.pdf", nullptr, nullptr, -1, -1, false},
  };
  // The rows go in neither by status nor by name, so the order in kDocuments cannot come from
  // insertion: b-failed.pdf goes in first and is listed last.
  for (const auto& d : docs) {
    const fs::path path = files / d.file;
    std::ofstream(path) << "%PDF";
    // A negative number becomes NULL while 0 stays 0, so the listing is held to the difference
    // between no count (a-failed.pdf, null) and no page read yet (m-new.pdf, 0).
    auto optional_int = [](int v) { return v < 0 ? std::optional<std::int64_t>() : std::optional<std::int64_t>(v); };
    auto optional_text = [](const char* v) { return v ? std::optional<std::string>(v) : std::nullopt; };
    auto done = (*c)->execute(
        "INSERT INTO documents (source_path, filename, ocr_status, ocr_error, ocr_next_page, ocr_page_count, "
        "is_deleted) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
        path.string(), std::string(d.file), optional_text(d.status), optional_text(d.reason), optional_int(d.next_page),
        optional_int(d.pages), d.deleted);
    // A fatal assertion here ends seed but not the test that called it.
    ASSERT_TRUE(done) << done.error().message;
  }
}

// Pending documents precede failed ones and each group goes by name: m before z, then a before b.
// The removed, done and status-less rows are left out. ocr_next_page comes back as pages_done, so
// z-pending.pdf shows 12 of 40.
const std::string kDocuments =
    R"("documents":[)"
    R"({"file":"m-new.pdf","status":"pending","reason":null,"pages_done":0,"pages":null},)"
    R"({"file":"z-pending.pdf","status":"pending","reason":null,"pages_done":12,"pages":40},)"
    R"({"file":"a-failed.pdf","status":"failed","reason":"Cannot read file: gone","pages_done":null,"pages":null},)"
    R"({"file":"b-failed.pdf","status":"failed","reason":"Text recognition found no words in this PDF",)"
    R"("pages_done":0,"pages":2}])";

TEST(OcrStatusInvokeTest, ListsPendingThenFailedDocumentsByNameWithTheLanguageOrWhyNot) {
  // Declared outside the block because the seeded files must exist for both programs.
  testing::TempDir files;
  {
    // English installed, an American desktop.
    testing::TempDir english;
    // The directory given as TESSDATA_PREFIX holds this one link, so the outcome does not depend
    // on which other languages the computer has.
    fs::create_symlink(platform::ocr_data_dir() / "eng.traineddata", english / "eng.traineddata");
    testing::ServedProgram program(
        {.env = {{"TESSDATA_PREFIX", english.path().string()}, {"LC_ALL", "en_US.UTF-8"}}, .home = nullptr});
    ASSERT_TRUE(program.serving());
    // Asked before seeding to show that having no documents gives an empty array, not null.
    const auto empty = program.invoke("vault_ocr_status", "{}");
    EXPECT_EQ(empty.exit_code, 0);
    EXPECT_EQ(empty.out, R"({"language":"en-US","unavailable":null,"documents":[]})");
    seed(program, files);
    const auto listed = program.invoke("vault_ocr_status", "{}");
    EXPECT_EQ(listed.exit_code, 0);
    EXPECT_EQ(listed.out, R"({"language":"en-US","unavailable":null,)" + kDocuments + "}");
  }
  // An empty directory means no language can be found. The command still exits with 0 and lists
  // the documents: the missing language is part of the answer, not an error.
  testing::TempDir no_languages;
  testing::ServedProgram program({.env = {{"TESSDATA_PREFIX", no_languages.path().string()}}, .home = nullptr});
  ASSERT_TRUE(program.serving());
  // This program has its own database, so the same files are seeded again and each is still listed
  // once.
  seed(program, files);
  const auto listed = program.invoke("vault_ocr_status", "{}");
  EXPECT_EQ(listed.exit_code, 0);
  EXPECT_EQ(
      listed.out,
      R"({"language":null,"unavailable":"This PDF has no text layer (a scan or image), and no text-recognition )"
      R"(language is installed to read it. Install a Tesseract language package (for example tesseract-ocr-eng), )"
      R"(then index the folder again",)" +
          kDocuments + "}");
}

}  // namespace
}  // namespace kestro::vault_ocr
