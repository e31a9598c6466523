// The vault's background work end to end in one process, on the manual
// clock: a real indexing run over a text PDF and a scanned one, then the
// scheduler with the program's own executor (PDFium and Tesseract for the
// scan, the in-process embedder on the fixture model, both model servers at
// closed loopback ports) on an encrypted test database with its vector
// table, with embed-now on while the user is at the keyboard.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "agent/scheduler.h"
#include "app_state/app_state.h"
#include "core/vault-engine/onnx_embed.h"
#include "platform/cpu_features.h"
#include "platform/idle_time.h"
#include "tests/support/event_lines.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/index_test_db.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"
#include "vault/embed_now.h"
#include "vault/index_run.h"
#include "vault/vault_search.h"
#include "vault/vault_stats.h"

namespace kestro::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kestro::testing::ScopedEnv;

const fs::path kExtraction = fs::path(KESTRO_EXTRACTION_FIXTURES);
const fs::path kModelDir = fs::path(KESTRO_VAULT_ENGINE_FIXTURES) / "model";

std::string closed_port_url() { return kestro::testing::refused_url(); }

TEST(VaultWork, IndexedTextAndScanAreRecognisedThenEmbeddedAndEmbedNowTurnsItselfOff) {
  if (!platform::cpu_has_avx2()) GTEST_SKIP() << "the processor has no AVX2: the in-process embedder refuses";
  // The recogniser speaks English; the embedding servers answer nothing.
  ScopedEnv all{"LC_ALL", std::nullopt};
  ScopedEnv messages{"LC_MESSAGES", std::nullopt};
  ScopedEnv lang{"LANG", "en_US.UTF-8"};
  ScopedEnv tessdata{"TESSDATA_PREFIX", std::nullopt};
  ScopedEnv model{"KESTRO_MODEL_DIR", kModelDir.string()};
  ScopedEnv ollama{"OLLAMA_HOST", closed_port_url()};
  ScopedEnv llama{"LLAMA_SERVER_HOST", closed_port_url()};

  kestro::testing::TempDir dir;
  std::mutex mu;
  std::vector<Duration> sleeps;
  ManualClock clock;
  Runtime runtime{RuntimeOptions{.worker_threads = 2, .blocking_threads = 6, .scheduler = &clock}};
  shell::AppHandle app{runtime};
  auto events = std::make_shared<kestro::testing::EventLines>();
  app.set_headless_sink(events);
  kestro::testing::IndexDb db;
  auto pool = std::make_shared<db::DbPool>(db.pool());
  app.state().manage(pool);
  // Input a second ago: only embed-now lets the vault work run.
  app.state().manage(std::make_shared<platform::LastInputReader>(platform::LastInputReader{[] {
    return std::optional<platform::LastInput>(platform::LastInput{.now_tick = 61000, .last_input_tick = 60000});
  }}));

  const fs::path folder = dir / "papers";
  fs::create_directories(folder);
  fs::copy_file(kExtraction / "pdf-text" / "two-pages.pdf", folder / "text.pdf");
  fs::copy_file(kExtraction / "pdf-scan" / "three-pages.pdf", folder / "scan.pdf");
  auto indexed = vault::index_folder(app, folder.string(), *pool, std::make_shared<app_state::SpellCorrectorSlot>());
  ASSERT_TRUE(indexed) << indexed.error().message;

  auto number = [&](const std::string& sql) -> std::int64_t {
    auto c = pool->acquire();
    if (!c) return -1;
    auto row = (*c)->query_one(sql);
    if (!row || !*row) return -1;
    return (*row)->integer((*row)->columns().front()).value_or(-1);
  };
  const std::int64_t text_doc = number("SELECT id FROM documents WHERE filename = 'text.pdf'");
  const std::int64_t scan_doc = number("SELECT id FROM documents WHERE filename = 'scan.pdf'");
  ASSERT_EQ(number("SELECT COUNT(*) FROM task_queue WHERE task_type = 'EMBED_DOCUMENT' AND payload = '" +
                   std::to_string(text_doc) + "'"),
            1);
  ASSERT_EQ(number("SELECT COUNT(*) FROM task_queue WHERE task_type = 'OCR_DOCUMENT' AND payload = '" +
                   std::to_string(scan_doc) + "'"),
            1);
  EXPECT_EQ(number(fmt::format("SELECT COUNT(*) FROM document_chunks WHERE doc_id = {}", scan_doc)), 0);

  vault::vault_embed_now(app, true);
  events->take();
  run_agent_scheduler(app, *pool, SchedulerOptions{.executor = {}, .start_latch = nullptr, .on_sleep = [&](Duration d) {
                                                     std::lock_guard lock(mu);
                                                     sleeps.push_back(d);
                                                   }});
  // Pass after pass until one finds nothing to do.
  std::size_t passes = 0;
  for (; passes < 50; ++passes) {
    ASSERT_TRUE(kestro::testing::eventually([&] {
      std::lock_guard lock(mu);
      return sleeps.size() > passes;
    })) << "pass "
        << passes + 1 << " did not end";
    Duration slept;
    {
      std::lock_guard lock(mu);
      slept = sleeps[passes];
    }
    if (slept == Duration(kSleepWithoutWork)) break;
    clock.advance(slept);
  }
  ASSERT_LT(passes, 50u);

  for (std::int64_t doc : {text_doc, scan_doc}) {
    SCOPED_TRACE(doc == scan_doc ? "the scan" : "the text PDF");
    EXPECT_GT(number(fmt::format("SELECT COUNT(*) FROM document_chunks WHERE doc_id = {}", doc)), 0);
    EXPECT_EQ(number(fmt::format("SELECT COUNT(*) FROM document_chunks c WHERE c.doc_id = {} AND NOT EXISTS "
                                 "(SELECT 1 FROM vec_embeddings v WHERE v.document_chunk_id = c.id)",
                                 doc)),
              0);
  }
  EXPECT_EQ(number("SELECT COUNT(*) FROM task_queue WHERE status != 'COMPLETED'"), 0);
  EXPECT_EQ(number("SELECT COUNT(*) FROM task_queue"), 3);
  EXPECT_FALSE(vault::embed_now_flag(app).load());

  // The scan was read before its embedding, which the recognition queued.
  const std::vector<std::string> lines = events->lines();
  auto at = [&](const std::string& prefix) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].rfind(prefix, 0) == 0) return static_cast<std::ptrdiff_t>(i);
    }
    return std::ptrdiff_t{-1};
  };
  const std::ptrdiff_t read = at(R"(vault-ocr {"done":true,"file":"scan.pdf","pages":3,"pagesDone":3})");
  const std::ptrdiff_t embedded = at(fmt::format(R"(task-completed {{"output":"EMBEDDED: )"));
  ASSERT_GE(read, 0) << fmt::format("{}", fmt::join(lines, "\n"));
  const std::string scan_embedded = fmt::format("from doc {} using all-minilm:v2 (384d)", scan_doc);
  std::ptrdiff_t scan_done = -1;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find(scan_embedded) != std::string::npos) scan_done = static_cast<std::ptrdiff_t>(i);
  }
  EXPECT_GT(scan_done, read) << fmt::format("{}", fmt::join(lines, "\n"));
  EXPECT_GE(embedded, 0);
  EXPECT_EQ(lines.back(), R"(vault-embed-now {"on":false})");
  EXPECT_EQ(events->count("vault-embed-now"), 1u);

  // The vault view over what the scheduler embedded: every chunk counts as
  // indexed, and a sentence of the text PDF's second page (the scan shows the
  // same text) finds its chunk with the document it came from.
  auto stats = vault::vault_get_stats(*pool);
  ASSERT_TRUE(stats) << stats.error().message;
  EXPECT_EQ(stats->total_documents, 2);
  EXPECT_GT(stats->total_chunks, 0);
  EXPECT_EQ(stats->indexed_count, stats->total_chunks);
  std::promise<Result<std::vector<vault::VaultChunkHit>>> searched;
  vault::vault_search(app, *pool, "The team will travel to the coast in August.",
                      [&](Result<std::vector<vault::VaultChunkHit>> r) { searched.set_value(std::move(r)); });
  const auto hits = searched.get_future().get();
  ASSERT_TRUE(hits) << hits.error().message;
  ASSERT_LE(hits->size(), 10u);
  const vault::VaultChunkHit* coast = nullptr;
  const vault::VaultChunkHit* scanned = nullptr;
  for (const auto& hit : *hits) {
    if (hit.filename == "text.pdf" && hit.content.find("coast") != std::string::npos) coast = &hit;
    if (hit.filename == "scan.pdf") scanned = &hit;
  }
  ASSERT_NE(coast, nullptr);
  EXPECT_EQ(coast->source_path, (folder / "text.pdf").string());
  EXPECT_EQ(coast->ocr_language, std::nullopt);
  EXPECT_EQ(coast->page, number(fmt::format("SELECT page FROM document_chunks WHERE id = {}", coast->chunk_id)));
  // The scan, recognised in full, carries its recognition language.
  ASSERT_NE(scanned, nullptr);
  EXPECT_EQ(scanned->ocr_language, "en-US");
}

}  // namespace
}  // namespace kestro::agent
