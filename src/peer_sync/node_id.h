// The workstation's stable identity: a random version-4 UUID in its text
// form, made the first time the program starts on a database and kept in the
// configuration table under "node_id" (in the clear) from then on.
//
// Every writer of "node_id" goes through here: a stored non-empty value is
// never overwritten, and an empty one counts as missing and is replaced.
// Blocks on the database (start-up, blocking pool).
#pragma once

#include <string>
#include <string_view>

#include "db/pool.h"

namespace kestro::peer_sync {

inline constexpr std::string_view kNodeIdKey = "node_id";

// 36 characters, lower-case hex in groups 8-4-4-4-12, version nibble 4 and
// the RFC 4122 variant bits, from the operating system's random source.
std::string new_uuid_v4();

// The stored node id, or a new one: stored when no non-empty value exists
// and logged once ("[peer_sync] Generated new stable node_id: …"). Never
// fails: when the database cannot be read or written the new id is still
// returned (and a later start makes another).
std::string ensure_stable_node_id(const db::DbPool& pool);

}  // namespace kestro::peer_sync
