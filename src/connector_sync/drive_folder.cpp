/*
 * Syncs a Drive connector with the folder the backend names at the time of the run.
 * sync_drive_connector fetches the folder id, compares it with the connector's root_path and, if
 * they differ, drops the old documents and stores the new id before the sync itself starts. A
 * failed fetch ends the run before the connector or its documents are touched.
 */
#include "connector_sync/drive_folder.h"

#include <optional>

#include "backend/local_secret.h"
#include "base/log.h"
#include "connector_gdrive/drive_source.h"
#include "connector_gdrive/gdrive_replies.h"
#include "connectors/connector_registry.h"
#include "db/sqlite.h"
#include "net/http_client.h"
#include "vault/vault_documents.h"

namespace kestro::connector_sync {
namespace {

constexpr std::size_t kMaxFolderIdBytes = 200;

// Drops the old folder's documents and records the new folder, together or
// not at all.
Status move_to_folder(const db::DbPool& pool, std::string_view connector_id, std::string_view folder_id) {
  KESTRO_TRY(auto connection, pool.acquire());
  // An immediate transaction takes SQLite's write lock at the start, so a competing writer shows
  // up here and not between the two changes.
  KESTRO_TRY(auto transaction, db::Transaction::begin(connection.get(), db::Transaction::Mode::kImmediate));
  KESTRO_TRY_STATUS(vault::delete_connector_documents(connection.get(), connector_id));
  KESTRO_TRY_STATUS(connectors::set_connector_root_path(connection.get(), connector_id, folder_id));
  return transaction.commit();
}

}  // namespace

// Accepts 1 to 200 ASCII letters, digits, '-' and '_'. An id such as "a/b" is refused.
bool is_valid_drive_folder_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxFolderIdBytes) return false;
  for (const char c : id) {
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (!letter && !(c >= '0' && c <= '9') && c != '-' && c != '_') return false;
  }
  return true;
}

Result<std::string> fetch_drive_folder(const shell::AppHandle& app) {
  net::HttpClient client(net::HttpClientOptions{.scheduler = &app.runtime().scheduler()});
  net::HttpRequest request =
      net::get(connector_gdrive::backend_base_url() + std::string(kSyncFolderPath), kSyncFolderTimeout);
  request.headers.emplace_back(backend::kLocalHeader, *backend::local_secret(app));
  auto reply = client.fetch(std::move(request));
  // Each stage has its own prefix, which tells an unreachable backend, an error status and an
  // unreadable body apart.
  if (!reply) return fail("Sync folder request failed: " + reply.error().message);
  if (!reply->success()) return fail("Sync folder endpoint error: " + net::status_text(reply->status));
  auto answer = connector_gdrive::deserialize_folder_response(reply->body);
  if (!answer) return fail("Sync folder parse error: " + answer.error().message);
  // An answer without a folder, or with an id that fails the check, is no error: the root folder
  // is used.
  if (answer->folder && is_valid_drive_folder_id(answer->folder->id)) return std::move(answer->folder->id);
  return std::string(kDriveRootFolder);
}

Result<std::uint64_t> sync_drive_connector(const SourceRun& run) {
  connector_gdrive::DriveTokenSource tokens(run.app);
  KESTRO_TRY(const std::string folder_id, fetch_drive_folder(run.app));
  const connectors::ConnectorRecord& connector = run.connector;
  std::optional<std::string> modified_since = run.modified_since;
  // The root fallback takes part in this comparison too, so going from a chosen folder back to
  // none also counts as a move.
  if (folder_id != connector.root_path) {
    KESTRO_TRY_STATUS(move_to_folder(run.pool, connector.id, folder_id));
    log::info(connector_gdrive::kGdriveLogTarget, "[gdrive] Connector {} now syncs folder {} (was {})", connector.id,
              folder_id, connector.root_path);
    // A new folder is read whole.
    modified_since.reset();
  }
  return connector_gdrive::sync_gdrive_folder(run.app, run.pool, connector.id, folder_id, tokens, modified_since);
}

}  // namespace kestro::connector_sync
