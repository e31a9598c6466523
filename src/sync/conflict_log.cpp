/*
 * Turns one decided clash into one row of sync_conflict_log through a single parameterized insert,
 * whose nine values are bound in the order of its column list, and hands a failure of the
 * connection or the statement back to the caller.
 */
#include "sync/conflict_log.h"

#include <algorithm>
#include <limits>

namespace kestro::sync {
namespace {

// Clamps before the cast: UINT64_MAX becomes 9223372036854775807, where a bare cast would store
// -1.
std::int64_t stored_ms(std::uint64_t ms) {
  return static_cast<std::int64_t>(
      std::min<std::uint64_t>(ms, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
}

}  // namespace

constexpr std::string_view kInsertConflictLogSql =
    "INSERT INTO sync_conflict_log (data_type, entity_id, kept_node_id, discarded_node_id, kept_updated_at_ms, "
    "disc_updated_at_ms, resolution_stage, resolution_rule, discarded_payload) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)";

Status insert_conflict_log_entry(const db::DbPool& pool, const ConflictLogEntry& entry) {
  KESTRO_TRY(auto connection, pool.acquire());
  KESTRO_TRY_STATUS(connection.get().execute(kInsertConflictLogSql, sync_data_type_name(entry.data_type),
                                             entry.entity_id, entry.kept_node_id, entry.discarded_node_id,
                                             stored_ms(entry.kept_updated_at_ms), stored_ms(entry.disc_updated_at_ms),
                                             entry.resolution_stage, entry.resolution_rule, entry.discarded_payload));
  return ok();
}

}  // namespace kestro::sync
