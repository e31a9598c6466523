// The chat sessions and messages as the user interface sees them: the lists
// of active and archived sessions, one session's messages, the whole
// history, a plain save of one message, and the per-session display
// overrides (name, pin, archive) kept in `chat_session_meta`.
//
// A session is not a row of its own: it is every `chat_messages` row that
// shares the key COALESCE(session_id, 'default'), so a message stored without
// an id belongs to the session "default". Meta rows are stored under that key.
//
// Every function runs its statements on the pool one by one (or on the
// caller's connection, where it takes one), each committed by itself
// (nothing spans two statements), and blocks: the commands run on the
// blocking pool. A failing statement gives the SQL layer's own message.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record.h"
#include "base/result.h"
#include "chat/chat_rows.h"
#include "db/pool.h"
#include "shell/dispatch.h"

namespace kestro::chat {

// Active sessions, pinned first, then the most recent first; at most 50.
// An absent or empty type lists every type; any other type is compared
// case-insensitively, and a session without a meta row counts as "chat".
Result<json::Value> get_chat_sessions(const db::DbPool& pool, const std::optional<std::string>& session_type);
// Archived sessions, most recent first; at most 200.
Result<json::Value> get_archived_sessions(const db::DbPool& pool, const std::optional<std::string>& session_type);
// Marks every message older than seven days archived (a failure of that
// update is ignored), then answers every message, oldest first.
Result<json::Value> get_chat_history(const db::DbPool& pool);
// One session's messages, oldest first.
Result<json::Value> load_session(const db::DbPool& pool, std::string_view session_id);
// Stores a message without a session id (the session "default").
Result<json::Value> save_message(const db::DbPool& pool, std::string_view role, std::string_view content);
Result<json::Value> rename_session(const db::DbPool& pool, std::string_view session_id, std::string_view name);
Result<json::Value> pin_session(const db::DbPool& pool, std::string_view session_id, bool pinned);
Result<json::Value> archive_session(const db::DbPool& pool, std::string_view session_id);
// Creates no meta row: a session without one is left as it is.
Result<json::Value> unarchive_session(const db::DbPool& pool, std::string_view session_id);
// The meta row, then the messages; the first failure stops it. Episodic
// summaries stay.
Result<json::Value> delete_chat_session(const db::DbPool& pool, std::string_view session_id);
Result<json::Value> clear_chat_history(const db::DbPool& pool);

// The question path's session record: a session seen for the first time is
// stored with `session_type`; an existing one keeps its type and the rest.
Status record_session(const db::DbPool& pool, std::string_view session_id, std::string_view session_type);

// The session's newest `limit` messages (role, content), newest first; a
// question and its answer stored in the same second keep their order by row
// id. This is the one read of a session's latest messages: the question's
// history and its prompt's window, and the memory job's transcripts.
Result<std::vector<db::Row>> latest_session_messages(db::Connection& connection, std::string_view session_id,
                                                     std::int64_t limit);
Result<std::vector<db::Row>> latest_session_messages(const db::DbPool& pool, std::string_view session_id,
                                                     std::int64_t limit);

// How many messages the session holds, whatever their role; nothing when
// the count cannot be read.
std::optional<std::int64_t> count_session_messages(db::Connection& connection, std::string_view session_id);

// recent_turns of the session's latest six messages; a failing read gives
// none.
std::vector<ChatTurn> read_recent_turns(const db::DbPool& pool, std::string_view session_id);

// The two rows of an answered question, each its own statement: the user's
// text with the answering model, then the answer with its model label and
// its citations (compact JSON text, or NULL). The first failure stops; a
// row already written stays.
struct AnswerRows {
  std::string_view session_id;
  std::string_view question;
  std::string_view answering_model;
  std::string_view answer;
  std::string_view model_label;
  std::optional<std::string> citations_json;
};
Status store_answer_rows(const db::DbPool& pool, const AnswerRows& rows);

// The eleven UI commands above.
Status register_chat_commands(shell::CommandRegistry& registry);

}  // namespace kestro::chat
