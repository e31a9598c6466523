// What the chat view reads back about a session: the newest stored answer
// (so an answer that finished while the user was elsewhere is not lost) and
// the knowledge patches cached in the configuration store. Read-only.
//
// Blocking: each runs one statement on a pooled connection (the commands run
// on the blocking pool). A database failure gives the SQL layer's own
// message; stored JSON that is not an array reads as an empty array.
#pragma once

#include <string_view>

#include "base/json/record.h"
#include "base/result.h"
#include "db/pool.h"
#include "shell/dispatch.h"

namespace kestro::query_session {

// The configuration key the knowledge-patch sync keeps its array under.
inline constexpr std::string_view kKnowledgePatchesCacheKey = "knowledge_patches_cache";

// {"citations":[...],"model":...,"response":"..."} of the session's newest
// assistant message (the larger id wins a tie of creation times), or null
// when the session has none. A message without a session id matches no id.
Result<json::Value> get_pending_response(const db::DbPool& pool, std::string_view session_id);

// The cached array of patches, each passed on unchanged; [] without one.
Result<json::Value> knowledge_patch_list(const db::DbPool& pool);

Status register_session_commands(shell::CommandRegistry& registry);

}  // namespace kestro::query_session
