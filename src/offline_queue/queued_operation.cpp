/*
 * Builds a QueuedOperation from one database row, where each column falls back on its own, so an
 * unreadable one leaves the others as stored.
 */
#include "offline_queue/queued_operation.h"

namespace kestro::offline_queue {

QueuedOperation offline_op_from_row(const db::Row& row) {
  QueuedOperation out;
  out.id = row.integer("id").value_or(0);
  out.op_type = row.text("op_type").value_or(std::string());
  out.operation = row.text("operation").value_or(std::string());
  out.created_at = row.text("created_at").value_or(std::string());
  out.retry_count = row.integer("retry_count").value_or(0);
  return out;
}

}  // namespace kestro::offline_queue
