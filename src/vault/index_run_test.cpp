/*
 * Runs the indexing commands against real files and a test database, then checks the counts, the
 * stored rows, the queued tasks and the events. IndexRunTest supplies the command harness, an
 * event log, a spell corrector slot and a temporary folder; DemoRunTest adds an override for the
 * demo base folder. The helpers at the top make text, PDF and OpenDocument files whose content
 * follows from their arguments, which matters because documents are recognised by hash. The last
 * test starts the program itself and reads its output and event lines.
 */
#include "vault/index_run.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <fstream>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "db/migrations.h"
#include "ocr/pdf_pages.h"
#include "spell/spell_corrector.h"
#include "tests/support/command_harness.h"
#include "tests/support/eventually.h"
#include "tests/support/run_program.h"
#include "tests/support/pdf_of_objects.h"
#include "tests/support/statement_log.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_db.h"
#include "tests/support/test_zip.h"
#include "vault/vault_documents.h"

namespace kestro::vault {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::eventually;
using ::testing::UnorderedElementsAre;

// The fixture folder comes from a macro, so its place is fixed when the test is built.
const fs::path kFixtures = KESTRO_EXTRACTION_FIXTURES;

// Creates missing parent folders and replaces an existing file, which lets a test edit a document
// by writing it again.
void write_file(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// A readable English text of about `bytes` bytes, different for each seed.
std::string prose(const std::string& seed, std::size_t bytes) {
  std::string out;
  // Adds whole sentences until the size is reached, so the result is never shorter than asked and
  // may run over by part of a sentence. The same arguments give the same bytes, which the tests
  // that restore or copy a file rely on.
  for (int i = 0; out.size() < bytes; ++i) {
    out += fmt::format("The {} ledger entry number {} was checked by the archive team and filed. ", seed, i);
  }
  return out;
}

// A PDF with a Helvetica text layer, one list of lines per page.
std::string text_pdf(const std::vector<std::vector<std::string>>& pages) {
  // Entry i of this list is PDF object i + 1. The second entry stays blank until the page ids are
  // known; the third is the font that the pages share.
  std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>", "",
                                      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding "
                                      "/WinAnsiEncoding >>"};
  std::string kids;
  for (std::size_t i = 0; i < pages.size(); ++i) {
    // A page takes two objects, itself and its content stream: page 0 is objects 4 and 5, page 1
    // is objects 6 and 7.
    const std::size_t page_id = 4 + 2 * i;
    // Lines start at height 760 and step down by 11, so 40 lines end at 760 - 39 * 11 = 331, well
    // inside the 792 high page.
    std::string ops = "BT /F1 9 Tf 40 760 Td 11 TL";
    // The text goes into a PDF literal string without escaping, so a line must hold no backslash
    // and no unbalanced parenthesis.
    for (const auto& line : pages[i]) ops += " (" + line + ") Tj T*";
    ops += " ET";
    objects.push_back(
        fmt::format("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> "
                    "/Contents {} 0 R >>",
                    page_id + 1));
    // The length counts the operators alone, not the line breaks that separate them from the
    // stream keywords.
    objects.push_back(fmt::format("<< /Length {} >>\nstream\n{}\nendstream", ops.size(), ops));
    kids += fmt::format("{} 0 R ", page_id);
  }
  // Fills the blank entry now that the loop has gathered the page references.
  objects[1] = fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, pages.size());
  return testing::pdf_of_objects(objects);
}

// Seed and number make the lines differ, so pages built from different seeds share no line.
std::vector<std::string> prose_lines(const std::string& seed, std::size_t count) {
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < count; ++i) {
    lines.push_back(fmt::format("Page {} line {} of the {} survey describes the harbour wall repairs.", seed, i, seed));
  }
  return lines;
}

// The fixed 4 is the version digit, and the group that starts with 8, 9, a or b carries the
// variant bits.
bool is_uuid_v4(const std::string& text) {
  static const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  return std::regex_match(text, form);
}

// Keeps the payloads of indexing events and drops events with other names, so the exact event
// counts in the tests are not disturbed by them. The mutex allows an event to arrive from another
// thread than the one that calls take().
class EventLog final : public shell::EventSink {
 public:
  void emit(std::string_view event, const json::Value& payload) override {
    std::lock_guard lock(mu_);
    if (event == kVaultIndexingEvent) events_.push_back(payload);
  }
  std::vector<json::Value> take() {
    std::lock_guard lock(mu_);
    // Hands the events over and leaves the log empty, so a later call sees just what a later run
    // sent.
    return std::exchange(events_, {});
  }

 private:
  std::mutex mu_;
  std::vector<json::Value> events_;
};

// The keys in the order the object holds them. A value that is not an object gives an empty list,
// which fails the comparison in the test.
std::vector<std::string> keys_of(const json::Value& value) {
  std::vector<std::string> keys;
  if (const auto* object = value.if_object()) {
    for (const auto& member : *object) keys.push_back(member.first);
  }
  return keys;
}

// Drives the command the way the window does, with JSON arguments, and looks at the database
// directly afterwards.
class IndexRunTest : public ::testing::Test {
 protected:
  // The slot has to be managed before the first call, because both commands declare it as state
  // they need.
  IndexRunTest() {
    EXPECT_TRUE(register_vault_index_commands(h_.commands()));
    h_.app().state().manage(slot_);
    h_.app().set_headless_sink(events_);
  }

  shell::Reply index(const fs::path& folder) { return index_text(folder.string()); }
  // Takes the path as text so that a test can also send one that does not exist.
  shell::Reply index_text(const std::string& folder) {
    return h_.call("vault_index_folder", json::Value(json::Object{{"path", folder}}).dump());
  }
  IndexingCounts counts(const shell::Reply& reply) {
    EXPECT_TRUE(reply) << reply.error().message;
    if (!reply) return {};
    // An answer that does not decode becomes 999 three times, a result no test expects, so it
    // cannot pass for an empty run.
    return json::from_value<IndexingCounts>(*reply).value_or(IndexingCounts{999, 999, 999});
  }

  // A failed query is recorded as a test failure and then gives an empty list, so the caller can
  // go on.
  std::vector<db::Row> rows(std::string_view sql) {
    auto connection = h_.pool().acquire();
    EXPECT_TRUE(connection);
    auto result = connection->get().query(sql);
    EXPECT_TRUE(result) << sql;
    return result ? *result : std::vector<db::Row>{};
  }
  // The query must name its column n. No row, or a value that is not an integer, gives -1, which a
  // real count cannot be.
  std::int64_t number(std::string_view sql) {
    auto r = rows(sql);
    return r.empty() ? -1 : r.front().integer("n").value_or(-1);
  }
  // The assertions end this helper and not the calling test, which goes on with the failure
  // recorded.
  void exec(std::string_view sql) {
    auto connection = h_.pool().acquire();
    ASSERT_TRUE(connection);
    ASSERT_TRUE(connection->get().execute_batch(sql)) << sql;
  }
  // The live document at this path.
  std::int64_t live_id(const fs::path& path) {
    auto connection = h_.pool().acquire();
    auto row = connection->get().query_one("SELECT id FROM documents WHERE source_path = ?1 AND is_deleted = FALSE",
                                           path.string());
    // Row ids are positive here, so tests check that a document is live with a value above 0; -1
    // means there is none.
    return (row && *row) ? (**row).integer("id").value_or(-1) : -1;
  }

  testing::CommandHarness h_;
  std::shared_ptr<app_state::SpellCorrectorSlot> slot_ = std::make_shared<app_state::SpellCorrectorSlot>();
  std::shared_ptr<EventLog> events_ = std::make_shared<EventLog>();
  testing::TempDir dir_;
};

// A folder with one file of every kind the vault reads, a scan, and two
// files it does not index.
struct KindsFolder {
  fs::path folder;
  // The files that must end up with chunks. The scan is left out because it has none until
  // recognition has run.
  std::set<std::string> text_documents;  // file names
};

// Makes twelve files the vault stores: three written as text, seven copied fixtures, one PDF with
// a text layer and one scan. The other two files must not be stored.
KindsFolder make_kinds_folder(const fs::path& folder) {
  KindsFolder out{folder, {}};
  const auto text = [&](const std::string& name, std::string_view content) {
    write_file(folder / name, content);
    out.text_documents.insert(name);
  };
  const auto copy = [&](const std::string& name, const fs::path& fixture) {
    fs::create_directories(folder);
    fs::copy_file(kFixtures / fixture, folder / name);
    out.text_documents.insert(name);
  };
  text("notes.txt", prose("notes", 300));
  text("readme.md", "# Harbour\n\n" + prose("markdown", 300));
  text("page.html", "<html><body><p>" + prose("html", 300) + "</p></body></html>");
  copy("letter.docx", "docx/hello-table.docx");
  copy("sheet.xlsx", "xlsx/kinds.xlsx");
  copy("slides.pptx", "pptx/numbered.pptx");
  copy("text.odt", "odt/spaces.odt");
  copy("mail.eml", "mail/encoded.eml");
  copy("letter.rtf", "rtf/letter.rtf");
  copy("book.epub", "epub/book.epub");
  // Two full pages with different words, so that the chunks can be checked for both page numbers.
  text("survey.pdf", text_pdf({prose_lines("first", 40), prose_lines("second", 40)}));
  // Copied directly and not through the helper, which would add it to the documents expected to
  // have chunks.
  fs::copy_file(kFixtures / "pdf-scan" / "three-pages.pdf", folder / "scan.pdf");
  // The length is given because the literal contains zero bytes and would otherwise end at the
  // first of them.
  write_file(folder / "setup.exe", std::string("MZ\x90\0\x03\0\0\0", 8) + std::string(200, '\0'));
  write_file(folder / "Thumbs.db", "thumbnail cache");
  return out;
}

TEST_F(IndexRunTest, AFolderOfEveryKindIsStoredQueuedAndFollowedByEvents) {
  // Without recognition the scan would be skipped with a reason, and the expected counts would be
  // 11 and 1.
  ASSERT_TRUE(ocr::probe_ocr_availability()) << "text recognition must be available here";
  const KindsFolder kinds = make_kinds_folder(dir_ / "kinds");
  const auto first = counts(index(kinds.folder));
  // Eleven documents with text and the scan are queued, and setup.exe is the unsupported one.
  // Thumbs.db appears in none of the three numbers.
  EXPECT_EQ(first, (IndexingCounts{12, 0, 1}));

  // Rows: every document with the stored node id.
  auto node = get_or_create_node_id(h_.pool());
  ASSERT_TRUE(node);
  std::map<std::string, std::int64_t> ids;
  for (const auto& row : rows("SELECT id, source_path, filename, size_bytes, indexed_by_node_id, is_deleted, "
                              "ocr_status, ocr_next_page FROM documents")) {
    const std::string name = *row.text("filename");
    ids[name] = *row.integer("id");
    EXPECT_EQ(*row.text("source_path"), (kinds.folder / name).string());
    EXPECT_EQ(*row.integer("size_bytes"), static_cast<std::int64_t>(fs::file_size(kinds.folder / name))) << name;
    EXPECT_EQ(*row.text("indexed_by_node_id"), *node);
    EXPECT_FALSE(*row.boolean("is_deleted"));
    if (name == "scan.pdf") {
      EXPECT_EQ(*row.optional_text("ocr_status"), "pending");
      EXPECT_EQ(*row.optional_integer("ocr_next_page"), 0);
    } else {
      // The outer dereference opens the result and the inner optional is the column, so this
      // checks for NULL.
      EXPECT_EQ(*row.optional_text("ocr_status"), std::nullopt) << name;
      EXPECT_EQ(*row.optional_integer("ocr_next_page"), std::nullopt) << name;
    }
  }
  ASSERT_EQ(ids.size(), 12u);
  EXPECT_EQ(number(fmt::format("SELECT COUNT(*) AS n FROM document_chunks WHERE doc_id = {}", ids["scan.pdf"])), 0);
  for (const auto& name : kinds.text_documents) {
    EXPECT_GT(number(fmt::format("SELECT COUNT(*) AS n FROM document_chunks WHERE doc_id = {}", ids[name])), 0) << name;
  }
  std::set<std::int64_t> pages;
  for (const auto& row : rows(fmt::format("SELECT page FROM document_chunks WHERE doc_id = {}", ids["survey.pdf"]))) {
    // A chunk without a page would enter the set as 0 and break the comparison with pages 1 and 2.
    pages.insert(row.optional_integer("page")->value_or(0));
  }
  EXPECT_THAT(pages, ElementsAre(1, 2));

  // One task row per document: its type, the id as decimal text, defaults.
  std::map<std::string, std::string> task_of;  // payload -> type
  for (const auto& row : rows("SELECT id, task_type, payload, status, priority, step_index, max_steps, retry_count, "
                              "scheduled_at FROM task_queue")) {
    EXPECT_TRUE(is_uuid_v4(*row.text("id")));
    EXPECT_EQ(*row.text("status"), "PENDING");
    EXPECT_EQ(*row.integer("priority"), 0);
    EXPECT_EQ(*row.integer("step_index"), 0);
    EXPECT_EQ(*row.integer("max_steps"), 10);
    EXPECT_EQ(*row.integer("retry_count"), 0);
    EXPECT_EQ(*row.optional_text("scheduled_at"), std::nullopt);
    // Keyed by payload, so twelve entries mean that twelve different documents have a task.
    task_of[*row.text("payload")] = *row.text("task_type");
  }
  ASSERT_EQ(task_of.size(), 12u);
  for (const auto& [name, id] : ids) {
    EXPECT_EQ(task_of[std::to_string(id)], name == "scan.pdf" ? "OCR_DOCUMENT" : "EMBED_DOCUMENT") << name;
  }

  // One progress event per stored document in the order the system lists
  // the folder, then the final event with every key in byte order.
  std::vector<std::string> listed;
  for (const auto& entry : fs::directory_iterator(kinds.folder)) {
    const std::string name = entry.path().filename().string();
    // Files that were not stored are passed over, because they send no progress event.
    if (ids.contains(name)) listed.push_back(entry.path().string());
  }
  auto events = events_->take();
  // Twelve progress events and the final one.
  ASSERT_EQ(events.size(), 13u);
  for (std::size_t i = 0; i < 12; ++i) {
    EXPECT_THAT(keys_of(events[i]), ElementsAre("done", "file", "queued", "skipped", "truncated", "unsupported"));
    EXPECT_EQ(events[i]["file"].as_str(), listed[i]);
    // The counter already includes the file the event names, so it runs from 1 to 12.
    EXPECT_EQ(events[i]["queued"].as_u64(), i + 1);
    EXPECT_EQ(events[i]["done"].as_bool(), false);
  }
  const json::Value& last = events.back();
  EXPECT_THAT(keys_of(last),
              ElementsAre("done", "failed", "failed_unlisted", "file", "folder", "ocr_queued", "pdf_char_limit",
                          "queued", "skipped", "truncated", "unsupported", "unsupported_files"));
  EXPECT_EQ(last["done"].as_bool(), true);
  EXPECT_TRUE(last["file"].is_null());
  EXPECT_EQ(last["folder"].as_str(), kinds.folder.string());
  EXPECT_EQ(last["ocr_queued"].as_u64(), 1u);
  EXPECT_EQ(last["pdf_char_limit"].as_u64(), 2500000u);
  EXPECT_EQ(last["queued"].as_u64(), 12u);
  EXPECT_EQ(last["truncated"].as_u64(), 0u);
  EXPECT_EQ(last["failed"].size(), 0u);
  ASSERT_EQ(last["unsupported_files"].size(), 1u);
  EXPECT_EQ(last["unsupported_files"][0]["file"].as_str(), (kinds.folder / "setup.exe").string());
  EXPECT_EQ(number("SELECT COUNT(*) AS n FROM indexed_folders"), 1);

  // Again: nothing new, every readable file held, one event.
  EXPECT_EQ(counts(index(kinds.folder)), (IndexingCounts{0, 12, 1}));
  events = events_->take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["done"].as_bool(), true);
  EXPECT_EQ(events[0]["failed"].size(), 0u);
  EXPECT_EQ(number("SELECT COUNT(*) AS n FROM documents"), 12);
  // Held documents do not go through the store step again, so no document gets a second task from
  // the repeated run.
  EXPECT_EQ(number("SELECT COUNT(*) AS n FROM task_queue"), 12);
  EXPECT_EQ(number("SELECT COUNT(*) AS n FROM indexed_folders"), 1);

  // An empty folder: zeros, registered, and its final event.
  fs::create_directories(dir_ / "empty");
  EXPECT_EQ(counts(index(dir_ / "empty")), (IndexingCounts{0, 0, 0}));
  events = events_->take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["folder"].as_str(), (dir_ / "empty").string());
  EXPECT_EQ(number("SELECT COUNT(*) AS n FROM indexed_folders"), 2);
}

TEST_F(IndexRunTest, EditedFilesSupersedeRestoredFilesReviveAndCopiesAreSkipped) {
  const fs::path folder = dir_ / "docs";
  write_file(folder / "plan.txt", prose("plan version one", 400));
  write_file(folder / "keep.txt", prose("keep", 3000));
  EXPECT_EQ(counts(index(folder)).queued, 2u);
  const std::int64_t plan_v1 = live_id(folder / "plan.txt");
  const std::int64_t keep = live_id(folder / "keep.txt");

  // Edited: stored anew, the older row of the same path soft-deleted.
  write_file(folder / "plan.txt", prose("plan version two", 400));
  // The edited file has a new hash and is queued as a new document; the untouched one is skipped.
  EXPECT_EQ(counts(index(folder)), (IndexingCounts{1, 1, 0}));
  const std::int64_t plan_v2 = live_id(folder / "plan.txt");
  EXPECT_NE(plan_v2, plan_v1);
  EXPECT_EQ(number(fmt::format("SELECT is_deleted AS n FROM documents WHERE id = {}", plan_v1)), 1);

  // Deleted: the run's purge soft-deletes it; restored with the same
  // content: the old id comes back with fresh chunks and a new task.
  const std::string keep_text = prose("keep", 3000);
  fs::remove(folder / "keep.txt");
  {
    log::CaptureScope capture(log::Level::kInfo);
    // The missing file is not in the walk, so it is in none of the counts. The purge that follows
    // the walk reports it in the log.
    EXPECT_EQ(counts(index(folder)), (IndexingCounts{0, 1, 0}));
    EXPECT_NE(capture.sink().text().find("[vault_index_folder] purged 1 stale documents"), std::string::npos)
        << capture.sink().text();
  }
  EXPECT_EQ(number(fmt::format("SELECT is_deleted AS n FROM documents WHERE id = {}", keep)), 1);
  // Recognition columns left from an earlier life are reset by the revival.
  exec(
      fmt::format("UPDATE documents SET ocr_status = 'failed', ocr_language = 'en', ocr_error = 'x', "
                  "ocr_next_page = 2, ocr_page_count = 3 WHERE id = {}",
                  keep));
  const auto old_chunks = rows(fmt::format("SELECT id FROM document_chunks WHERE doc_id = {}", keep));
  ASSERT_FALSE(old_chunks.empty());
  // The same bytes as before, hence the same hash, which is how the soft-deleted row is found
  // again.
  write_file(folder / "keep.txt", keep_text);
  EXPECT_EQ(counts(index(folder)), (IndexingCounts{1, 1, 0}));
  EXPECT_EQ(live_id(folder / "keep.txt"), keep);
  EXPECT_EQ(number(fmt::format("SELECT COUNT(*) AS n FROM documents WHERE id = {} AND ocr_status IS NULL AND "
                               "ocr_language IS NULL AND ocr_error IS NULL AND ocr_next_page IS NULL AND "
                               "ocr_page_count IS NULL",
                               keep)),
            1);
  const auto new_chunks =
      rows(fmt::format("SELECT id, chunk_index FROM document_chunks WHERE doc_id = {} "
                       "ORDER BY chunk_index",
                       keep));
  ASSERT_EQ(new_chunks.size(), old_chunks.size());
  // A first new id above the last old one shows that the chunks were inserted anew and not kept.
  EXPECT_GT(*new_chunks.front().integer("id"), *old_chunks.back().integer("id"));
  EXPECT_EQ(*new_chunks.front().integer("chunk_index"), 0);
  // One task from the first indexing and one from the revival.
  EXPECT_EQ(number(fmt::format("SELECT COUNT(*) AS n FROM task_queue WHERE payload = '{}'", keep)), 2);

  // A copy elsewhere is skipped and its path never recorded.
  write_file(dir_ / "other" / "copy.txt", keep_text);
  // The copy has the hash of a live document, so the run skips it although its path is new.
  EXPECT_EQ(counts(index(dir_ / "other")), (IndexingCounts{0, 1, 0}));
  EXPECT_EQ(number("SELECT COUNT(*) AS n FROM documents WHERE source_path LIKE '%copy.txt'"), 0);
}

// A document whose embedding stopped half-way is embedded again when its
// folder is indexed again, whatever became of its task; one with every
// vector, or with its task still open, is left alone.
TEST_F(IndexRunTest, AKnownDocumentWithoutVectorsIsQueuedForEmbeddingAgain) {
  // The count of missing vectors needs this table; the statement creates it just where the test
  // database does not have it yet.
  exec("CREATE TABLE IF NOT EXISTS vec_embeddings (document_chunk_id INTEGER PRIMARY KEY, embedding BLOB)");
  const fs::path folder = dir_ / "docs";
  // Long enough for several chunks, so that one vector leaves others missing.
  write_file(folder / "long.txt", prose("long", 6000));
  EXPECT_EQ(counts(index(folder)).queued, 1u);
  const std::int64_t doc = live_id(folder / "long.txt");
  ASSERT_GT(number(fmt::format("SELECT COUNT(*) AS n FROM document_chunks WHERE doc_id = {}", doc)), 1);
  struct Case {
    const char* name;
    const char* old_task;  // the old task's status, or "" for no row
    bool all_vectors;
    int new_tasks;
  };
  // A finished, failed or absent task allows a new one. The statuses PENDING, PAUSED and RUNNING
  // count as open and prevent it, and so does a complete set of vectors.
  const Case cases[] = {
      {"given up", "DEAD_LETTER", false, 1},    {"completed", "COMPLETED", false, 1}, {"row gone", "", false, 1},
      {"still queued", "PENDING", false, 0},    {"paused", "PAUSED", false, 0},       {"running", "RUNNING", false, 0},
      {"all embedded", "DEAD_LETTER", true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The document and its chunks stay from case to case; tasks and vectors start afresh, so a
    // case does not see what the one before it queued.
    exec("DELETE FROM task_queue; DELETE FROM vec_embeddings");
    // Looks at the first character, so the empty status means that no old task is inserted.
    if (*c.old_task) {
      exec(
          fmt::format("INSERT INTO task_queue (id, task_type, payload, status) VALUES ('old', 'EMBED_DOCUMENT', "
                      "'{}', '{}')",
                      doc, c.old_task));
    }
    // One chunk has its vector in every case, the rest only when all do.
    exec(fmt::format("INSERT INTO vec_embeddings SELECT id, x'00' FROM document_chunks WHERE doc_id = {} {}", doc,
                     c.all_vectors ? "" : "LIMIT 1"));
    // The document counts as skipped in all seven cases, even where a task is queued for it.
    EXPECT_EQ(counts(index(folder)), (IndexingCounts{0, 1, 0}));
    // The planted row is excluded by its id, since in one case it is itself a pending task for
    // this document.
    EXPECT_EQ(number(fmt::format("SELECT COUNT(*) AS n FROM task_queue WHERE task_type = 'EMBED_DOCUMENT' AND "
                                 "payload = '{}' AND status = 'PENDING' AND id != 'old'",
                                 doc)),
              c.new_tasks);
  }
}

// An OpenDocument text of paragraphs of 9,001 characters each: a numbered
// marker ("w0000007 ", paragraph 7), 8,991 characters of prose, and the
// paragraph's line break.
constexpr std::uint64_t kParagraphChars = 9001;
std::string marked_odt(std::size_t paragraphs) {
  // prose() returns at least 9,000 bytes here, so the cut gives the full 8,991 characters.
  const std::string filler = prose("ledger", 9000).substr(0, 8991);
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><office:document-content "
      "xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
      "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\"><office:body><office:text>";
  // Equal paragraphs put marker k at character 9,001 * k, which lets the test work out which
  // markers lie within a limit.
  for (std::size_t k = 0; k < paragraphs; ++k) xml += fmt::format("<text:p>w{:07} {}</text:p>", k, filler);
  xml += "</office:text></office:body></office:document-content>";
  // The mimetype entry comes first in the archive, as the OpenDocument packaging rules ask.
  return testing::make_zip({{"mimetype", "application/vnd.oasis.opendocument.text"}, {"content.xml", xml}});
}

// One small file must not make huge work: the text of every kind stops at
// the limit (a setting), the document counts as truncated, and the words
// past the limit are in no chunk.
TEST_F(IndexRunTest, EveryKindOfTextIsCutAtTheCharacterLimitAndCountedAsTruncated) {
  // An empty setting means that no config row is written, and limit is the number the run must
  // then report and apply.
  struct Case {
    const char* name;
    std::optional<std::string> setting;
    std::uint64_t limit;
  };
  // The third setting is no number, so the default limit applies as if it were unset.
  const Case cases[] = {
      {"default", std::nullopt, 2'500'000}, {"set lower", "90000", 90'000}, {"unreadable", "lots", 2'500'000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The three cases index the same content. Without this the second and third would find its
    // hash and skip the file.
    exec("DELETE FROM document_chunks; DELETE FROM documents; DELETE FROM task_queue; DELETE FROM config");
    if (c.setting)
      exec(fmt::format("INSERT INTO config (key, value) VALUES ('vault_text_char_limit', '{}')", *c.setting));
    const fs::path folder = dir_ / c.name;
    // 4.5 million characters of text in a small file.
    write_file(folder / "huge.odt", marked_odt(500));
    // The repeated filler compresses well, so this small archive opens to about 4.5 million
    // characters.
    ASSERT_LT(fs::file_size(folder / "huge.odt"), 1'000'000u);
    events_->take();
    EXPECT_EQ(counts(index(folder)).queued, 1u);
    const auto events = events_->take();
    ASSERT_FALSE(events.empty());
    // A cut text is still a stored document, so it must not show up among the failures.
    EXPECT_EQ(events.back()["failed"].dump(), "[]");
    EXPECT_EQ(events.back()["truncated"].as_u64(), 1u);
    EXPECT_EQ(events.back()["pdf_char_limit"].as_u64(), c.limit);
    // The last marker within the limit is stored, the next one nowhere.
    const std::uint64_t last_word = (c.limit - 8) / kParagraphChars;
    // A marker of eight characters fits when 9,001 * k + 8 does not pass the limit. For 90,000
    // that gives 89,992 / 9,001 = 9, since marker 10 would start at 90,010.
    EXPECT_EQ(number(fmt::format("SELECT COUNT(*) AS n FROM document_chunks WHERE content LIKE '%w{:07}%'", last_word)),
              1);
    EXPECT_EQ(
        number(fmt::format("SELECT COUNT(*) AS n FROM document_chunks WHERE content LIKE '%w{:07}%'", last_word + 1)),
        0);
    // About 1,800 characters a chunk here: the whole text would give about
    // 2,500 chunks.
    EXPECT_LE(number("SELECT COUNT(*) AS n FROM document_chunks"), static_cast<std::int64_t>(c.limit / 1500));
  }
}

// A file over the size bound is refused from its size: neither the kind test
// nor the hash reads a byte of it (its access time stays as it was on a
// file system that records every access).
TEST_F(IndexRunTest, AFileOverTheSizeBoundIsRefusedWithoutBeingRead) {
  const fs::path folder = dir_ / "strict";
  fs::create_directories(folder);
  // Strict access times make a read show in the file's times. The mount can be as small as 8 MiB
  // because the sparse file's holes take no space.
  const bool mounted = ::mount("tmpfs", folder.c_str(), "tmpfs", MS_STRICTATIME, "size=8m") == 0;
  // Mounting needs rights the test may not have, so it is skipped and not failed.
  if (!mounted) GTEST_SKIP() << "cannot mount a tmpfs here (needs root): " << std::strerror(errno);
  // Unmounts on every way out of the test, a failed assertion included, and before the fixture's
  // temporary folder goes. The detach flag lets this succeed even while something still uses the
  // mount.
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{folder};
  // 600 MiB, sparse: a text file as far as its name tells.
  const fs::path big = folder / "huge.txt";
  { std::ofstream(big) << "x"; }
  // 600 MiB is 629,145,600 bytes, above the bound of 536,870,912. Growing the file this way writes
  // no data.
  fs::resize_file(big, std::uint64_t{600} << 20);
  // Sets the access time to a recognisable old value and leaves the modification time as it is.
  struct timespec times[2] = {{1'000'000, 0}, {UTIME_OMIT, UTIME_OMIT}};
  ASSERT_EQ(::utimensat(AT_FDCWD, big.c_str(), times, 0), 0);

  events_->take();
  // Refused by size, the file counts as skipped and not as unsupported, because its kind is never
  // asked for.
  EXPECT_EQ(counts(index(folder)), (IndexingCounts{0, 1, 0}));
  struct stat st {};
  ASSERT_EQ(::stat(big.c_str(), &st), 0);
  // stat() itself does not change the access time, so another value here can come just from a
  // read.
  EXPECT_EQ(st.st_atim.tv_sec, 1'000'000) << "the file was read";
  const auto events = events_->take();
  ASSERT_FALSE(events.empty());
  ASSERT_EQ(events.back()["failed"].size(), 1u);
  EXPECT_EQ(events.back()["failed"][0]["reason"].as_str(), "Cannot read file: the file is larger than 512 MiB");
}

// A folder of many unreadable files: the final event lists the first 1,000
// and counts the rest, so it stays small.
TEST_F(IndexRunTest, TheFinalEventListsAtMostAThousandFailedFilesAndCountsTheRest) {
  const fs::path folder = dir_ / "blank";
  fs::create_directories(folder);
  // The event's size no longer grows past the thousandth failure; 2,500
  // files show it in seconds (200,000 take minutes under the sanitizers).
  constexpr std::size_t kFiles = 2'500;
  for (std::size_t i = 0; i < kFiles; ++i) {
    // The files share one content, yet none is recognised as held: a file that fails leaves no row
    // for the next one to match.
    std::ofstream(folder / fmt::format("empty-note-{:06}.txt", i)) << " ";
  }
  events_->take();
  EXPECT_EQ(counts(index(folder)), (IndexingCounts{0, kFiles, 0}));
  const auto events = events_->take();
  ASSERT_FALSE(events.empty());
  const json::Value& last = events.back();
  // The first 1,000 of 2,500 failures are listed, and the remaining 1,500 appear as a number.
  EXPECT_EQ(last["failed"].size(), kFailedListLimit);
  EXPECT_EQ(last["failed_unlisted"].as_u64(), kFiles - kFailedListLimit);
  // Leaves about 200 bytes for each listed failure, path and reason together.
  EXPECT_LT(last.dump().size(), 200'000u);
}

TEST_F(IndexRunTest, TheWalkKeepsItsDepthLinkAndPathRules) {
  const fs::path folder = dir_ / "deep";
  fs::path nine = folder, ten = folder;
  // Nine folders and the file make an entry at depth 10, the last one seen. Ten folders put the
  // other file at depth 11, beyond the walk.
  for (int i = 1; i <= 9; ++i) nine /= "d" + std::to_string(i);
  for (int i = 1; i <= 10; ++i) ten /= "e" + std::to_string(i);
  write_file(nine / "nine.txt", prose("nine deep", 300));
  write_file(ten / "ten.txt", prose("ten deep", 300));
  // Links: a directory outside is not entered; a file outside is stored under
  // the link's own path.
  write_file(dir_ / "outside" / "inner.txt", prose("inner", 300));
  write_file(dir_ / "outside-file.txt", prose("linked file", 300));
  // A link to a folder is not followed, so inner.txt must stay unknown to the run.
  fs::create_directory_symlink(dir_ / "outside", folder / "linked-dir");
  fs::create_symlink(dir_ / "outside-file.txt", folder / "linked.txt");
  // A name that is not UTF-8.
  const std::string bad_name = "caf\xe9.txt";
  write_file(folder / bad_name, prose("latin one", 300));

  // Queued are the file nine folders deep and the linked one; skipped is the one with the invalid
  // name. The deeper file and the one behind the folder link are not met, so they are not counted.
  EXPECT_EQ(counts(index(folder)), (IndexingCounts{2, 1, 0}));
  EXPECT_GT(live_id(nine / "nine.txt"), 0);
  EXPECT_GT(live_id(folder / "linked.txt"), 0);
  EXPECT_EQ(number("SELECT COUNT(*) AS n FROM documents"), 2);
  auto events = events_->take();
  ASSERT_FALSE(events.empty());
  const json::Value& last = events.back();
  ASSERT_EQ(last["failed"].size(), 1u);
  // The invalid byte is shown as the replacement character, U+FFFD, whose UTF-8 bytes are ef bf
  // bd.
  EXPECT_EQ(last["failed"][0]["file"].as_str(), (folder / "caf\xef\xbf\xbd.txt").string());
  EXPECT_EQ(last["failed"][0]["reason"].as_str(), "The file's path is not valid UTF-8 text");

  // A path that is not a directory: its error, and nothing written.
  const std::string missing = (dir_ / "missing").string();
  auto reply = index_text(missing);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message, "PATH_NOT_FOUND: '" + missing + "' is not a valid directory.");
  // An existing path that is a file is refused like a missing one.
  auto as_file = index(nine / "nine.txt");
  ASSERT_FALSE(as_file);
  // The one row is from the successful run above; the two refused calls added none.
  EXPECT_EQ(number("SELECT COUNT(*) AS n FROM indexed_folders"), 1);
  EXPECT_TRUE(events_->take().empty());
}

// An empty language data folder makes recognition unavailable for the length of one run.
TEST_F(IndexRunTest, AScanWithoutRecognitionIsSkippedWithTheProbesReason) {
  const fs::path folder = dir_ / "scans";
  fs::create_directories(folder);
  fs::copy_file(kFixtures / "pdf-scan" / "three-pages.pdf", folder / "scan.pdf");
  fs::create_directories(dir_ / "no-tessdata");
  const char* previous = std::getenv("TESSDATA_PREFIX");
  // Copied, because the text getenv() points to may change once the variable is set again.
  const std::optional<std::string> saved = previous ? std::optional<std::string>(previous) : std::nullopt;
  ::setenv("TESSDATA_PREFIX", (dir_ / "no-tessdata").c_str(), 1);
  // Asked under the same setting as the run, so its message is the reason the run must give.
  const auto probe = ocr::probe_ocr_availability();
  const auto reply = index(folder);
  // Restored before the first assertion, so a failure cannot leave the changed variable to later
  // tests.
  if (saved) {
    ::setenv("TESSDATA_PREFIX", saved->c_str(), 1);
  } else {
    ::unsetenv("TESSDATA_PREFIX");
  }
  ASSERT_FALSE(probe);
  EXPECT_EQ(counts(reply), (IndexingCounts{0, 1, 0}));
  auto events = events_->take();
  // Nothing was stored, so the final event is the only one.
  ASSERT_EQ(events.size(), 1u);
  ASSERT_EQ(events[0]["failed"].size(), 1u);
  EXPECT_EQ(events[0]["failed"][0]["file"].as_str(), (folder / "scan.pdf").string());
  EXPECT_EQ(events[0]["failed"][0]["reason"].as_str(), probe.error().message);
  EXPECT_EQ(events[0]["ocr_queued"].as_u64(), 0u);
  EXPECT_EQ(number("SELECT COUNT(*) AS n FROM documents"), 0);
}

using testing::StatementLog;

TEST_F(IndexRunTest, EachDocumentCommitsWholeOrNotAtAll) {
  const fs::path folder = dir_ / "two";
  // Both texts must give at least three chunks, since the trigger below acts on chunk index 2. It
  // also asks for chunks of another document, which spares whichever file is stored first.
  write_file(folder / "a.txt", prose("alpha", 8000));
  write_file(folder / "b.txt", prose("bravo", 8000));
  // The third chunk of the second document fails.
  exec(
      "CREATE TRIGGER fail_third_chunk BEFORE INSERT ON document_chunks "
      "WHEN NEW.chunk_index = 2 AND EXISTS (SELECT 1 FROM document_chunks WHERE doc_id != NEW.doc_id) "
      "BEGIN SELECT RAISE(ABORT, 'third chunk refused'); END");
  auto reply = index(folder);
  ASSERT_FALSE(reply);
  // The run ends with the database's own text, here the one the trigger raises.
  EXPECT_EQ(reply.error().message, "third chunk refused");
  auto events = events_->take();
  ASSERT_EQ(events.size(), 1u);  // the first document's progress, no final event
  EXPECT_EQ(events[0]["done"].as_bool(), false);
  // The folder's listing order is not fixed, so the event tells which of the two files was stored
  // first.
  const std::string first = std::string(*events[0]["file"].as_str());
  const std::string second = (folder / (fs::path(first).filename() == "a.txt" ? "b.txt" : "a.txt")).string();
  EXPECT_GT(live_id(first), 0);
  EXPECT_GE(number(fmt::format("SELECT COUNT(*) AS n FROM document_chunks WHERE doc_id = {}", live_id(first))), 4);
  // The second row had been inserted, with two of its chunks, before the failure; none of that may
  // remain.
  EXPECT_EQ(number(fmt::format("SELECT COUNT(*) AS n FROM documents WHERE source_path = '{}'", second)), 0);
  EXPECT_EQ(number("SELECT COUNT(*) AS n FROM task_queue"), 1);
  EXPECT_EQ(number("SELECT COUNT(DISTINCT doc_id) AS n FROM document_chunks"), 1);

  exec("DROP TRIGGER fail_third_chunk");
  // The committed document is recognised and skipped, and the one that was rolled back is stored
  // as new.
  EXPECT_EQ(counts(index(folder)), (IndexingCounts{1, 1, 0}));
  EXPECT_GT(live_id(second), 0);
  EXPECT_EQ(number("SELECT COUNT(*) AS n FROM task_queue"), 2);

  // A clean run over a pool that traces its statements: one commit per
  // stored document, and the document writes only inside those.
  auto log = std::make_shared<StatementLog>();
  db::DbPoolOptions options;
  options.connection = testing::test_db_options(dir_ / "traced.db");
  // Runs for a new connection of the pool, so the statements of the whole run reach one log. The
  // shared pointer keeps the log alive for as long as the pool holds this callback.
  options.after_connect = [log](db::Connection& c) -> Status { return log->trace(c); };
  auto traced = db::DbPool::create(options);
  ASSERT_TRUE(traced);
  {
    auto c = traced->acquire();
    // A new database file has no tables yet.
    ASSERT_TRUE(c && db::run_schema_migrations(c->get()));
  }
  // Drops the statements of the migrations, whose commits would spoil the exact counts below.
  log->clear();
  write_file(dir_ / "three" / "c.txt", prose("charlie", 5000));
  write_file(dir_ / "three" / "d.txt", prose("delta", 300));
  write_file(dir_ / "three" / "e.txt", prose("echo", 300));
  // Called directly, because the command would use the harness's own pool and not the traced one.
  auto run = index_folder(h_.app(), (dir_ / "three").string(), *traced, slot_);
  ASSERT_TRUE(run) << run.error().message;
  EXPECT_EQ(run->queued, 3u);
  // Three files, three transactions. Registering the folder and reading the settings must not open
  // further ones of this form.
  EXPECT_EQ(log->count_exact("COMMIT"), 3u);
  EXPECT_EQ(log->count_exact("BEGIN IMMEDIATE"), 3u);
  {
    // Follows the log in order and notes whether a transaction is open, so an insert before the
    // first begin or after a commit is reported with its text.
    bool inside = false;
    for (const auto& s : log->statements()) {
      if (s == "BEGIN IMMEDIATE") inside = true;
      if (s == "COMMIT") inside = false;
      if (s.find("INSERT INTO document_chunks") != std::string::npos ||
          s.find("INSERT INTO task_queue") != std::string::npos ||
          s.find("INSERT INTO documents") != std::string::npos) {
        EXPECT_TRUE(inside) << s;
      }
    }
  }
  // Let the run's spell rebuild finish with this pool before it goes.
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(slot_->mu);
    // The word comes from a file indexed through the traced pool, so an older corrector in the
    // slot does not satisfy the wait.
    return slot_->corrector != nullptr && slot_->corrector->vocabulary().contains("charlie");
  }));
}

TEST_F(IndexRunTest, TheRebuiltCorrectorKnowsTheNewWordsAfterTheRun) {
  log::CaptureScope capture(log::Level::kInfo);
  // A word that occurs in no document, so the corrector can know it from the dictionary alone.
  exec("INSERT INTO user_dictionary (word, whitelisted) VALUES ('kestrofy', 1)");
  write_file(dir_ / "words" / "fruit.txt", "The Quokkaberry grows on islands. " + prose("orchard", 300));
  EXPECT_EQ(counts(index(dir_ / "words")).queued, 1u);
  // The rebuild runs in the background and may still be going when the command has returned.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(slot_->mu);
    return slot_->corrector != nullptr;
  }));
  // Held for the checks that follow, so the corrector is not exchanged while it is being read.
  std::lock_guard lock(slot_->mu);
  EXPECT_TRUE(slot_->corrector->vocabulary().contains("quokkaberry"));
  // The word has eleven letters and is stored in lower case although the text capitalises it.
  EXPECT_THAT(slot_->corrector->vocabulary_by_length().at(11), ::testing::Contains("quokkaberry"));
  EXPECT_TRUE(slot_->corrector->whitelist().contains("kestrofy"));
  // A whitelisted word is accepted without becoming part of the vocabulary drawn from the
  // documents.
  EXPECT_FALSE(slot_->corrector->vocabulary().contains("kestrofy"));
  EXPECT_TRUE(eventually(
      [&] { return capture.sink().text().find("[spell] corrector rebuilt after vault index") != std::string::npos; }));
}

// The demo sets under an override base folder made by the test.
class DemoRunTest : public IndexRunTest {
 protected:
  // The variable belongs to the whole process, so its old value is kept before it is pointed at
  // the temporary folder.
  void SetUp() override {
    const char* previous = std::getenv(std::string(kSourceDirVar).c_str());
    if (previous) saved_ = previous;
    ::setenv(std::string(kSourceDirVar).c_str(), dir_.path().c_str(), 1);
  }
  // An empty saved_ means the variable was not set, and then it is removed again and not left as
  // empty text.
  void TearDown() override {
    if (saved_) {
      ::setenv(std::string(kSourceDirVar).c_str(), saved_->c_str(), 1);
    } else {
      ::unsetenv(std::string(kSourceDirVar).c_str());
    }
  }
  shell::Reply demo(const std::string& industry) {
    return h_.call("vault_index_demo", json::Value(json::Object{{"industry", industry}}).dump());
  }
  // The value found by SetUp(), copied so that it survives the change.
  std::optional<std::string> saved_;
};

TEST_F(DemoRunTest, RefusesOtherIndustriesAndAMissingSetBeforeWritingAnything) {
  auto refused = demo("finance");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "INVALID_INDUSTRY: 'finance' \xe2\x80\x94 must be legal, engineering, or healthcare");
  // Passes the check of the name in spite of the capital letter, and then fails because the test
  // has made no such folder.
  auto missing = demo("Legal");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "DEMO_VAULT_NOT_FOUND: path " + dir_.path().string() +
                                         "/resources/demo_vault/legal does not exist in resources");
  // Both refusals come before the folder is registered, so the table stays empty.
  EXPECT_EQ(number("SELECT COUNT(*) AS n FROM indexed_folders"), 0);
  EXPECT_TRUE(events_->take().empty());
}

TEST_F(DemoRunTest, IndexesTheSetThreeLevelsDeepWithoutRecognition) {
  log::CaptureScope capture(log::Level::kInfo);
  const fs::path set = dir_ / "resources" / "demo_vault" / "legal";
  write_file(set / "contract.txt", prose("contract", 400));
  // Folder a is depth 1, b is depth 2 and this file depth 3, the last level of a demo walk. The
  // next file lies one level below and must not be found.
  write_file(set / "a" / "b" / "depth3.md", prose("depth three", 400));
  write_file(set / "a" / "b" / "c" / "depth4.md", prose("depth four", 400));
  fs::copy_file(kFixtures / "pdf-scan" / "three-pages.pdf", set / "scan.pdf");

  // The scan is the skipped file: the demo run reads text alone and sends nothing to recognition.
  EXPECT_EQ(counts(demo("Legal")), (IndexingCounts{2, 1, 0}));
  EXPECT_GT(live_id(set / "contract.txt"), 0);
  EXPECT_GT(live_id(set / "a" / "b" / "depth3.md"), 0);
  EXPECT_EQ(number("SELECT COUNT(*) AS n FROM documents"), 2);
  EXPECT_EQ(number("SELECT COUNT(*) AS n FROM documents WHERE ocr_status IS NOT NULL"), 0);
  EXPECT_EQ(number("SELECT COUNT(*) AS n FROM task_queue WHERE task_type = 'EMBED_DOCUMENT'"), 2);
  EXPECT_EQ(number("SELECT COUNT(*) AS n FROM task_queue"), 2);
  auto registered = rows("SELECT path FROM indexed_folders");
  ASSERT_EQ(registered.size(), 1u);
  // The registered path has the lower-case folder name although the command was given "Legal".
  EXPECT_EQ(*registered[0].text("path"), set.string());

  auto events = events_->take();
  // Two stored files and the final event.
  ASSERT_EQ(events.size(), 3u);
  // The demo events lack the keys for truncated texts, failures and recognition, which belong to
  // the folder run.
  EXPECT_THAT(keys_of(events[0]), ElementsAre("done", "file", "queued", "skipped", "unsupported"));
  EXPECT_THAT(keys_of(events[2]), ElementsAre("done", "file", "queued", "skipped", "unsupported", "unsupported_files"));
  EXPECT_EQ(events[2]["skipped"].as_u64(), 1u);

  // Two documents are held. The scan makes the third because it left no row and fails again.
  EXPECT_EQ(counts(demo("legal")), (IndexingCounts{0, 3, 0}));
  EXPECT_TRUE(eventually([&] {
    return capture.sink().text().find("[spell] corrector rebuilt after demo vault index") != std::string::npos;
  }));
}

// The program itself: `invoke` answers on standard output and writes the
// run's events on standard error.
testing::ProgramRun invoke(const testing::TempDir& home, const std::string& command, const std::string& args) {
  // The runtime folder is open to its owner alone, as the XDG rules require of it.
  const fs::path runtime = home / "run";
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
  // The folders given here lie under the test's own home, so the program does not touch the user's
  // data. The demo override carries no value, so the demo set must come from the program's
  // resource folder.
  return testing::run_program(testing::kestro_desktop_path(), {"invoke", command, args},
                              {{"HOME", home.path().string()},
                               {"XDG_DATA_HOME", (home / "data").string()},
                               {"XDG_CACHE_HOME", (home / "cache").string()},
                               {"XDG_RUNTIME_DIR", runtime.string()},
                               {"KESTRO_CREDENTIAL_STORE", "file"},
                               {std::string(kSourceDirVar), std::nullopt}});
}

// Standard error also carries other lines. What does not parse as JSON or names another event is
// passed over, and the payloads keep their order.
std::vector<json::Value> indexing_events(const std::string& err) {
  std::vector<json::Value> out;
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);) {
    auto value = json::parse(line);
    if (value && (*value)["event"].as_str() == kVaultIndexingEvent) out.push_back((*value)["payload"]);
  }
  return out;
}

TEST(IndexRunProgram, InvokeIndexesAFolderAndAShippedDemoSet) {
  // Shared by the three calls below, so the second process finds the database the first one left.
  testing::TempDir home;
  const KindsFolder kinds = make_kinds_folder(home / "kinds");
  const std::string args = json::Value(json::Object{{"path", kinds.folder.string()}}).dump();
  auto first = invoke(home, "vault_index_folder", args);
  ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
  // The whole of standard output is one line of JSON with the counts.
  EXPECT_EQ(first.out, "{\"queued\":12,\"skipped\":0,\"unsupported\":1}\n");
  auto events = indexing_events(first.err);
  ASSERT_EQ(events.size(), 13u) << first.err;
  EXPECT_EQ(events.back()["done"].as_bool(), true);
  EXPECT_EQ(events.back()["ocr_queued"].as_u64(), 1u);

  auto second = invoke(home, "vault_index_folder", args);
  ASSERT_EQ(second.exit_code, 0) << second.err;
  // A new process skips the twelve files, which shows that the documents were kept on disk and not
  // just in memory.
  EXPECT_EQ(second.out, "{\"queued\":0,\"skipped\":12,\"unsupported\":1}\n");
  events = indexing_events(second.err);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["failed"].size(), 0u);

  // The demo sets beside the program: every file of the set is read.
  const fs::path legal = testing::kestro_desktop_path().parent_path() / "resources" / "demo_vault" / "legal";
  std::size_t files = 0;
  // Counted from the folder and not written down as a number, so the set can grow without a change
  // here.
  for (const auto& entry : fs::recursive_directory_iterator(legal)) files += entry.is_regular_file() ? 1 : 0;
  // Without a lower bound, a folder with no files would meet the check below with zeros.
  ASSERT_GE(files, 5u);
  auto demo = invoke(home, "vault_index_demo", "{\"industry\":\"legal\"}");
  ASSERT_EQ(demo.exit_code, 0) << demo.err;
  // The doubled braces are fmt's way to write single ones. The check needs every shipped file to
  // be readable, within the walk's depth and different in content from the others.
  EXPECT_EQ(demo.out, fmt::format("{{\"queued\":{},\"skipped\":0,\"unsupported\":0}}\n", files));
}

}  // namespace
}  // namespace kestro::vault
