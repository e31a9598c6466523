// The OCR_DOCUMENT task: one run recognises one batch of a scanned PDF's
// pages (at most 40 seconds of work, at least one page), stores their text as
// chunks numbered after the document's existing ones, records the progress on
// the document row and tells the window ("vault-ocr"). With pages left it
// queues the next OCR_DOCUMENT run; after the last batch it marks the
// document done and queues its EMBED_DOCUMENT row. A recognition failure is
// recorded on the document row and not retried.
//
// The statements after a batch (the chunk count, the inserts, the progress
// update and the follow-up row) commit as one transaction, and so do 'done'
// and the EMBED_DOCUMENT row: a run that fails or is given up on stores
// nothing of its batch, so its retry never stores a page twice and never
// leaves a finished document unembedded. Events follow the commits.
//
// Blocking: call it on the blocking pool (the executor runs there); the
// recognition itself runs as one further job on the blocking pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/cancel.h"
#include "base/result.h"
#include "db/pool.h"
#include "shell/app_handle.h"

namespace kestro::db {
class Connection;
}

namespace kestro::ocr {
struct OcrTools;
}

namespace kestro::vault_ocr {

inline constexpr std::string_view kVaultOcrEvent = "vault-ocr";
// The recognition time of one run.
inline constexpr std::chrono::seconds kOcrBatchBudget{40};
inline constexpr std::string_view kNoWordsReason = "Text recognition found no words in this PDF";
// The setting that bounds the pages recognised of one document (kOcrPageLimit
// when unset or not a positive number); the pages past it are not read, and
// the last event and the summary say how many.
inline constexpr std::string_view kOcrPageLimitKey = "ocr_page_limit";
inline constexpr std::uint32_t kOcrPageLimit = 2000;

// One run for the task row's payload (the document id as decimal text).
// Succeeds with the summary for everything that concerns the document
// (skips, recognition failures, progress, a finished document); fails on a
// bad payload, a database error (its own text), a recognition job the
// runtime dropped ("OCR_DOCUMENT: runtime stopped") or a cancelled run
// ("cancelled": the batch stops at its next page and nothing of it is
// stored). `tools` null: PDFium and Tesseract on the runtime's clock.
Result<std::string> run_ocr_document_task(const shell::AppHandle& app, const db::DbPool& pool,
                                          const std::optional<std::string>& payload,
                                          const CancelToken& cancel = CancelToken(),
                                          const ocr::OcrTools* tools = nullptr);

// Records the document's recognition as failed with `reason` and sends the
// failure form of "vault-ocr": "OCR_FAILED: doc {id}: {reason}". A failed
// update is the database's text, and no event is sent.
Result<std::string> mark_ocr_failed(const shell::AppHandle& app, const db::DbPool& pool, std::int64_t doc_id,
                                    std::string_view filename, std::string_view reason);

// Queues the document's next task ("OCR_DOCUMENT" or "EMBED_DOCUMENT") on
// `connection`, inside the caller's transaction.
Status queue_follow_up_task(db::Connection& connection, std::string_view task_type, std::int64_t doc_id);

}  // namespace kestro::vault_ocr
