// A row of the offline operation queue as the queue flusher reads it. Pure;
// any thread may call it.
#pragma once

#include <cstdint>
#include <string>

#include "db/sqlite.h"

namespace kestro::offline_queue {

struct QueuedOperation {
  std::int64_t id = 0;
  std::string op_type;
  std::string operation;  // the queued operation's JSON, as stored
  std::string created_at;
  std::int64_t retry_count = 0;
  friend bool operator==(const QueuedOperation&, const QueuedOperation&) = default;
};

// Columns id, op_type, operation, created_at, retry_count, read by name.
// Never fails: a NULL, missing or unreadable column gives 0 or "".
QueuedOperation offline_op_from_row(const db::Row& row);

}  // namespace kestro::offline_queue
