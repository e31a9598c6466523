// vault_ocr_status: whether scanned PDFs can be read on this computer (the
// recognition language, or why not) and the live documents whose text
// recognition is pending or has failed. It only reads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/record.h"
#include "base/result.h"
#include "db/pool.h"
#include "shell/dispatch.h"

namespace kestro::vault_ocr {

struct OcrDocumentStatus {
  std::string file;
  std::string status;  // "pending" or "failed"
  std::optional<std::string> reason;
  std::optional<std::int64_t> pages_done;
  std::optional<std::int64_t> pages;
};
constexpr auto json_fields(json::Tag<OcrDocumentStatus>) {
  return json::record<OcrDocumentStatus>(
      "OcrDocumentStatus", json::field("file", &OcrDocumentStatus::file),
      json::field("status", &OcrDocumentStatus::status), json::field("reason", &OcrDocumentStatus::reason),
      json::field("pages_done", &OcrDocumentStatus::pages_done), json::field("pages", &OcrDocumentStatus::pages));
}

// Exactly one of language and unavailable is set.
struct OcrStatusReport {
  std::optional<std::string> language;
  std::optional<std::string> unavailable;
  std::vector<OcrDocumentStatus> documents;
};
constexpr auto json_fields(json::Tag<OcrStatusReport>) {
  return json::record<OcrStatusReport>("OcrStatusReport", json::field("language", &OcrStatusReport::language),
                                       json::field("unavailable", &OcrStatusReport::unavailable),
                                       json::field("documents", &OcrStatusReport::documents));
}

// Blocking (the recognition probe and one query): run it on the blocking
// pool. A failed query or an unreadable row is the database's own text.
Result<OcrStatusReport> vault_ocr_status(const db::DbPool& pool);

Status register_vault_ocr_commands(shell::CommandRegistry& registry);

}  // namespace kestro::vault_ocr
