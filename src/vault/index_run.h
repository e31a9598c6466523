// The indexing runs: a folder the user picked, or one of the shipped demo
// sets, walked and turned into stored documents with their chunks and the
// task rows that hand them to the agent scheduler (EMBED_DOCUMENT, or
// OCR_DOCUMENT for a scanned PDF). The window follows a run through
// "vault-indexing" events; at its end the run purges documents whose files
// have gone and rebuilds the spell corrector in the background.
//
// Each stored document is written in one transaction (its row, chunks,
// supersede and task row), its text read before the transaction begins, so a
// failure never leaves a document half stored. A database failure ends the
// run with the database's text; what was committed before it stays.
//
// Blocking: a run reads files and waits on the pool; call it on the blocking
// pool (the commands run there).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "app_state/app_state.h"
#include "base/json/record.h"
#include "base/result.h"
#include "db/pool.h"
#include "shell/app_handle.h"
#include "shell/dispatch.h"

namespace kestro::vault {

inline constexpr std::string_view kVaultIndexingEvent = "vault-indexing";
inline constexpr std::string_view kEmbedDocumentTask = "EMBED_DOCUMENT";
inline constexpr std::string_view kOcrDocumentTask = "OCR_DOCUMENT";
// Entries this deep below the folder are the last ones a run sees.
inline constexpr std::size_t kFolderWalkDepth = 10;
inline constexpr std::size_t kDemoWalkDepth = 3;
// A stored path must read back as itself: a path that is not UTF-8 is not
// stored, and is listed as failed with this reason.
inline constexpr std::string_view kPathNotUtf8Reason = "The file's path is not valid UTF-8 text";
// The setting that bounds one document's text, in characters (kIndexTextCap
// when unset or not a positive number): a longer text is cut there and the
// document counts as truncated, whatever its kind.
inline constexpr std::string_view kTextCharLimitKey = "vault_text_char_limit";
// The folder run's final event lists at most this many failed files, then
// the number of the others ("failed_unlisted").
inline constexpr std::size_t kFailedListLimit = 1000;
// A file larger than this is refused from its size, before any of it is read.
inline constexpr std::uint64_t kMaxIndexedFileBytes = std::uint64_t{512} << 20;
inline constexpr std::string_view kFileTooLargeReason = "Cannot read file: the file is larger than 512 MiB";
// The development override of the demo sets' base folder (the source tree).
inline constexpr std::string_view kSourceDirVar = "KESTRO_SOURCE_DIR";

// A run's answer.
struct IndexingCounts {
  std::uint64_t queued = 0;       // documents stored and queued (new and revived)
  std::uint64_t skipped = 0;      // files held already, unreadable or failed
  std::uint64_t unsupported = 0;  // files no reader handles
  friend bool operator==(const IndexingCounts&, const IndexingCounts&) = default;
};

constexpr auto json_fields(json::Tag<IndexingCounts>) {
  return json::record<IndexingCounts>("IndexingCounts", json::field("queued", &IndexingCounts::queued),
                                      json::field("skipped", &IndexingCounts::skipped),
                                      json::field("unsupported", &IndexingCounts::unsupported));
}

// The folder run over `path` (the text the window sent): "PATH_NOT_FOUND:
// '<path>' is not a valid directory." when it is not a directory, before
// anything is written.
Result<IndexingCounts> index_folder(const shell::AppHandle& app, std::string_view path, const db::DbPool& pool,
                                    std::shared_ptr<app_state::SpellCorrectorSlot> spell);

// The demo run over the set of one industry ("legal", "engineering" or
// "healthcare", any case) under the base folder's resources/demo_vault: no
// text recognition, no failed list.
Result<IndexingCounts> index_demo_vault(const shell::AppHandle& app, std::string_view industry, const db::DbPool& pool,
                                        std::shared_ptr<app_state::SpellCorrectorSlot> spell);

// The task row of a stored document: a new version-4 id, the type, the
// document id as decimal text, 'PENDING'; every other column its default.
Status insert_vault_task(db::Connection& connection, std::string_view task_type, std::int64_t doc_id);

// Soft-deletes every other live row with the same source path (older
// contents of the same file).
Status supersede_older_documents(db::Connection& connection, std::string_view source_path, std::int64_t doc_id);

// vault_index_folder and vault_index_demo.
Status register_vault_index_commands(shell::CommandRegistry& registry);

}  // namespace kestro::vault
