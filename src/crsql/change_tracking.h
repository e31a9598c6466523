// The replicated side of the database: marking the replicated tables as
// change-tracked by cr-sqlite, and merging a change set received from a peer
// through its change view `crsql_changes`. Both block on the pool: call them
// from the blocking pool, never from a runtime task thread.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "base/json/value.h"
#include "db/pool.h"

namespace kestro::crsql {

// The tables replication tries to track, in this order. Only vault_documents
// is accepted by the extension: contacts does not exist, and documents and
// document_chunks stay local to each workstation (their integer keys collide
// between workstations); their refusal is logged at every activation.
inline constexpr std::array<std::string_view, 4> kReplicatedTables = {"contacts", "vault_documents", "documents",
                                                                      "document_chunks"};

// Marks each table of kReplicatedTables once per database: a table with a
// row in crdt_activation_log is skipped; otherwise crsql_as_crr runs and, when
// it succeeds, the row is written. A refusal is logged and leaves no row, so
// the next activation tries again. One table's failure never stops the others.
void mark_replicated_tables(const db::DbPool& pool);

// A received change set, merged in list order. `applied` counts the changes
// whose insert into crsql_changes succeeded (whatever the extension then kept
// of them); a failed change is rolled back alone, logged and not retried.
struct AppliedChanges {
  std::size_t applied = 0;
  std::size_t total = 0;
  bool all_applied() const { return applied == total; }
};

// The most changes one write transaction holds: a long set commits once per
// this many changes, so no write holds the database for long.
inline constexpr std::size_t kChangesPerTransaction = 1000;

AppliedChanges apply_changes(const db::DbPool& pool, const json::Array& changes);

}  // namespace kestro::crsql
