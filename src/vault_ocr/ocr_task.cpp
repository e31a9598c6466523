/*
 * Reads a waiting scanned document batch by batch and keeps its row, chunks and follow-up tasks in
 * step. run_ocr_document_task checks the payload and the row, recognises from ocr_next_page on
 * while holding no pool connection, then passes the batch to store_batch; only the last batch goes
 * on to the chunk count and finish_document. Progress between runs lives in the database, so a
 * retry resumes from the last commit. Trouble with the file or its recognition goes through
 * mark_ocr_failed and comes back as a successful summary, while database errors and cancellation
 * are returned as failures.
 */
#include "vault_ocr/ocr_task.h"

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/json/value.h"
#include "base/utf8.h"
#include "config/config_table.h"
#include "db/sqlite.h"
#include "extractor_formats/document_file.h"
#include "ocr/pdf_pages.h"
#include "task_queue/task_commands.h"
#include "vault/chunker.h"

namespace kestro::vault_ocr {
namespace {

// A soft-deleted document gives no row, just like an unknown id, so both are answered with "was
// removed".
constexpr std::string_view kDocumentSql =
    "SELECT source_path, filename, ocr_status, ocr_next_page\n"
    "FROM documents WHERE id = ?1 AND is_deleted = FALSE";
constexpr std::string_view kCountChunksSql = "SELECT COUNT(*) FROM document_chunks WHERE doc_id = ?1";
// Leaves ocr_status alone: the document stays pending between batches, which the next run needs to
// get past its status check.
constexpr std::string_view kProgressSql =
    "UPDATE documents SET ocr_language = ?2, ocr_next_page = ?3, ocr_page_count = ?4,\n"
    "updated_at = CURRENT_TIMESTAMP\n"
    "WHERE id = ?1";
constexpr std::string_view kDoneSql = "UPDATE documents SET ocr_status = 'done' WHERE id = ?1";
constexpr std::string_view kFailedSql = "UPDATE documents SET ocr_status = 'failed', ocr_error = ?2 WHERE id = ?1";

struct WaitingDocument {
  std::string source_path;
  std::string filename;
  // Zero-based: 12 means pages 1 to 12 are stored and page 13 is read next.
  std::uint32_t first_page = 0;
};

// What the recognition job answers: the batch or the recognition's failure.
struct JobAnswer {
  // Kept inside the job's own Result so that two failures stay apart: a job the runtime dropped
  // fails the task, a failed recognition is recorded on the document.
  Result<ocr::OcrBatch> batch;
};

std::string payload_text(const std::optional<std::string>& payload) {
  return payload ? "Some(" + utf8::quoted_for_message(*payload) + ")" : std::string("None");
}

// The count doubles as the next free chunk index, since indexes run from 0 without gaps: with 5
// chunks stored, the next batch starts at index 5.
Result<std::int64_t> count_chunks(db::Connection& connection, std::int64_t doc_id) {
  KESTRO_TRY(auto row, connection.query_one(kCountChunksSql, doc_id));
  if (!row) return std::int64_t{0};
  return row->integer("COUNT(*)");
}

void emit_progress(const shell::AppHandle& app, const std::string& filename, std::uint32_t pages_done,
                   std::uint32_t page_count, bool done, std::uint32_t pages_not_recognised) {
  json::Object payload{{"file", filename}, {"pagesDone", pages_done}, {"pages", page_count}, {"done", done}};
  if (done && pages_not_recognised > 0) payload["pagesNotRecognised"] = pages_not_recognised;
  app.emit(kVaultOcrEvent, json::Value(std::move(payload)));
}

// The page limit setting, within what a page number holds.
std::uint32_t ocr_page_limit(const db::DbPool& pool) {
  // Capped before the cast, which would otherwise wrap: a setting of 4294967297 would become a
  // limit of 1.
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(config::read_config_count(pool, kOcrPageLimitKey, kOcrPageLimit),
                                                            std::numeric_limits<std::uint32_t>::max()));
}

// The batch's chunks after the document's existing ones, the progress and,
// with pages left, the next run's row: one transaction, not begun or not
// committed once the run is cancelled.
Status store_batch(db::Connection& connection, const CancelToken& cancel, std::int64_t doc_id,
                   const ocr::OcrBatch& batch, std::uint32_t pages_done) {
  if (cancel.cancelled()) return fail(kCancelled);
  KESTRO_TRY(db::Transaction transaction, db::Transaction::begin(connection, db::Transaction::Mode::kImmediate));
  // Beginning an immediate transaction can wait for another writer, so the token is looked at
  // again before anything is written.
  if (cancel.cancelled()) return fail(kCancelled);
  // Counted inside the immediate transaction, so no other writer can add chunks between the count
  // and the inserts.
  KESTRO_TRY(const std::int64_t base, count_chunks(connection, doc_id));
  std::vector<std::pair<std::uint32_t, std::string>> pages;
  pages.reserve(batch.pages.size());
  for (const ocr::OcrPageText& page : batch.pages) pages.emplace_back(page.page, page.text);
  const vault::ExtractedText joined = vault::join_pages(pages);
  const std::vector<vault::PagedChunk> chunks = vault::chunk_text_with_page_starts(joined.text, joined.page_starts);
  KESTRO_TRY_STATUS(vault::insert_document_chunks(connection, chunks, doc_id, base));
  KESTRO_TRY_STATUS(connection.execute(kProgressSql, doc_id, batch.language, std::int64_t{pages_done},
                                       std::int64_t{batch.page_count}));
  // Committed together with the progress; otherwise a stop between the two could leave a pending
  // document with no run to continue it.
  if (batch.more) KESTRO_TRY_STATUS(queue_follow_up_task(connection, task_queue::kOcrDocument, doc_id));
  // Last point at which cancelling discards the batch: returning without a commit rolls the
  // transaction back.
  if (cancel.cancelled()) return fail(kCancelled);
  return transaction.commit();
}

// If the embedding row cannot be queued, 'done' is undone with it. The document then stays pending
// with ocr_next_page at its end, and a retry only has to finish it.
Status finish_document(db::Connection& connection, std::int64_t doc_id) {
  KESTRO_TRY(db::Transaction transaction, db::Transaction::begin(connection, db::Transaction::Mode::kImmediate));
  KESTRO_TRY_STATUS(connection.execute(kDoneSql, doc_id));
  KESTRO_TRY_STATUS(queue_follow_up_task(connection, task_queue::kEmbedDocument, doc_id));
  return transaction.commit();
}

}  // namespace

Status queue_follow_up_task(db::Connection& connection, std::string_view task_type, std::int64_t doc_id) {
  KESTRO_TRY_STATUS(task_queue::queue_task(connection, task_type, std::to_string(doc_id)));
  return ok();
}

Result<std::string> mark_ocr_failed(const shell::AppHandle& app, const db::DbPool& pool, std::int64_t doc_id,
                                    std::string_view filename, std::string_view reason) {
  {
    // The block gives the connection back before the event goes out.
    KESTRO_TRY(auto connection, pool.acquire());
    KESTRO_TRY_STATUS(connection->execute(kFailedSql, doc_id, reason));
  }
  app.emit(kVaultOcrEvent,
           json::Value(json::Object{{"file", std::string(filename)}, {"done", true}, {"error", std::string(reason)}}));
  return fmt::format("OCR_FAILED: doc {}: {}", doc_id, reason);
}

Result<std::string> run_ocr_document_task(const shell::AppHandle& app, const db::DbPool& pool,
                                          const std::optional<std::string>& payload, const CancelToken& cancel,
                                          const ocr::OcrTools* tools) {
  const std::optional<std::int64_t> doc_id = payload ? task_queue::parse_doc_id(*payload) : std::nullopt;
  if (!doc_id) return fail(fmt::format("OCR_DOCUMENT: invalid doc_id {}", payload_text(payload)));
  const std::int64_t id = *doc_id;

  WaitingDocument document;
  {
    KESTRO_TRY(auto connection, pool.acquire());
    KESTRO_TRY(auto row, connection->query_one(kDocumentSql, id));
    if (!row) return fmt::format("OCR_SKIP: doc {} was removed", id);
    KESTRO_TRY(auto status, row->optional_text("ocr_status"));
    // A null status differs from "pending" too, so a document that never needed recognition is
    // skipped here, as is a repeated run after 'done' or 'failed'.
    if (status != "pending") return fmt::format("OCR_SKIP: doc {} is not waiting for OCR", id);
    KESTRO_TRY(document.source_path, row->text("source_path"));
    KESTRO_TRY(document.filename, row->text("filename"));
    KESTRO_TRY(auto next_page, row->optional_integer("ocr_next_page"));
    // Null starts at the first page, and a value outside 32 bits is clamped instead of wrapping:
    // -1 gives 0.
    const std::int64_t first =
        std::clamp<std::int64_t>(next_page.value_or(0), 0, std::numeric_limits<std::uint32_t>::max());
    document.first_page = static_cast<std::uint32_t>(first);
  }

  // The file is opened to tell an unreadable one apart from a damaged PDF;
  // the renderer reads it from its path, never whole.
  if (auto file = extractor::DocumentFile::open(document.source_path, extractor::PathInErrors::kLeftOut); !file) {
    return mark_ocr_failed(app, pool, id, document.filename, file.error().message);
  }

  const ocr::OcrTools system_tools = tools != nullptr ? ocr::OcrTools() : ocr::system_ocr_tools(app.runtime().clock());
  const ocr::OcrTools& used_tools = tools != nullptr ? *tools : system_tools;
  const std::uint32_t page_limit = ocr_page_limit(pool);
  auto job = app.runtime().block_on_blocking([&]() -> Result<JobAnswer> {
    return JobAnswer{
        ocr::ocr_pdf_pages(document.source_path, document.first_page, kOcrBatchBudget, cancel, used_tools, page_limit)};
  });
  if (!job) return fail(fmt::format("OCR_DOCUMENT: {}", job.error().message));
  // A run given up on stores nothing: its retry recognises the batch again.
  if (cancel.cancelled()) return fail(kCancelled);
  // Looked at after the cancellation check, so a batch cut short by cancelling is not recorded as
  // a failed document.
  if (!job->batch) return mark_ocr_failed(app, pool, id, document.filename, job->batch.error().message);
  const ocr::OcrBatch& batch = *job->batch;
  // With pages left, the zero-based next page equals the number of pages done. On the last batch
  // the pages past the limit come off: 100000 pages with a limit of 25 leave 99975 past it, so 25
  // are done.
  const std::uint32_t pages_done = batch.more ? batch.next_page : batch.page_count - batch.pages_past_limit;

  KESTRO_TRY(auto connection, pool.acquire());
  KESTRO_TRY_STATUS(store_batch(*connection, cancel, id, batch, pages_done));
  emit_progress(app, document.filename, pages_done, batch.page_count, !batch.more, batch.pages_past_limit);
  if (batch.more) {
    return fmt::format("OCR: doc {} pages {}\u2013{} of {} ({}); continued in a new task", id,
                       std::int64_t{document.first_page} + 1, pages_done, batch.page_count, batch.language);
  }
  // Counts the whole document, not this batch: a wordless last batch still finishes a document
  // whose earlier pages had text.
  KESTRO_TRY(const std::int64_t chunk_count, count_chunks(*connection, id));
  if (chunk_count == 0) {
    // mark_ocr_failed acquires a connection of its own; keeping this one could make the run wait
    // on itself when the pool is used up.
    connection.release();
    return mark_ocr_failed(app, pool, id, document.filename, kNoWordsReason);
  }
  KESTRO_TRY_STATUS(finish_document(*connection, id));
  if (batch.pages_past_limit > 0) {
    return fmt::format("OCR: doc {} read, {} page(s), {} chunk(s), {}; pages {}\u2013{} not recognised (limit {})", id,
                       pages_done, chunk_count, batch.language, pages_done + 1, batch.page_count, page_limit);
  }
  return fmt::format("OCR: doc {} read, {} page(s), {} chunk(s), {}", id, batch.page_count, chunk_count,
                     batch.language);
}

}  // namespace kestro::vault_ocr
