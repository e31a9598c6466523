/*
 * Reports whether text recognition is available and which live documents still wait for it or have
 * failed. The availability probe runs first and its failure becomes part of the report, while a
 * database error fails the whole call. The command wraps this behind the vault's reading check.
 */
#include "vault_ocr/ocr_status.h"

#include "db/sqlite.h"
#include "ocr/pdf_pages.h"
#include "vault_session/vault_reading.h"

namespace kestro::vault_ocr {
namespace {

// The status is sorted as text, so DESC puts 'pending' before 'failed'. The aliases are the column
// names document_from_row reads and must change together with it.
constexpr const char* kWaitingDocumentsSql =
    "SELECT filename AS file, ocr_status AS status, ocr_error AS reason,\n"
    "ocr_next_page AS pages_done, ocr_page_count AS pages\n"
    "FROM documents\n"
    "WHERE is_deleted = FALSE AND ocr_status IN ('pending', 'failed')\n"
    "ORDER BY ocr_status DESC, filename";

// File and status must be present; the reason and both page numbers may be NULL and then stay
// empty.
Result<OcrDocumentStatus> document_from_row(const db::Row& row) {
  KESTRO_TRY(std::string file, row.text("file"));
  KESTRO_TRY(std::string status, row.text("status"));
  KESTRO_TRY(auto reason, row.optional_text("reason"));
  KESTRO_TRY(auto pages_done, row.optional_integer("pages_done"));
  KESTRO_TRY(auto pages, row.optional_integer("pages"));
  return OcrDocumentStatus{std::move(file), std::move(status), std::move(reason), pages_done, pages};
}

}  // namespace

Result<OcrStatusReport> vault_ocr_status(const db::DbPool& pool) {
  OcrStatusReport report;
  // Fills either the language or the reason it is unavailable, and the waiting documents are
  // listed in both cases.
  if (auto language = ocr::probe_ocr_availability()) {
    report.language = std::move(*language);
  } else {
    report.unavailable = std::move(language).error().message;
  }
  KESTRO_TRY(auto connection, pool.acquire());
  KESTRO_TRY(auto rows, connection->query(kWaitingDocumentsSql));
  // The rows have already been fetched, so the mapping below does not need the connection.
  connection.release();
  KESTRO_TRY(auto documents, db::map_rows_strict(rows, document_from_row));
  report.documents = std::move(documents);
  return report;
}

Status register_vault_ocr_commands(shell::CommandRegistry& registry) {
  return registry.add(
      "vault_ocr_status",
      [](const shell::CommandCall& call) -> shell::Reply {
        // The report names the documents: not while the vault is locked.
        KESTRO_TRY_STATUS(vault_session::check_vault_reading(call.app(), call.state<db::DbPool>()));
        KESTRO_TRY(OcrStatusReport report, vault_ocr_status(call.state<db::DbPool>()));
        return json::to_value(report);
      },
      shell::HandlerOptions().state<db::DbPool>("pool").run_blocking());
}

}  // namespace kestro::vault_ocr
