/*
 * Walks a directory and turns the files it can read into document rows, chunks and task rows. For
 * one path the work runs in a fixed order: size, kind, path encoding, content hash, lookup by
 * hash, text extraction, store. A document is identified by its hash, so a known content is
 * skipped when its row is live and revived when the row is soft-deleted. IndexingRun holds the
 * counters and lists that the progress events, the final event and the returned counts share. Both
 * entry points check the folder and the database before they write, then end in finish_run().
 */
#include "vault/index_run.h"

#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <utility>
#include <variant>

#include "base/log.h"
#include "base/utf8.h"
#include "config/config_table.h"
#include "core/vault-engine/index/index_store.h"
#include "extractor_formats/extract_worker.h"
#include "task_queue/task_commands.h"
#include "text/unicode.h"
#include "vault/chunker.h"
#include "vault/file_intake.h"
#include "vault/folder_walk.h"
#include "vault/index_stage_times.h"
#include "vault/purge.h"
#include "vault/spell_rebuild.h"
#include "vault/vault_documents.h"

namespace kestro::vault {
namespace {

constexpr std::string_view kLogTarget = "kestro_desktop::vault";
constexpr std::string_view kDemoFolder = "resources/demo_vault";

// False for a path that cannot be examined as well as for one that is something else. stat()
// follows a link, so a link to a directory passes.
bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The file's size, when the path (a link followed) is a regular file.
std::optional<std::uint64_t> regular_file_size(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

// The part after the last slash: "/docs/plan.txt" gives "plan.txt", and a path without a slash
// comes back whole. The result is a view into the argument, which must outlive it.
std::string_view file_name_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// OR IGNORE lets a folder be indexed again without an error and without a second row.
constexpr std::string_view kRegisterFolderSql = "INSERT OR IGNORE INTO indexed_folders (path) VALUES (?1)";

Status register_folder(const db::DbPool& pool, std::string_view folder) {
  KESTRO_TRY(auto connection, pool.acquire());
  KESTRO_TRY_STATUS(connection.get().execute(kRegisterFolderSql, folder));
  return ok();
}

// What the lookup by hash tells about a stored content: which row has it, and whether that row is
// live or soft-deleted.
struct HeldDocument {
  std::int64_t id = 0;
  bool is_deleted = false;
};

// The path plays no part in the lookup. A copy of a stored file therefore matches the first file's
// row, wherever the copy lies.
constexpr std::string_view kFindByHashSql = "SELECT id, is_deleted FROM documents WHERE hash_blake3 = ?1 LIMIT 1";

// Keeps three results apart: a database failure is an error, an unknown content is an empty
// optional, and a known one is the row, deleted or not.
Result<std::optional<HeldDocument>> find_by_hash(const db::DbPool& pool, const std::string& hash) {
  KESTRO_TRY(auto connection, pool.acquire());
  KESTRO_TRY(auto row, connection.get().query_one(kFindByHashSql, hash));
  if (!row) return std::optional<HeldDocument>();
  HeldDocument held;
  KESTRO_TRY(held.id, row->integer("id"));
  KESTRO_TRY(held.is_deleted, row->boolean("is_deleted"));
  return std::optional<HeldDocument>(held);
}

constexpr std::string_view kDeleteChunksSql = "DELETE FROM document_chunks WHERE doc_id = ?1";

// Puts a soft-deleted row back under its old id. Path and name are replaced because the same
// content may have come back elsewhere, and the recognition columns start over so that nothing
// from the row's earlier life remains.
constexpr std::string_view kReviveDocumentSql =
    "UPDATE documents\n"
    "                     SET is_deleted = FALSE, source_path = ?2, filename = ?3,\n"
    "                         size_bytes = ?4, updated_at = CURRENT_TIMESTAMP,\n"
    "                         indexed_by_node_id = ?5,\n"
    "                         ocr_status = ?6, ocr_language = NULL, ocr_error = NULL,\n"
    "                         ocr_next_page = ?7, ocr_page_count = NULL\n"
    "                     WHERE id = ?1";

// The demo sets are never recognised: a revived demo document keeps its
// recognition columns as they are.
constexpr std::string_view kReviveDemoDocumentSql =
    "UPDATE documents\n"
    "                     SET is_deleted = FALSE, source_path = ?2, filename = ?3,\n"
    "                         size_bytes = ?4, updated_at = CURRENT_TIMESTAMP,\n"
    "                         indexed_by_node_id = ?5\n"
    "                     WHERE id = ?1";

// RETURNING hands back the new id from the insert itself; the chunks, the supersede and the task
// row need it.
constexpr std::string_view kInsertDocumentSql =
    "INSERT INTO documents (source_path, filename, size_bytes, hash_blake3, indexed_by_node_id,\n"
    "                                            ocr_status, ocr_next_page)\n"
    "                     VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)\n"
    "                     RETURNING id";

// A known document whose chunks lack vectors (its embedding was given up, or
// stopped by a failure) is queued for embedding again, unless a task for it
// is still open.
Status queue_unembedded_chunks(const db::DbPool& pool, std::int64_t doc_id) {
  KESTRO_TRY(auto connection, pool.acquire());
  KESTRO_TRY(const std::int64_t missing, vault_index::count_chunks_without_vectors(connection.get(), doc_id));
  if (missing == 0) return ok();
  // The same decimal text that insert_vault_task() writes, so the search for an open task also
  // finds one queued when the document was stored.
  const std::string payload = std::to_string(doc_id);
  KESTRO_TRY(const bool open, task_queue::has_open_task(connection.get(), kEmbedDocumentTask, payload));
  if (open) return ok();
  KESTRO_TRY_STATUS(task_queue::queue_task(connection.get(), kEmbedDocumentTask, payload));
  log::info(kLogTarget, "[vault_index_folder] doc {}: {} chunk(s) without vectors, queued for embedding again", doc_id,
            missing);
  return ok();
}

// One file on its way into the vault, its text already read.
struct Intake {
  std::string path;
  std::uint64_t size = 0;
  std::string hash;
  std::optional<HeldDocument> held;     // a soft-deleted row to revive
  const ExtractedText* text = nullptr;  // none: a scanned PDF for recognition
};

// One pass over one folder. Set the node id and the character limit before walk(), since both are
// used while files are stored, and read counts() and final_event() after it.
class IndexingRun {
 public:
  // The handle and the pool are kept by reference and must outlive the run.
  IndexingRun(const shell::AppHandle& app, const db::DbPool& pool, IndexRun kind)
      : app_(app), pool_(pool), kind_(kind) {}

  void set_node_id(std::string node_id) { node_id_ = std::move(node_id); }
  void set_char_limit(std::uint64_t limit) { char_limit_ = limit; }

  // Walks the folder; a database failure ends the walk with its text.
  Status walk(const std::string& folder, std::size_t depth) {
    IndexStage stage(kStageWalk);
    Status outcome = ok();
    // walk_folder() learns just whether to go on, so the failure itself leaves through the
    // captured outcome. A file that cannot be read still gives ok() and the walk continues.
    walk_folder(folder, depth, [&](const WalkEntry& entry) {
      outcome = visit(entry.path);
      return static_cast<bool>(outcome);
    });
    return outcome;
  }

  IndexingCounts counts() const { return {queued_, skipped_, unsupported_.count}; }

  // Both kinds of run send the first six keys, and the folder run adds six more. The null file and
  // the true done flag tell this event from a progress event.
  json::Value final_event(std::string_view folder) const {
    json::Object payload{{"queued", queued_},
                         {"skipped", skipped_},
                         {"unsupported", unsupported_.count},
                         {"unsupported_files", json::to_value(unsupported_.entries)},
                         {"file", nullptr},
                         {"done", true}};
    if (kind_ == IndexRun::kFolder) {
      payload["truncated"] = truncated_;
      // Despite its key, this is the limit applied to the text of other kinds too.
      payload["pdf_char_limit"] = char_limit_;
      payload["failed"] = failed_;
      payload["failed_unlisted"] = failed_unlisted_;
      payload["ocr_queued"] = ocr_queued_;
      payload["folder"] = std::string(folder);
    }
    return payload;
  }

 private:
  // Takes one path through the steps and returns an error just for a database failure that must
  // end the run. The cheap tests come first, so a file refused early costs neither a hash nor an
  // extraction.
  Status visit(const std::string& path) {
    const auto size = regular_file_size(path);
    // A directory, a device or a path that has vanished since it was listed ends here and appears
    // in no counter.
    if (!size) return ok();
    // Refused from its size: neither the kind test nor the hash reads it.
    if (*size > kMaxIndexedFileBytes) {
      fail_file(utf8::to_valid(path), std::string(kFileTooLargeReason));
      return ok();
    }
    std::optional<std::string> kind;
    {
      IndexStage stage(kStageClassify);
      // Files without a reader are collected in unsupported_ by this call, which is why an empty
      // kind needs no counting here.
      kind = classify_vault_file(path, unsupported_);
    }
    if (!kind) return ok();
    // Tested after the kind, so a file the vault would not index anyway is not reported as failed
    // for its name. The event gets a repaired copy of the path because JSON text must be valid
    // Unicode.
    if (!utf8::is_valid(path)) {
      fail_file(utf8::to_valid(path), std::string(kPathNotUtf8Reason));
      return ok();
    }
    std::optional<std::string> hash;
    {
      IndexStage stage(kStageHash);
      hash = hash_file_blake3(path);
    }
    if (!hash) {
      ++skipped_;
      return ok();
    }
    // The lambda confines the stage to the lookup; the error check below runs after the stage
    // object has gone.
    auto found = [&] {
      IndexStage stage(kStageLookup);
      return find_by_hash(pool_, *hash);
    }();
    KESTRO_TRY(auto held, std::move(found));
    if (held && !held->is_deleted) {
      // A failure here is logged and the walk goes on. The document is already stored, so its
      // missing vectors can be looked at again by a later run.
      if (Status queued = queue_unembedded_chunks(pool_, held->id); !queued) {
        log::warn(kLogTarget, "[vault_index_folder] doc {}: missing vectors not checked: {}", held->id,
                  queued.error().message);
      }
      ++skipped_;
      return ok();
    }
    // The text is read before store() takes a connection, so a slow file does not hold up a
    // transaction.
    ExtractOutcome outcome = [&] {
      IndexStage stage(kStageExtract, *kind);
      return extract(path, *kind);
    }();
    if (auto* failed = std::get_if<ExtractFailed>(&outcome)) {
      fail_file(path, std::move(failed->reason));
      return ok();
    }
    // Points into outcome, and the Intake below carries the same pointer, so outcome has to stay
    // alive until store() returns. Null means the remaining alternative: a scan that goes to
    // recognition.
    const auto* text = std::get_if<ExtractedText>(&outcome);
    if (text && text->truncated && kind_ == IndexRun::kFolder) ++truncated_;
    Intake intake{path, *size, std::move(*hash), held, text};
    {
      IndexStage stage(kStageStore);
      KESTRO_TRY_STATUS(store(intake));
    }
    // Counted after store() has succeeded and before the event is built, so the event for the
    // first stored file already says queued 1.
    ++queued_;
    if (!text) ++ocr_queued_;
    IndexStage stage(kStageRunEnds);
    app_.emit(kVaultIndexingEvent, progress_event(path));
    return ok();
  }

  // The two kinds of run differ in their reader. The folder run may get a request for recognition
  // back; the demo branch yields text or a failure, so a scan in a demo set is skipped.
  ExtractOutcome extract(const std::string& path, std::string_view kind) {
    ExtractOutcome outcome = [&]() -> ExtractOutcome {
      if (kind_ == IndexRun::kFolder) return extract_for_index(path, kind, char_limit_, ocr_memo_, reader_);
      auto text = read_document_text(path, kind, char_limit_, reader_);
      if (!text) return ExtractFailed{std::move(text).error().message};
      return std::move(*text);
    }();
    // A PDF's reader stops at the page that passes the limit; every other
    // reader is cut here.
    if (auto* text = std::get_if<ExtractedText>(&outcome); text && kind != "pdf") {
      limit_text_characters(*text, char_limit_);
    }
    return outcome;
  }

  // A file that could not be read counts as skipped; the folder run lists it.
  void fail_file(std::string file, std::string reason) {
    ++skipped_;
    if (kind_ != IndexRun::kFolder) return;
    // With the limit at 1,000, a run with 2,500 failures lists the first 1,000 and counts the
    // other 1,500.
    if (failed_.size() < kFailedListLimit) {
      failed_.push_back(json::Object{{"file", std::move(file)}, {"reason", std::move(reason)}});
    } else {
      ++failed_unlisted_;
    }
  }

  // The document's row, chunks, supersede and task row, committed together
  // (each statement on its own only under the benchmark's switch).
  Status store(const Intake& intake) {
    // A read of this run (or another) may have met damage since it began.
    KESTRO_TRY_STATUS(pool_.damage().writable());
    KESTRO_TRY(auto connection, pool_.acquire());
    db::Connection& c = connection.get();
    // An early return below leaves the transaction without its commit, so the statements already
    // run for this document do not stay.
    std::optional<db::Transaction> transaction;
    if (!index_commit_each_statement()) {
      // Immediate mode asks for SQLite's write lock at the start, so a competing writer is met
      // before the first change and not halfway through the document.
      KESTRO_TRY(auto begun, db::Transaction::begin(c, db::Transaction::Mode::kImmediate));
      transaction.emplace(std::move(begun));
    }
    const std::string_view file_name = file_name_of(intake.path);
    const bool needs_ocr = intake.text == nullptr;
    std::optional<std::string> ocr_status;
    std::optional<std::int64_t> ocr_next_page;
    // Both values stay empty for a document with text and are stored as NULL. A scan starts at
    // page 0 with status "pending".
    if (needs_ocr) {
      ocr_status = "pending";
      ocr_next_page = 0;
    }
    std::int64_t doc_id = 0;
    if (intake.held) {
      doc_id = intake.held->id;
      // The old chunks go first; otherwise the revived row would own them beside the newly stored
      // ones.
      KESTRO_TRY_STATUS(c.execute(kDeleteChunksSql, doc_id));
      if (kind_ == IndexRun::kFolder) {
        KESTRO_TRY_STATUS(c.execute(kReviveDocumentSql, doc_id, intake.path, file_name, intake.size, node_id_,
                                    ocr_status, ocr_next_page));
      } else {
        KESTRO_TRY_STATUS(c.execute(kReviveDemoDocumentSql, doc_id, intake.path, file_name, intake.size, node_id_));
      }
    } else {
      KESTRO_TRY(auto row, c.query_one(kInsertDocumentSql, intake.path, file_name, intake.size, intake.hash, node_id_,
                                       ocr_status, ocr_next_page));
      if (!row) return fail(std::string("the document insert returned no id"));
      KESTRO_TRY(doc_id, row->integer("id"));
    }
    // A scan has no text yet, so its row is stored without chunks.
    if (intake.text) KESTRO_TRY_STATUS(store_document_chunks(c, *intake.text, doc_id));
    // Needs the final id, because that is the one row of this path the update must spare.
    KESTRO_TRY_STATUS(supersede_older_documents(c, intake.path, doc_id));
    // Written in the same transaction as the document, so a worker that sees the task also finds
    // the row and chunks it refers to.
    KESTRO_TRY_STATUS(insert_vault_task(c, needs_ocr ? kOcrDocumentTask : kEmbedDocumentTask, doc_id));
    return transaction ? transaction->commit() : ok();
  }

  json::Value progress_event(const std::string& path) const {
    json::Object payload{{"queued", queued_},
                         {"skipped", skipped_},
                         {"unsupported", unsupported_.count},
                         {"file", path},
                         {"done", false}};
    if (kind_ == IndexRun::kFolder) payload["truncated"] = truncated_;
    return payload;
  }

  const shell::AppHandle& app_;
  const db::DbPool& pool_;
  IndexRun kind_;
  std::string node_id_;
  std::uint64_t queued_ = 0;
  std::uint64_t skipped_ = 0;
  std::uint64_t truncated_ = 0;
  // A part of queued_, not an addition to it: a scan raises both.
  std::uint64_t ocr_queued_ = 0;
  json::Array failed_;
  std::uint64_t failed_unlisted_ = 0;
  // Used as it stands unless set_char_limit() replaces it before the walk.
  std::uint64_t char_limit_ = kIndexTextCap;
  UnsupportedFiles unsupported_;
  OcrProbeMemo ocr_memo_;
  // One worker reads the run's files one after another; a file past the
  // budget ends it, and the next file starts a new one.
  extractor::ExtractWorker reader_;
};

// A node id that cannot be read or stored leaves the documents without one.
std::string node_id_or_empty(const db::DbPool& pool) {
  auto id = get_or_create_node_id(pool);
  return id ? std::move(*id) : std::string();
}

// The end shared by both runs: the final event, the purge and the rebuild.
IndexingCounts finish_run(const shell::AppHandle& app, const db::DbPool& pool,
                          std::shared_ptr<app_state::SpellCorrectorSlot> spell, const IndexingRun& run,
                          std::string_view folder, IndexRun kind) {
  // Sent before the purge, so its numbers describe the walk alone and purged documents appear in
  // the log instead.
  app.emit(kVaultIndexingEvent, run.final_event(folder));
  const std::uint64_t purged = purge_stale_documents(pool);
  if (purged > 0) {
    if (kind == IndexRun::kFolder) {
      log::info(kLogTarget, "[vault_index_folder] purged {} stale documents", purged);
    } else {
      log::info(kLogTarget, "[vault_index_demo] purged {} stale documents after demo index", purged);
    }
  }
  start_spell_rebuild(app, pool, std::move(spell), kind);
  return run.counts();
}

// The folder the demo sets lie under: the development override when it is
// set and UTF-8, else the program's resource folder.
Result<std::string> demo_base_dir(const shell::AppHandle& app) {
  // getenv() needs a terminated string, which a string_view does not promise.
  const std::string var(kSourceDirVar);
  if (const char* value = std::getenv(var.c_str()); value != nullptr && utf8::is_valid(value)) {
    return std::string(value);
  }
  auto dir = app.resource_dir();
  if (!dir) return fail("RESOURCE_DIR_ERROR: " + dir.error().message);
  return dir->native();
}

// Adds a slash just where one is missing: "/data" and "/data/" joined with "legal" both give
// "/data/legal".
std::string join_path(std::string base, std::string_view name) {
  if (base.empty() || base.back() != '/') base.push_back('/');
  base.append(name);
  return base;
}

}  // namespace

// Works on the caller's connection, so the row belongs to whatever transaction is open there.
// Document 42 gets the payload "42".
Status insert_vault_task(db::Connection& connection, std::string_view task_type, std::int64_t doc_id) {
  KESTRO_TRY_STATUS(task_queue::queue_task(connection, task_type, std::to_string(doc_id)));
  return ok();
}

// The test for live rows keeps updated_at unchanged on rows that were soft-deleted earlier.
constexpr std::string_view kSupersedeSql =
    "UPDATE documents SET is_deleted = TRUE, updated_at = CURRENT_TIMESTAMP\n"
    "         WHERE source_path = ?1 AND id != ?2 AND is_deleted = FALSE";

Status supersede_older_documents(db::Connection& connection, std::string_view source_path, std::int64_t doc_id) {
  KESTRO_TRY_STATUS(connection.execute(kSupersedeSql, source_path, doc_id));
  return ok();
}

Result<IndexingCounts> index_folder(const shell::AppHandle& app, std::string_view path, const db::DbPool& pool,
                                    std::shared_ptr<app_state::SpellCorrectorSlot> spell) {
  IndexStage stage(kStageRunEnds);
  const std::string folder(path);
  // Checked before the first write, so a wrong path leaves no registered folder and sends no
  // event.
  if (!is_directory(folder)) return fail("PATH_NOT_FOUND: '" + folder + "' is not a valid directory.");
  KESTRO_TRY_STATUS(pool.damage().writable());
  IndexingRun run(app, pool, IndexRun::kFolder);
  run.set_node_id(node_id_or_empty(pool));
  run.set_char_limit(config::read_config_count(pool, kTextCharLimitKey, kIndexTextCap));
  // Registered ahead of the walk, so the folder stays on record even when a database failure ends
  // the run early.
  KESTRO_TRY_STATUS(register_folder(pool, folder));
  KESTRO_TRY_STATUS(run.walk(folder, kFolderWalkDepth));
  return finish_run(app, pool, std::move(spell), run, folder, IndexRun::kFolder);
}

Result<IndexingCounts> index_demo_vault(const shell::AppHandle& app, std::string_view industry, const db::DbPool& pool,
                                        std::shared_ptr<app_state::SpellCorrectorSlot> spell) {
  // Lower case both for the comparison and for the folder name, so "Legal" finds the set in
  // "legal".
  const std::string name = text::to_lower(industry);
  // The name becomes part of a path below, so nothing but these three words gets that far.
  if (name != "legal" && name != "engineering" && name != "healthcare") {
    return fail("INVALID_INDUSTRY: '" + name + "' \xe2\x80\x94 must be legal, engineering, or healthcare");
  }
  KESTRO_TRY(std::string base, demo_base_dir(app));
  const std::string folder = join_path(join_path(std::move(base), kDemoFolder), name);
  if (!is_directory(folder)) {
    return fail("DEMO_VAULT_NOT_FOUND: path " + utf8::to_valid(folder) + " does not exist in resources");
  }
  // The repaired text goes to the table and the final event, while the walk uses the path's own
  // bytes, which the file system needs.
  const std::string folder_text = utf8::to_valid(folder);
  KESTRO_TRY_STATUS(pool.damage().writable());
  KESTRO_TRY_STATUS(register_folder(pool, folder_text));
  IndexingRun run(app, pool, IndexRun::kDemo);
  run.set_node_id(node_id_or_empty(pool));
  run.set_char_limit(config::read_config_count(pool, kTextCharLimitKey, kIndexTextCap));
  KESTRO_TRY_STATUS(run.walk(folder, kDemoWalkDepth));
  return finish_run(app, pool, std::move(spell), run, folder_text, IndexRun::kDemo);
}

Status register_vault_index_commands(shell::CommandRegistry& registry) {
  // Builds a fresh set of options for each of the two commands. They declare the same shared state
  // and both run on the blocking pool, since a run waits for files and the database.
  const auto options = [] {
    return shell::HandlerOptions()
        .state<db::DbPool>("pool")
        .state<app_state::SpellCorrectorSlot>("spell")
        .run_blocking();
  };
  KESTRO_TRY_STATUS(registry.add(
      "vault_index_folder",
      [](const shell::CommandCall& call) -> shell::Reply {
        // A failed run leaves the handler here with its error text as the reply.
        KESTRO_TRY(auto counts, index_folder(call.app(), call.text("path"), call.state<db::DbPool>(),
                                             call.shared_state<app_state::SpellCorrectorSlot>()));
        return json::to_value(counts);
      },
      options()));
  return registry.add(
      "vault_index_demo",
      [](const shell::CommandCall& call) -> shell::Reply {
        KESTRO_TRY(auto counts, index_demo_vault(call.app(), call.text("industry"), call.state<db::DbPool>(),
                                                 call.shared_state<app_state::SpellCorrectorSlot>()));
        return json::to_value(counts);
      },
      options());
}

}  // namespace kestro::vault
