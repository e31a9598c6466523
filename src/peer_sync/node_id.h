// The workstation's stable identity: a random version-4 UUID in its text
// form, made the first time the program starts on a database and kept in the
// configuration table under "node_id" (in the clear) from then on.
//
// Every reader and writer of "node_id" goes through read_or_store_node_id:
// a stored non-empty value is never overwritten, an empty one counts as
// missing and is replaced, and a new id is read back after it is stored, so
// callers that race on a new database all answer the one id that was kept.
// Blocks on the database (start-up, blocking pool).
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "db/pool.h"

namespace kestro::peer_sync {

inline constexpr std::string_view kNodeIdKey = "node_id";

// 36 characters, lower-case hex in groups 8-4-4-4-12, version nibble 4 and
// the RFC 4122 variant bits, from the operating system's random source.
std::string new_uuid_v4();

struct StoredNodeId {
  std::string id;
  bool made = false;  // this call stored it
};

// The stored non-empty node id; else a new one stored only where no
// non-empty value is, then read back (another caller's id when it came
// first). Fails with the database error's text when a statement fails.
Result<StoredNodeId> read_or_store_node_id(const db::DbPool& pool);

// The start-up form: the id of read_or_store_node_id, logged once when this
// call made it ("[peer_sync] Generated new stable node_id: …"). Never fails:
// when the database cannot be read or written a new id is made, logged and
// returned unstored (and a later start makes another).
std::string ensure_stable_node_id(const db::DbPool& pool);

}  // namespace kestro::peer_sync
