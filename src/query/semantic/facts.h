// Learned facts about the user, the second step of the memory job after an
// answer: every eighth message of a session (at least six read), the local
// inference server extracts persistent facts from the session's last twenty
// messages, and each valid one is upserted into `agent_facts` by category
// and key (a later fact with the same pair replaces the earlier one).
//
// Blocking (statements and the request): run it on the blocking pool. It
// never fails towards its caller; no log record carries a fact or the
// conversation. Once `cancel` fires it writes nothing more; facts stored
// before stay.
#pragma once

#include <string_view>

#include "base/cancel.h"
#include "db/pool.h"

namespace kestro::shell {
class AppHandle;
}

namespace kestro::query_semantic {

inline constexpr std::string_view kSemanticLogTarget = "kestro_desktop::query::semantic";
// The system prompt of the extraction request, verbatim.
extern const std::string_view kFactExtractionPrompt;

void extract_session_facts(const shell::AppHandle& app, const db::DbPool& pool, std::string_view session_id,
                           const CancelToken& cancel);

}  // namespace kestro::query_semantic
