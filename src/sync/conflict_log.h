// The sync_conflict_log table: one row per decided clash of the
// vault-document exchange, never updated or deleted here.
//
// Blocking: runs one statement on a pooled connection. Failures are the
// database error's own text.
#pragma once

#include "base/result.h"
#include "db/pool.h"
#include "sync/conflict.h"

namespace kestro::sync {

// Inserts the entry; a time beyond the largest stored integer is stored as
// that integer.
Status insert_conflict_log_entry(const db::DbPool& pool, const ConflictLogEntry& entry);

}  // namespace kestro::sync
