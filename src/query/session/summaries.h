// Episodic session summaries, the first step of the memory job after an
// answer: every tenth message of a session, a one-sentence summary of its
// last ten messages (counted and read through the chat module, which owns
// them) from the local inference server goes into `chat_summaries`
// (turn_count the session's message count, model_used "ollama"), and its
// vector from the in-process embedder into `vec_summary_embeddings`, where
// later questions find it.
//
// Blocking (statements, the request, the embedding): run it on the blocking
// pool. It never fails towards its caller; only the failures named in the
// .cpp leave a log record, and no record carries the summary's text. Once
// `cancel` fires it writes nothing more.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/cancel.h"
#include "db/pool.h"

namespace kestro::shell {
class AppHandle;
}

namespace kestro::query_session {

inline constexpr std::string_view kSessionLogTarget = "kestro_desktop::query::session";
// The session's message counts at which a summary is made.
inline constexpr std::int64_t kSummaryEvery = 10;
// The messages a summary is made from.
inline constexpr std::int64_t kSummaryMessages = 10;

void maybe_summarise_session(const shell::AppHandle& app, const db::DbPool& pool, std::string_view session_id,
                             const CancelToken& cancel);

}  // namespace kestro::query_session
