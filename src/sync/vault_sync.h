// The vault-document exchange between workstations: vault_sync_export lists
// every vault document as a RemoteDocument under this workstation's node id;
// vault_sync_receive merges such a list document by document under the
// conflict rules, logs every decided clash to sync_conflict_log and
// announces it with the UI event "sync-conflict". Neither opens a
// connection: the user interface carries the list.
//
// Blocking: every lookup, store and insert is its own statement on the pool,
// one document after the other, with no transaction (the commands run on the
// blocking pool). A failed lookup or store ends the receive with the
// database error's text; the documents merged before it stay merged.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/json/record.h"
#include "base/result.h"
#include "db/pool.h"
#include "governor/governor.h"
#include "peer_sync/sync_records.h"
#include "shell/dispatch.h"

namespace kestro::sync {

inline constexpr std::string_view kVaultSyncFeature = "vault_sync";
inline constexpr std::string_view kSyncConflictEvent = "sync-conflict";
inline constexpr std::string_view kEscalatedResolution = "escalated \u2014 admin review required";

// received = applied + kept_local + escalated; conflicts counts the clashes
// that went to the conflict log, whether or not its insert succeeded.
struct SyncApplyReport {
  std::uint64_t received = 0;
  std::uint64_t applied = 0;
  std::uint64_t kept_local = 0;
  std::uint64_t conflicts = 0;
  std::uint64_t escalated = 0;
  friend bool operator==(const SyncApplyReport&, const SyncApplyReport&) = default;
};

constexpr auto json_fields(json::Tag<SyncApplyReport>) {
  using R = SyncApplyReport;
  return json::record<R>("SyncApplyReport", json::field("received", &R::received), json::field("applied", &R::applied),
                         json::field("kept_local", &R::kept_local), json::field("conflicts", &R::conflicts),
                         json::field("escalated", &R::escalated));
}

// After the vault check, merges `documents` in order. A received version is
// stored with its own update time (as UTC text with milliseconds), so that a
// merged old version never passes for a newer one. A hash missing on either
// side of a clash is taken from the content first, so only identical
// content counts as the same version. Events go through `app`.
Result<SyncApplyReport> vault_sync_receive(const db::DbPool& pool, const governor::Governor& governor,
                                           const shell::AppHandle& app,
                                           const std::vector<peer_sync::RemoteDocument>& documents);

// After the vault check, every vault document, newest first, each under this
// workstation's node id.
Result<std::vector<peer_sync::RemoteDocument>> vault_sync_export(const db::DbPool& pool,
                                                                 const governor::Governor& governor);

Status register_vault_sync_commands(shell::CommandRegistry& registry);

}  // namespace kestro::sync
