// The OCR_DOCUMENT task through the executor's arm, on an encrypted test
// database: with the real engine and PDFium after a real indexing run, and
// with a scripted recogniser on the runtime's manual clock for the batches,
// the transactions and cancellation.
#include "vault_ocr/ocr_task.h"

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/task_executor.h"
#include "app_state/app_state.h"
#include "ocr/pdf_pages.h"
#include "tests/support/event_lines.h"
#include "tests/support/eventually.h"
#include "tests/support/ocr_test_seams.h"
#include "tests/support/pdf_of_objects.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_db.h"
#include "vault/index_run.h"

namespace kestro::vault_ocr {
namespace {

namespace fs = std::filesystem;
using testing::eventually;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

const fs::path kScans = fs::path(KESTRO_EXTRACTION_FIXTURES) / "pdf-scan";

// The page texts the scripted recogniser gives: each page begins with its
// own marker and is long enough that a batch makes several chunks.
std::vector<std::string> page_texts(std::size_t count) {
  std::vector<std::string> texts;
  for (std::size_t page = 1; page <= count; ++page) {
    // The number is followed by a word, so a search for "Marker 1 opens" does not also match pages
    // 10 to 19.
    std::string text = fmt::format("Marker {} opens this page.", page);
    while (text.size() < 700) text += fmt::format(" The harbour survey of page {} lists the wall repairs.", page);
    texts.push_back(std::move(text));
  }
  return texts;
}

// One isolated setup for each case: a database, a runtime on a manual clock, a sink that collects
// events and the recogniser's script. A test adds a document, calls run for a single attempt, then
// reads the outcome back through state, chunks, tasks and events.
class OcrWorld {
 public:
  OcrWorld() {
    app.set_headless_sink(events);
    // The recogniser and the runtime share this clock, so a page's scripted seconds count against
    // the batch budget without real waiting.
    script.clock = &clock;
  }

  // A document waiting for recognition of the file at `path`.
  std::int64_t add_document(const fs::path& path, std::optional<std::string> status = "pending", bool deleted = false) {
    auto connection = pool->acquire();
    EXPECT_TRUE(connection);
    // Page count, language and error are not set, so a row no run has touched reads "next=0
    // count=NULL lang=NULL error=NULL" in state.
    auto row = connection->get().query_one(
        "INSERT INTO documents (source_path, filename, ocr_status, ocr_next_page, is_deleted) "
        "VALUES (?1, ?2, ?3, 0, ?4) RETURNING id",
        path.string(), path.filename().string(), status, deleted);
    EXPECT_TRUE(row && *row);
    return (row && *row) ? (**row).integer("id").value_or(-1) : -1;
  }

  // One attempt through the executor; the scripted recogniser when
  // `scripted`, else PDFium and Tesseract.
  std::string run(std::optional<std::string> payload, bool scripted = true, CancelToken cancel = {}) {
    std::shared_ptr<const ocr::OcrTools> tools;
    // Left null when not scripted, which makes the task fall back on the system's own tools.
    if (scripted) tools = std::make_shared<const ocr::OcrTools>(testing::scripted_ocr_tools(script));
    agent::TaskContext context{.app = app,
                               .pool = *pool,
                               .cancel = std::move(cancel),
                               .request_training = nullptr,
                               .orchestrator = nullptr,
                               .ocr_tools = std::move(tools)};
    auto answer = agent::execute_task(context, agent::TaskRun{"task-1", "OCR_DOCUMENT", std::move(payload), 10});
    // The prefix lets one string comparison tell a failed run from a summary, since skips and
    // recorded recognition failures also come back as successes.
    return answer ? *answer : "ERR: " + answer.error().message;
  }
  std::string run(std::int64_t id, bool scripted = true, CancelToken cancel = {}) {
    return run(std::to_string(id), scripted, std::move(cancel));
  }

  // A query that fails is reported here and then gives no rows, which number turns into -1 and
  // state into "no row".
  std::vector<db::Row> rows(const std::string& sql) const {
    auto connection = pool->acquire();
    EXPECT_TRUE(connection);
    auto result = connection->get().query(sql);
    EXPECT_TRUE(result) << sql << ": " << (result ? "" : result.error().message);
    return result ? *result : std::vector<db::Row>{};
  }
  // The query must name its column n. A missing, null or unreadable value gives -1, which no count
  // can equal.
  std::int64_t number(const std::string& sql) const {
    auto r = rows(sql);
    return r.empty() ? -1 : r.front().integer("n").value_or(-1);
  }
  void exec(const std::string& sql) const {
    auto connection = pool->acquire();
    ASSERT_TRUE(connection);
    ASSERT_TRUE(connection->get().execute_batch(sql)) << sql;
  }
  std::int64_t chunks(std::int64_t id) const {
    return number(fmt::format("SELECT COUNT(*) AS n FROM document_chunks WHERE doc_id = {}", id));
  }
  // The tests hand runs straight to the executor and never claim queue rows, so follow-up rows
  // stay PENDING and add up from run to run.
  std::int64_t tasks(std::string_view type, std::int64_t id) const {
    return number(
        fmt::format("SELECT COUNT(*) AS n FROM task_queue WHERE task_type = '{}' AND payload = '{}' "
                    "AND status = 'PENDING'",
                    type, id));
  }
  // The document's recognition columns as one line.
  std::string state(std::int64_t id) const {
    auto r = rows(fmt::format(
        "SELECT ocr_status, ocr_next_page, ocr_page_count, ocr_language, ocr_error FROM documents WHERE id = {}", id));
    if (r.empty()) return "no row";
    const db::Row& row = r.front();
    // Two fallbacks in turn: a column that cannot be read becomes an empty optional, and an empty
    // optional becomes "NULL".
    auto text = [&](const char* c) { return row.optional_text(c).value_or(std::nullopt).value_or("NULL"); };
    auto integer = [&](const char* c) {
      auto v = row.optional_integer(c).value_or(std::nullopt);
      return v ? std::to_string(*v) : std::string("NULL");
    };
    return fmt::format("{} next={} count={} lang={} error={}", text("ocr_status"), integer("ocr_next_page"),
                       integer("ocr_page_count"), text("ocr_language"), text("ocr_error"));
  }
  // Chunk indexes in order, and how many chunks hold each page's marker.
  std::vector<std::int64_t> chunk_indexes(std::int64_t id) const {
    std::vector<std::int64_t> out;
    for (const auto& row :
         rows(fmt::format("SELECT chunk_index FROM document_chunks WHERE doc_id = {} ORDER BY chunk_index", id))) {
      out.push_back(row.integer("chunk_index").value_or(-1));
    }
    return out;
  }
  // Counts chunks, not occurrences. 0 means the page was not stored; 2 would mean it was stored
  // twice or that its opening was repeated in a neighbouring chunk.
  std::int64_t marker_chunks(std::int64_t id, std::size_t page) const {
    return number(
        fmt::format("SELECT COUNT(*) AS n FROM document_chunks WHERE doc_id = {} AND content LIKE "
                    "'%Marker {} opens%'",
                    id, page));
  }
  // Every marker of pages 1..n in exactly one chunk.
  void expect_each_page_once(std::int64_t id, std::size_t pages) const {
    for (std::size_t page = 1; page <= pages; ++page) EXPECT_EQ(marker_chunks(id, page), 1) << "page " << page;
  }

  // Declared first and so destroyed last: the database file of the pool below lies in this
  // directory.
  testing::TempDir dir;
  // Declared before the runtime, which keeps a pointer to it as its scheduler.
  ManualClock clock;
  Runtime runtime{RuntimeOptions{.worker_threads = 2, .blocking_threads = 4, .scheduler = &clock}};
  shell::AppHandle app{runtime};
  std::shared_ptr<db::DbPool> pool = testing::migrated_test_pool(dir / "vault.db");
  std::shared_ptr<testing::EventLines> events = std::make_shared<testing::EventLines>();
  // Lives as long as the world, so it carries over from run to run: sizes gains an entry for each
  // page recognised, and texts are handed out by call, not by page number. A page recognised twice
  // therefore needs two texts.
  testing::ScriptedRecognizer::Script script;
};

// The real engine speaks English here.
struct EnglishEngine {
  // LC_ALL overrides LC_MESSAGES, which overrides LANG, so the first two are cleared to let LANG
  // decide.
  testing::ScopedEnv all{"LC_ALL", std::nullopt};
  testing::ScopedEnv messages{"LC_MESSAGES", std::nullopt};
  testing::ScopedEnv lang{"LANG", "en_US.UTF-8"};
  // Cleared so that the engine looks for its language data in its default place, whatever the
  // calling shell has set.
  testing::ScopedEnv data{"TESSDATA_PREFIX", std::nullopt};
};

TEST(OcrDocumentTask, TheIndexedThreePageScanIsReadStoredFinishedAndQueuedForEmbedding) {
  EnglishEngine english;
  OcrWorld world;
  const fs::path folder = world.dir / "scans";
  fs::create_directories(folder);
  fs::copy_file(kScans / "three-pages.pdf", folder / "scan.pdf");
  // The indexing run creates both the document and its OCR_DOCUMENT row, so the payload used below
  // is one the program itself wrote.
  auto counts =
      vault::index_folder(world.app, folder.string(), *world.pool, std::make_shared<app_state::SpellCorrectorSlot>());
  ASSERT_TRUE(counts) << counts.error().message;
  auto queued = world.rows("SELECT payload FROM task_queue WHERE task_type = 'OCR_DOCUMENT'");
  ASSERT_EQ(queued.size(), 1u);
  const std::string payload = queued[0].text("payload").value_or("");
  const std::int64_t id = std::stoll(payload);
  // Drops the events of the indexing run, so that the later check sees the recognition's alone.
  world.events->take();

  auto answer = world.run(payload, /*scripted=*/false);
  const std::int64_t n = world.chunks(id);
  // The number of chunks depends on what the engine reads, so it is taken from the database and
  // the summary is held to it.
  ASSERT_GT(n, 0);
  EXPECT_EQ(answer, fmt::format("OCR: doc {} read, 3 page(s), {} chunk(s), en-US", id, n));
  // Indexes must run from 0 to n - 1 without a gap or a repeat.
  std::vector<std::int64_t> expected_indexes(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) expected_indexes[static_cast<std::size_t>(i)] = i;
  EXPECT_EQ(world.chunk_indexes(id), expected_indexes);
  std::string all_text;
  for (const auto& row : world.rows(
           fmt::format("SELECT content, page FROM document_chunks WHERE doc_id = {} ORDER BY chunk_index", id))) {
    all_text += row.text("content").value_or("") + "\n";
    const auto page = row.optional_integer("page").value_or(std::nullopt);
    ASSERT_TRUE(page.has_value());
    EXPECT_GE(*page, 1);
    EXPECT_LE(*page, 3);
  }
  EXPECT_EQ(world.number(fmt::format("SELECT MIN(page) AS n FROM document_chunks WHERE doc_id = {}", id)), 1);
  // Phrases are compared, not the whole text, so a small difference elsewhere in the engine's
  // reading does not matter.
  EXPECT_THAT(all_text, HasSubstr("Revenue grew by 12 percent"));
  EXPECT_THAT(all_text, HasSubstr("travel to the coast"));
  EXPECT_THAT(all_text, HasSubstr("next meeting"));
  EXPECT_EQ(world.state(id), "done next=3 count=3 lang=en-US error=NULL");
  // The keys come out sorted by name, not in the order emit_progress gives them.
  EXPECT_THAT(world.events->take(),
              ElementsAre(R"(vault-ocr {"done":true,"file":"scan.pdf","pages":3,"pagesDone":3})"));
  EXPECT_EQ(world.tasks("EMBED_DOCUMENT", id), 1);
  EXPECT_EQ(world.tasks("OCR_DOCUMENT", id), 1);  // the indexing run's own row only

  // A later run for the finished document leaves it as it is.
  EXPECT_EQ(world.run(payload, false), fmt::format("OCR_SKIP: doc {} is not waiting for OCR", id));
  EXPECT_EQ(world.chunks(id), n);
  EXPECT_TRUE(world.events->take().empty());
}

TEST(OcrDocumentTask, ALongScanIsReadInBatchesOfFortySecondsEachContinuingWhereTheLastStopped) {
  OcrWorld world;
  // Sets the batch size: after 11 pages 38.5 seconds have passed, still under 40, so a twelfth is
  // read; that makes 42 seconds and the batch ends.
  world.script.per_page = 3500ms;
  world.script.texts = page_texts(40);
  const std::int64_t id = world.add_document(kScans / "forty-pages.pdf");

  EXPECT_EQ(world.run(id), fmt::format("OCR: doc {} pages 1\u201312 of 40 (en-US); continued in a new task", id));
  EXPECT_EQ(world.script.sizes.size(), 12u);
  EXPECT_EQ(world.state(id), "pending next=12 count=40 lang=en-US error=NULL");
  EXPECT_THAT(world.events->take(),
              ElementsAre(R"(vault-ocr {"done":false,"file":"forty-pages.pdf","pages":40,"pagesDone":12})"));
  EXPECT_EQ(world.tasks("OCR_DOCUMENT", id), 1);
  EXPECT_EQ(world.tasks("EMBED_DOCUMENT", id), 0);
  // Indexes start at 0, so the first batch's chunk count is also the index at which the second
  // batch must begin.
  const std::int64_t first_batch = world.chunks(id);
  ASSERT_GT(first_batch, 1);
  world.expect_each_page_once(id, 12);
  EXPECT_EQ(world.marker_chunks(id, 13), 0);

  EXPECT_EQ(world.run(id), fmt::format("OCR: doc {} pages 13\u201324 of 40 (en-US); continued in a new task", id));
  // The script's record covers both runs: 24 entries mean the second run read 12 new pages and
  // none of the first 12 again.
  EXPECT_EQ(world.script.sizes.size(), 24u);
  EXPECT_EQ(world.state(id), "pending next=24 count=40 lang=en-US error=NULL");
  // The second batch's chunks follow the first's, starting on page 13.
  auto second = world.rows(
      fmt::format("SELECT chunk_index, page, content FROM document_chunks WHERE doc_id = {} AND chunk_index = {}", id,
                  first_batch));
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].integer("page").value_or(-1), 13);
  EXPECT_THAT(second[0].text("content").value_or(""), ::testing::StartsWith("Marker 13 opens"));
  world.expect_each_page_once(id, 24);

  EXPECT_THAT(world.run(id), HasSubstr("pages 25\u201336 of 40"));
  const std::int64_t before_last = world.chunks(id);
  world.events->take();
  // The fourth run has pages 37 to 40 left, 14 seconds of work, so it ends for want of pages and
  // not because of the budget.
  const std::int64_t n = [&] {
    auto answer = world.run(id);
    const std::int64_t total = world.chunks(id);
    EXPECT_EQ(answer, fmt::format("OCR: doc {} read, 40 page(s), {} chunk(s), en-US", id, total));
    return total;
  }();
  EXPECT_GT(n, before_last);
  EXPECT_EQ(world.script.sizes.size(), 40u);
  // On the last batch next equals count, the position from which a retry would find nothing left
  // to read.
  EXPECT_EQ(world.state(id), "done next=40 count=40 lang=en-US error=NULL");
  EXPECT_THAT(world.events->take(),
              ElementsAre(R"(vault-ocr {"done":true,"file":"forty-pages.pdf","pages":40,"pagesDone":40})"));
  std::vector<std::int64_t> expected_indexes(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) expected_indexes[static_cast<std::size_t>(i)] = i;
  EXPECT_EQ(world.chunk_indexes(id), expected_indexes);
  world.expect_each_page_once(id, 40);
  // The first three runs queued one follow-up each; the fourth had no pages left and queued the
  // embedding row instead.
  EXPECT_EQ(world.tasks("OCR_DOCUMENT", id), 3);
  EXPECT_EQ(world.tasks("EMBED_DOCUMENT", id), 1);
}

// A PDF of `pages` small pages that share one drawing and no text layer.
std::string many_page_pdf(std::size_t pages) {
  // Objects are numbered from 1 by their place here: catalog 1, page tree 2, shared drawing 3,
  // pages from 4. The page tree stays empty until the loop has collected its children.
  std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>", "",
                                      "<< /Length 20 >>\nstream\n0 0 m 10 10 l S 1 1 re\nendstream"};
  std::string kids;
  kids.reserve(pages * 10);
  for (std::size_t i = 0; i < pages; ++i) {
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 20 20] /Contents 3 0 R >>");
    // Page i is object 4 + i, so the list begins "4 0 R 5 0 R".
    kids += fmt::format("{} 0 R ", 4 + i);
  }
  objects[1] = fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, pages);
  return testing::pdf_of_objects(objects);
}

// One small file must not queue a day of recognition: the pages past the
// limit (a setting) are never rendered, and the end says how many.
TEST(OcrDocumentTask, AHundredThousandPageScanIsReadUpToThePageLimitAndTheRestListedAsNotRecognised) {
  struct Case {
    const char* name;
    std::optional<std::string> setting;
    std::uint32_t limit;
  };
  // The first case leaves the config table without the key, so kOcrPageLimit applies; the second
  // shows the stored text "25" taking its place.
  const Case cases[] = {{"default", std::nullopt, 2000}, {"set lower", "25", 25}};
  testing::TempDir dir;
  const fs::path pdf = dir / "many.pdf";
  // The temporary stream closes at the end of this statement, so the whole file is on disk before
  // a run opens it. Both cases share it, as building it is the costly part.
  std::ofstream(pdf, std::ios::binary) << many_page_pdf(100'000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OcrWorld world;
    // There are as many texts as pages allowed. No time per page is set, so the limit ends the
    // reading and not the budget.
    world.script.texts = page_texts(c.limit);
    if (c.setting) world.exec("INSERT INTO config (key, value) VALUES ('ocr_page_limit', '" + *c.setting + "')");
    const std::int64_t id = world.add_document(pdf);
    const std::string answer = world.run(id);
    EXPECT_THAT(answer, HasSubstr(fmt::format("read, {} page(s)", c.limit))) << answer;
    // The range starts one past the last page read: with a limit of 25 it is pages 26 to 100000.
    EXPECT_THAT(answer, HasSubstr(fmt::format("; pages {}\u2013100000 not recognised (limit {})", c.limit + 1, c.limit)));
    EXPECT_EQ(world.script.sizes.size(), c.limit) << "pages rendered and recognised";
    // next stops at the limit while count keeps the real number of pages, so the row itself shows
    // that the document was not read to its end.
    EXPECT_EQ(world.state(id), fmt::format("done next={} count=100000 lang=en-US error=NULL", c.limit));
    // Doubled braces are fmt's way of writing a single one.
    EXPECT_THAT(world.events->take(),
                ElementsAre(fmt::format(R"(vault-ocr {{"done":true,"file":"many.pdf","pages":100000,"pagesDone":{},)"
                                        R"("pagesNotRecognised":{}}})",
                                        c.limit, 100'000 - c.limit)));
    // Reaching the limit counts as finished: the document is queued for embedding and no further
    // run follows.
    EXPECT_EQ(world.tasks("OCR_DOCUMENT", id), 0);
    EXPECT_EQ(world.tasks("EMBED_DOCUMENT", id), 1);
  }
}

TEST(OcrDocumentTask, AFailedOrGivenUpRunStoresNothingOfItsBatchAndItsRetryStoresEveryPageOnce) {
  {
    // The progress update fails: the batch's chunks go with it.
    OcrWorld world;
    // The first run's pages, then the retry's.
    world.script.texts = page_texts(3);
    const std::vector<std::string> again = page_texts(3);
    world.script.texts.insert(world.script.texts.end(), again.begin(), again.end());
    const std::int64_t id = world.add_document(kScans / "three-pages.pdf");
    // The trigger fires on the progress update, which comes after the chunk inserts in
    // store_batch. The chunks are therefore already written, and only a rollback can bring the
    // count back to 0.
    world.exec(
        "CREATE TRIGGER refuse_progress BEFORE UPDATE OF ocr_page_count ON documents "
        "BEGIN SELECT RAISE(ABORT, 'progress refused by the test'); END");
    EXPECT_EQ(world.run(id), "ERR: progress refused by the test");
    EXPECT_EQ(world.chunks(id), 0);
    // Nothing moved forward, so the retry starts at the first page and uses the second set of
    // texts.
    EXPECT_EQ(world.state(id), "pending next=0 count=NULL lang=NULL error=NULL");
    EXPECT_TRUE(world.events->take().empty());
    world.exec("DROP TRIGGER refuse_progress");
    const std::string answer = world.run(id);
    EXPECT_EQ(answer, fmt::format("OCR: doc {} read, 3 page(s), {} chunk(s), en-US", id, world.chunks(id)));
    world.expect_each_page_once(id, 3);
    EXPECT_EQ(world.tasks("EMBED_DOCUMENT", id), 1);
  }
  {
    // The EMBED_DOCUMENT row fails: the document stays pending with its
    // chunks, and the retry finishes it without reading a page again.
    OcrWorld world;
    world.script.texts = page_texts(3);
    const std::int64_t id = world.add_document(kScans / "three-pages.pdf");
    // Refuses embedding rows alone. By the time one is queued, store_batch has committed in a
    // transaction of its own, so the failure hits finish_document and nothing before it.
    world.exec(
        "CREATE TRIGGER refuse_embed BEFORE INSERT ON task_queue WHEN NEW.task_type = 'EMBED_DOCUMENT' "
        "BEGIN SELECT RAISE(ABORT, 'embed row refused by the test'); END");
    EXPECT_EQ(world.run(id), "ERR: embed row refused by the test");
    const std::int64_t n = world.chunks(id);
    EXPECT_GT(n, 0);
    // The batch is stored (3 of 3) but 'done' was rolled back together with the refused row.
    EXPECT_EQ(world.state(id), "pending next=3 count=3 lang=en-US error=NULL");
    EXPECT_EQ(world.tasks("EMBED_DOCUMENT", id), 0);
    world.exec("DROP TRIGGER refuse_embed");
    // The retry starts past the last page and gets an empty batch. The chunk count covers the
    // whole document, so it is still n and the document is finished, not failed for want of words.
    EXPECT_EQ(world.run(id), fmt::format("OCR: doc {} read, 3 page(s), {} chunk(s), en-US", id, n));
    EXPECT_EQ(world.script.sizes.size(), 3u);
    EXPECT_EQ(world.chunks(id), n);
    world.expect_each_page_once(id, 3);
    EXPECT_EQ(world.state(id), "done next=3 count=3 lang=en-US error=NULL");
    EXPECT_EQ(world.tasks("EMBED_DOCUMENT", id), 1);
  }
  {
    // Cancelled while the store waits for a connection: nothing of the batch.
    OcrWorld world;
    world.script.texts = page_texts(3);
    const std::int64_t id = world.add_document(kScans / "three-pages.pdf");
    std::mutex mu;
    std::vector<db::PooledConnection> held;
    world.script.on_call = [&](std::size_t call) {
      // Calls count from 0, so 2 is the third and last page.
      if (call != 2) return;
      // Every connection of the pool, taken while the last page is read.
      std::vector<db::PooledConnection> taken;
      // All five connections can be had here because the run holds none while pages are
      // recognised.
      for (int i = 0; i < 5; ++i) {
        auto connection = world.pool->acquire();
        if (connection) taken.push_back(std::move(*connection));
      }
      // The lock is taken only for the handover, so the polling thread is not held up while
      // connections are acquired.
      std::lock_guard lock(mu);
      held = std::move(taken);
    };
    CancelToken cancel;
    std::string answer;
    // Needs a thread of its own: the run blocks in acquire until this test gives the connections
    // back.
    std::thread attempt([&] { answer = world.run(id, true, cancel); });
    // One waiter on a drained pool means the run has passed the cancellation check that follows
    // recognition and now waits to store. Cancelling any earlier would end it at that check and
    // leave the one in store_batch untried.
    EXPECT_TRUE(eventually([&] {
      std::lock_guard lock(mu);
      return held.size() == 5 && world.pool->waiting() == 1;
    }));
    // Cancel first, then free the connections; the other way round the batch could be committed
    // before the token is set.
    cancel.cancel();
    {
      std::lock_guard lock(mu);
      held.clear();
    }
    attempt.join();
    EXPECT_EQ(answer, "ERR: cancelled");
    EXPECT_EQ(world.chunks(id), 0);
    EXPECT_EQ(world.state(id), "pending next=0 count=NULL lang=NULL error=NULL");
    EXPECT_TRUE(world.events->take().empty());
    EXPECT_EQ(world.number("SELECT COUNT(*) AS n FROM task_queue"), 0);
  }
  {
    // Cancelled while page 3 is recognised: the batch stops there.
    OcrWorld world;
    world.script.per_page = 3500ms;
    world.script.texts = page_texts(40);
    const std::int64_t id = world.add_document(kScans / "forty-pages.pdf");
    CancelToken cancel;
    // Copies of a token share one state, so cancelling this one reaches the copy given to run.
    world.script.cancel_on_call = cancel;
    world.script.cancel_call = 2;
    EXPECT_EQ(world.run(id, true, cancel), "ERR: cancelled");
    // The page during which the token is cancelled is still counted, but a fourth is not begun.
    // Three pages are only 10.5 seconds, so the budget did not stop the batch.
    EXPECT_EQ(world.script.sizes.size(), 3u);
    EXPECT_EQ(world.chunks(id), 0);
    EXPECT_EQ(world.state(id), "pending next=0 count=NULL lang=NULL error=NULL");
    EXPECT_TRUE(world.events->take().empty());
    EXPECT_EQ(world.number("SELECT COUNT(*) AS n FROM task_queue"), 0);
  }
}

TEST(OcrDocumentTask, RecognitionFailuresAreRecordedAndBadPayloadsAndSkipsAnswered) {
  // The blank scan below goes through the real engine, and its row is expected to say en-US.
  EnglishEngine english;
  {
    // A scan without words: its progress, then the failure.
    OcrWorld world;
    const std::int64_t id = world.add_document(kScans / "blank.pdf");
    EXPECT_EQ(world.run(id, /*scripted=*/false),
              fmt::format("OCR_FAILED: doc {}: Text recognition found no words in this PDF", id));
    // Progress is kept at 1 of 1: store_batch committed before the chunk count turned out to be 0.
    EXPECT_EQ(world.state(id), "failed next=1 count=1 lang=en-US error=Text recognition found no words in this PDF");
    // Both events say done. The first reports the page as read, and the second, with its error
    // key, tells that the document failed.
    EXPECT_THAT(world.events->take(),
                ElementsAre(R"(vault-ocr {"done":true,"file":"blank.pdf","pages":1,"pagesDone":1})",
                            R"(vault-ocr {"done":true,"error":"Text recognition found no words in this PDF",)"
                            R"("file":"blank.pdf"})"));
    EXPECT_EQ(world.number("SELECT COUNT(*) AS n FROM task_queue"), 0);
    // A failed document is no longer pending, so another run leaves it alone.
    EXPECT_EQ(world.run(id, false), fmt::format("OCR_SKIP: doc {} is not waiting for OCR", id));
  }
  {
    // A file gone from disk, and a damaged PDF.
    OcrWorld world;
    const std::int64_t gone = world.add_document(world.dir / "gone.pdf");
    // The file cannot be opened, so the run ends before any recogniser is called, and the message
    // leaves out the path.
    EXPECT_EQ(world.run(gone), fmt::format("OCR_FAILED: doc {}: Cannot read file: No such file or directory", gone));
    EXPECT_EQ(world.state(gone),
              "failed next=0 count=NULL lang=NULL error=Cannot read file: No such file or directory");
    EXPECT_THAT(world.events->take(),
                ElementsAre(R"(vault-ocr {"done":true,"error":"Cannot read file: No such file or directory",)"
                            R"("file":"gone.pdf"})"));
    // This file opens without trouble, so the error comes from the PDF renderer and not from the
    // check that the file is readable.
    std::ofstream(world.dir / "damaged.pdf") << "%PDF-1.4 not really";
    const std::int64_t damaged = world.add_document(world.dir / "damaged.pdf");
    // Only the start is compared, as the rest of the message is the renderer's own wording.
    EXPECT_THAT(world.run(damaged),
                ::testing::StartsWith(fmt::format("OCR_FAILED: doc {}: PDF parse error: ", damaged)));
    EXPECT_THAT(world.state(damaged),
                ::testing::StartsWith("failed next=0 count=NULL lang=NULL error=PDF parse error: "));
    EXPECT_EQ(world.events->take().size(), 1u);
    // A failure that cannot be recorded is the database's text, unannounced.
    const std::int64_t unrecorded = world.add_document(world.dir / "also-gone.pdf");
    // Fires on updates that set ocr_error, which mark_ocr_failed does before it sends its event; a
    // refused update therefore means no event.
    world.exec(
        "CREATE TRIGGER refuse_failure BEFORE UPDATE OF ocr_error ON documents "
        "BEGIN SELECT RAISE(ABORT, 'failure refused by the test'); END");
    EXPECT_EQ(world.run(unrecorded), "ERR: failure refused by the test");
    EXPECT_TRUE(world.events->take().empty());
    // None of the three documents got as far as having a page recognised.
    EXPECT_EQ(world.script.sizes.size(), 0u);
  }
  {
    OcrWorld world;
    struct Case {
      std::optional<std::string> payload;
      std::string answer;
    };
    const std::int64_t done = world.add_document(kScans / "three-pages.pdf", "done");
    const std::int64_t failed = world.add_document(kScans / "three-pages.pdf", "failed");
    const std::int64_t plain = world.add_document(kScans / "three-pages.pdf", std::nullopt);
    const std::int64_t removed = world.add_document(kScans / "three-pages.pdf", "pending", /*deleted=*/true);
    const std::vector<Case> cases = {
        {"abc", R"(ERR: OCR_DOCUMENT: invalid doc_id Some("abc"))"},
        {std::nullopt, "ERR: OCR_DOCUMENT: invalid doc_id None"},
        {"", R"(ERR: OCR_DOCUMENT: invalid doc_id Some(""))"},
        {" 7", R"(ERR: OCR_DOCUMENT: invalid doc_id Some(" 7"))"},
        {"1.5", R"(ERR: OCR_DOCUMENT: invalid doc_id Some("1.5"))"},
        {std::string("say \"7\"\\\n\t\x01", 11), R"(ERR: OCR_DOCUMENT: invalid doc_id Some("say \"7\"\\\n\t\u{1}"))"},
        {std::to_string(done), fmt::format("OCR_SKIP: doc {} is not waiting for OCR", done)},
        {std::to_string(failed), fmt::format("OCR_SKIP: doc {} is not waiting for OCR", failed)},
        {std::to_string(plain), fmt::format("OCR_SKIP: doc {} is not waiting for OCR", plain)},
        {std::to_string(removed), fmt::format("OCR_SKIP: doc {} was removed", removed)},
        {"+" + std::to_string(removed), fmt::format("OCR_SKIP: doc {} was removed", removed)},
        {"999", "OCR_SKIP: doc 999 was removed"},
        {"-3", "OCR_SKIP: doc -3 was removed"},
    };
    // The cases can share one world because none of them may write anything, which the checks
    // after the loop confirm.
    for (const Case& c : cases) EXPECT_EQ(world.run(c.payload), c.answer) << c.payload.value_or("(none)");
    EXPECT_EQ(world.state(done), "done next=0 count=NULL lang=NULL error=NULL");
    EXPECT_EQ(world.state(removed), "pending next=0 count=NULL lang=NULL error=NULL");
    EXPECT_EQ(world.number("SELECT COUNT(*) AS n FROM document_chunks"), 0);
    EXPECT_EQ(world.number("SELECT COUNT(*) AS n FROM task_queue"), 0);
    EXPECT_TRUE(world.events->take().empty());
    EXPECT_EQ(world.script.sizes.size(), 0u);
  }
}

}  // namespace
}  // namespace kestro::vault_ocr
