/*
 * Carries vault documents in and out of the local database. The receive looks up each incoming
 * document by source and external id, stores it at once when no row exists, passes over it when
 * the hashes match, and otherwise builds two SyncVersions and lets resolve_sync_conflict choose;
 * the outcome decides what is stored, counted, announced and logged. The export maps the rows back
 * to the same record type, so one workstation's output is another's input. The registered handlers
 * add only argument parsing and JSON.
 */
#include "sync/vault_sync.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "app_state/app_state.h"
#include "base/blake3.h"
#include "base/log.h"
#include "sync/conflict.h"
#include "sync/conflict_log.h"
#include "vault/vault_documents.h"

namespace kestro::sync {
namespace {

constexpr std::string_view kSyncLogTarget = "kestro_desktop::sync";

void send_sync_conflict(const shell::AppHandle& app, std::string_view data_type, std::string_view entity_id,
                        std::string_view resolution) {
  app.emit(kSyncConflictEvent, json::Value(json::Object{{"data_type", json::Value(std::string(data_type))},
                                                        {"entity_id", json::Value(std::string(entity_id))},
                                                        {"resolution", json::Value(std::string(resolution))}}));
}

// Announces the decided clash and writes its log row; a failed insert is
// only a warning.
void log_conflict(const db::DbPool& pool, const shell::AppHandle& app, const peer_sync::RemoteDocument& document,
                  const SyncVersion& local, const SyncVersion& remote, const ConflictResolution& resolution) {
  const auto entry = build_conflict_log_entry(local, remote, SyncDataType::kKnowledgeVault, resolution);
  if (!entry) return;
  // Announced before the insert is tried, so a log table that refuses the row does not cost the
  // user the event.
  send_sync_conflict(app, sync_data_type_name(entry->data_type), entry->entity_id, entry->resolution_rule);
  if (Status inserted = insert_conflict_log_entry(pool, *entry); !inserted) {
    log::warn(kSyncLogTarget, "[vault_sync] Failed to write conflict log for {}: {}", document.entity_id,
              inserted.error().message);
  }
}

// A stored size as the exchange carries it (a negative one, which no writer
// stores, as 0).
std::optional<std::uint64_t> unsigned_size(std::optional<std::int64_t> size) {
  if (!size) return std::nullopt;
  // Clamped before the cast: -1 would otherwise turn into 18446744073709551615 and win a size
  // comparison.
  return static_cast<std::uint64_t>(std::max<std::int64_t>(*size, 0));
}

// The text stops at the end of the year 9999 while the log keeps the number: a document dated
// UINT64_MAX is stored as 9999-12-31 23:59:59.999 and logged as 9223372036854775807.
Status store_received(const db::DbPool& pool, const peer_sync::RemoteDocument& document) {
  return vault::upsert_vault_document_at(pool, document, stored_time_text(document.updated_at_ms));
}

}  // namespace

Result<SyncApplyReport> vault_sync_receive(const db::DbPool& pool, const governor::Governor& governor,
                                           const shell::AppHandle& app,
                                           const std::vector<peer_sync::RemoteDocument>& documents) {
  // Refuses before the first lookup or store, so a locked vault leaves the documents as they were.
  KESTRO_TRY_STATUS(governor::check_vault_access(governor, kVaultSyncFeature));
  KESTRO_TRY(const std::string node_id, vault::get_or_create_node_id(pool));
  SyncApplyReport report{.received = documents.size()};
  for (const peer_sync::RemoteDocument& document : documents) {
    // Looked up inside the loop, after the earlier documents were handled, so a second version of
    // one document in the same list is measured against what the first one left.
    KESTRO_TRY(auto stored, vault::find_vault_document_version(pool, document.source, document.external_id));
    // Without a local row there is nothing to clash with: the document is stored without asking
    // the rules, even when its entity id would escalate.
    if (!stored) {
      KESTRO_TRY_STATUS(store_received(pool, document));
      ++report.applied;
      continue;
    }
    // A side without a hash is hashed from its content, so that only
    // identical content is taken for the same version.
    const std::string local_hash =
        stored->version.hash_blake3 ? *stored->version.hash_blake3 : blake3_hex(stored->unhashed_content.value_or(""));
    const std::string remote_hash = document.hash_blake3 ? *document.hash_blake3 : blake3_hex(document.content);
    // Equal hashes end the matter before times or entity ids count, so an identical
    // administrator-only document is kept silently and not escalated.
    if (local_hash == remote_hash) {
      ++report.kept_local;
      continue;
    }
    // The local side carries no snapshot, so the log row of a remote win has NULL as its payload.
    // An unreadable stored time reads as 0, and the time rule then prefers any received time above
    // 100.
    const SyncVersion local{.size_bytes = unsigned_size(stored->version.size_bytes),
                            .node_id = node_id,
                            .entity_id = document.entity_id,
                            .hash_blake3 = local_hash,
                            .payload = std::nullopt,
                            .updated_at_ms = stored_time_ms(stored->version.updated_at)};
    const SyncVersion remote{.size_bytes = document.size_bytes,
                             .node_id = document.node_id,
                             .entity_id = document.entity_id,
                             .hash_blake3 = remote_hash,
                             .payload = conflict_snapshot(document.title, document.content),
                             .updated_at_ms = document.updated_at_ms};
    const ConflictResolution resolution = resolve_sync_conflict(local, remote, SyncDataType::kKnowledgeVault);
    switch (resolution.outcome) {
      case ConflictOutcome::kEscalate:
        // Nothing is stored and no log row is written; the event is the only trace besides the
        // count.
        ++report.escalated;
        send_sync_conflict(app, sync_data_type_name(SyncDataType::kKnowledgeVault), document.entity_id,
                           kEscalatedResolution);
        break;
      case ConflictOutcome::kKeepRemote:
        // Stored before it is logged: if the store fails, the function returns here, and neither
        // an event nor a log row tells of a merge that did not happen.
        KESTRO_TRY_STATUS(store_received(pool, document));
        ++report.applied;
        ++report.conflicts;
        log_conflict(pool, app, document, local, remote, resolution);
        break;
      case ConflictOutcome::kNoConflict:
        KESTRO_TRY_STATUS(store_received(pool, document));
        ++report.applied;
        break;
      case ConflictOutcome::kKeepLocal:
        ++report.kept_local;
        if (resolution.rule && resolution.rule->find("identical") != std::string::npos) break;
        ++report.conflicts;
        log_conflict(pool, app, document, local, remote, resolution);
        break;
    }
  }
  return report;
}

Result<std::vector<peer_sync::RemoteDocument>> vault_sync_export(const db::DbPool& pool,
                                                                 const governor::Governor& governor) {
  KESTRO_TRY_STATUS(governor::check_vault_access(governor, kVaultSyncFeature));
  KESTRO_TRY(const std::string node_id, vault::get_or_create_node_id(pool));
  KESTRO_TRY(auto rows, vault::list_vault_documents(pool));
  std::vector<peer_sync::RemoteDocument> documents;
  documents.reserve(rows.size());
  for (vault::VaultDocumentRow& row : rows) {
    // Braced initializers run in order, so entity_id is built from source and external_id before
    // those strings are moved out. A hash missing in the row stays missing; the receiving side
    // computes it from the content.
    documents.push_back({.node_id = node_id,
                         .entity_id = row.source + ":" + row.external_id,
                         .updated_at_ms = stored_time_ms(row.updated_at),
                         .size_bytes = unsigned_size(row.size_bytes),
                         .hash_blake3 = std::move(row.hash_blake3),
                         .source = std::move(row.source),
                         .external_id = std::move(row.external_id),
                         .title = std::move(row.title),
                         .content = std::move(row.content)});
  }
  return documents;
}

Status register_vault_sync_commands(shell::CommandRegistry& registry) {
  // Called once per command, so each gets options of its own and the argument check below attaches
  // to the receive alone.
  const auto options = [] {
    return shell::HandlerOptions().state<db::DbPool>("db").state<app_state::AppState>("state").run_blocking();
  };
  KESTRO_TRY_STATUS(registry.add(
      "vault_sync_export",
      [](const shell::CommandCall& call) -> shell::Reply {
        KESTRO_TRY(auto documents,
                   vault_sync_export(call.state<db::DbPool>(), call.state<app_state::AppState>().governor));
        return json::to_value(documents);
      },
      options()));
  return registry.add(
      "vault_sync_receive",
      [](const shell::CommandCall& call) -> shell::Reply {
        // Parses the argument a second time; the check below parses it only to refuse a malformed
        // list before this handler runs.
        KESTRO_TRY(auto documents, peer_sync::read_remote_document_list(*call.arg("remoteDocs")));
        KESTRO_TRY(auto report, vault_sync_receive(call.state<db::DbPool>(), call.state<app_state::AppState>().governor,
                                                   call.app(), documents));
        return json::to_value(report);
      },
      options().check("remoteDocs", [](const json::Value& value) -> Status {
        KESTRO_TRY_STATUS(peer_sync::read_remote_document_list(value));
        return ok();
      }));
}

}  // namespace kestro::sync
