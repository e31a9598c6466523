/*
 * Runs one fixed SQL statement after another on `chat_messages` and `chat_session_meta` and turns
 * the outcome into a command's JSON answer. Reads go through `query` and then a row converter from
 * chat_rows. Writes go through `execute`, and in the commands `done` turns their status into null
 * or the error. Since no transaction joins two statements, their order matters: meta goes before
 * messages in a delete, and the question before its answer in a save. `register_chat_commands`
 * ties each command name to its function and reads the arguments from the call.
 */
#include "chat/chat_commands.h"

#include <string>
#include <utility>

#include "chat/chat_rows.h"

namespace kestro::chat {
namespace {

// The title: the meta row's name, else the session's earliest user message
// whole. Messages of the same second keep their insertion order.
constexpr std::string_view kTitle =
    "COALESCE(meta.name, (SELECT content FROM chat_messages WHERE COALESCE(session_id, 'default') = "
    "COALESCE(m.session_id, 'default') AND role = 'user' ORDER BY created_at ASC, id ASC LIMIT 1)) AS title";

// Starts with AND because it is appended to a WHERE clause that already holds a condition. Both
// sides are lowered, so a stored 'Knowledge' matches an asked "KNOWLEDGE".
constexpr std::string_view kTypeCondition = " AND LOWER(COALESCE(meta.session_type, 'chat')) = LOWER(?1)";

// The LEFT JOIN keeps sessions that have no meta row, and the COALESCE defaults make such a
// session unpinned, active and of type 'chat'. `m.session_id` is a bare column beside a single
// MAX, so SQLite takes it from the session's latest message; it can be NULL while the group also
// holds rows stored as 'default'.
std::string session_list_sql(bool with_type) {
  std::string sql = "SELECT m.session_id, ";
  sql += kTitle;
  sql +=
      ", COUNT(*) AS msg_count, MAX(datetime(m.created_at)) AS ts, COALESCE(meta.is_pinned, 0) AS is_pinned, "
      "LOWER(COALESCE(meta.session_type, 'chat')) AS session_type FROM chat_messages m "
      "LEFT JOIN chat_session_meta meta ON COALESCE(m.session_id, 'default') = meta.session_id "
      "WHERE COALESCE(meta.is_archived, 0) = 0";
  // Must be added before GROUP BY, as it continues the WHERE clause.
  if (with_type) sql += kTypeCondition;
  // Sorting comes before the limit, so a pinned session stays listed even when fifty newer ones
  // exist.
  sql += " GROUP BY COALESCE(m.session_id, 'default') ORDER BY COALESCE(meta.is_pinned, 0) DESC, ts DESC LIMIT 50";
  return sql;
}

// An INNER JOIN is enough here, because only a meta row can mark a session archived. Neither the
// pin nor the type is selected, so the order follows the latest message alone.
std::string archived_list_sql(bool with_type) {
  std::string sql = "SELECT m.session_id, ";
  sql += kTitle;
  sql +=
      ", COUNT(*) AS msg_count, MAX(datetime(m.created_at)) AS ts FROM chat_messages m "
      "INNER JOIN chat_session_meta meta ON COALESCE(m.session_id, 'default') = meta.session_id "
      "WHERE meta.is_archived = 1";
  if (with_type) sql += kTypeCondition;
  sql += " GROUP BY COALESCE(m.session_id, 'default') ORDER BY ts DESC LIMIT 200";
  return sql;
}

// One statement on its own pooled connection, committed by itself.
template <class... A>
Result<std::vector<db::Row>> query(const db::DbPool& pool, std::string_view sql, const A&... values) {
  // Without a connection the error returns here and no SQL runs. The connection is held until the
  // function returns.
  KESTRO_TRY(db::PooledConnection connection, pool.acquire());
  return connection->query(sql, values...);
}

// Reports only success or the error and drops whatever else the connection's execute gives. A
// statement that matches no row therefore counts as success.
template <class... A>
Status execute(const db::DbPool& pool, std::string_view sql, const A&... values) {
  KESTRO_TRY(db::PooledConnection connection, pool.acquire());
  KESTRO_TRY_STATUS(connection->execute(sql, values...));
  return ok();
}

// A command that changes something answers null.
Result<json::Value> done(const Status& status) {
  if (!status) return fail(status.error());
  return json::Value();
}

json::Value array_of(std::vector<json::Value> items) { return json::Value(json::Array(std::move(items))); }

// An empty string means no filter; compared as a type it would hide the sessions of every real
// type.
bool has_type(const std::optional<std::string>& session_type) { return session_type && !session_type->empty(); }

// Two statement texts are needed because only `of_type` contains ?1. The value is bound only to
// that one.
Result<std::vector<db::Row>> list_rows(const db::DbPool& pool, const std::optional<std::string>& session_type,
                                       const std::string& all, const std::string& of_type) {
  if (has_type(session_type)) return query(pool, of_type, *session_type);
  return query(pool, all);
}

shell::HandlerOptions needs_pool() { return shell::HandlerOptions().state<db::DbPool>("pool").run_blocking(); }

}  // namespace

// Built once during static initialization. A static initializer in another source file must not
// call the list functions, since these strings may not exist yet.
const std::string kSessionList = session_list_sql(false);
const std::string kSessionListOfType = session_list_sql(true);
Result<json::Value> get_chat_sessions(const db::DbPool& pool, const std::optional<std::string>& session_type) {
  KESTRO_TRY(auto rows, list_rows(pool, session_type, kSessionList, kSessionListOfType));
  return array_of(session_summary_from_row(rows));
}

const std::string kArchivedList = archived_list_sql(false);
const std::string kArchivedListOfType = archived_list_sql(true);
Result<json::Value> get_archived_sessions(const db::DbPool& pool, const std::optional<std::string>& session_type) {
  KESTRO_TRY(auto rows, list_rows(pool, session_type, kArchivedList, kArchivedListOfType));
  return array_of(archived_session_from_row(rows));
}

// datetime('now') is UTC, and the times compare as text in the form YYYY-MM-DD HH:MM:SS. At
// 2026-01-10 12:00:00 the bound is 2026-01-03 12:00:00, and a message of exactly that second is
// not yet marked. Testing for FALSE leaves rows already marked untouched.
constexpr std::string_view kArchiveOldMessages =
    "UPDATE chat_messages SET is_archived = TRUE WHERE is_archived = FALSE AND created_at < datetime('now', '-7 days')";
constexpr std::string_view kHistory =
    "SELECT role, content, model_used, is_archived, datetime(created_at) as timestamp FROM chat_messages "
    "ORDER BY created_at ASC, id ASC";
Result<json::Value> get_chat_history(const db::DbPool& pool) {
  // Marking old messages only decorates the answer; the history is read
  // whether or not it worked.
  (void)execute(pool, kArchiveOldMessages);
  // Read after the update, so the flags in the answer include what was just marked.
  KESTRO_TRY(auto rows, query(pool, kHistory));
  // This conversion can fail, and then the whole history fails with it.
  KESTRO_TRY(auto messages, chat_history_message_from_row(rows));
  return array_of(std::move(messages));
}

// The COALESCE lets the id "default" also find rows stored with NULL. Any other id matches only
// rows that carry it.
constexpr std::string_view kSessionMessages =
    "SELECT role, content, model_used, datetime(created_at) AS ts, is_archived, citations_json FROM chat_messages "
    "WHERE COALESCE(session_id, 'default') = ?1 ORDER BY created_at ASC, id ASC";
Result<json::Value> load_session(const db::DbPool& pool, std::string_view session_id) {
  KESTRO_TRY(auto rows, query(pool, kSessionMessages, session_id));
  return array_of(session_message_from_row(rows));
}

constexpr std::string_view kInsertMessage = "INSERT INTO chat_messages (role, content) VALUES (?1, ?2)";
Result<json::Value> save_message(const db::DbPool& pool, std::string_view role, std::string_view content) {
  return done(execute(pool, kInsertMessage, role, content));
}

// ON CONFLICT needs a unique constraint on `session_id`; without one SQLite rejects the statement.
// The upserts for name, pin and archive rest on the same constraint.
constexpr std::string_view kRecordSession =
    "INSERT INTO chat_session_meta(session_id, session_type) VALUES(?1, ?2) ON CONFLICT(session_id) DO NOTHING";
Status record_session(const db::DbPool& pool, std::string_view session_id, std::string_view session_type) {
  return execute(pool, kRecordSession, session_id, session_type);
}

// Sorting downwards makes the limit cut off the oldest messages, not the newest. The stored id is
// compared without COALESCE, so a row with a NULL id never matches.
constexpr std::string_view kLatestMessages =
    "SELECT role, content FROM chat_messages\n"
    "             WHERE session_id = ?1\n"
    "             ORDER BY created_at DESC, id DESC\n"
    "             LIMIT ?2";
Result<std::vector<db::Row>> latest_session_messages(db::Connection& connection, std::string_view session_id,
                                                     std::int64_t limit) {
  return connection.query(kLatestMessages, session_id, limit);
}

Result<std::vector<db::Row>> latest_session_messages(const db::DbPool& pool, std::string_view session_id,
                                                     std::int64_t limit) {
  KESTRO_TRY(db::PooledConnection connection, pool.acquire());
  return latest_session_messages(*connection, session_id, limit);
}

constexpr std::string_view kCountMessages = "SELECT COUNT(*) FROM chat_messages WHERE session_id = ?1";
std::optional<std::int64_t> count_session_messages(db::Connection& connection, std::string_view session_id) {
  auto row = connection.query_one(kCountMessages, session_id);
  // The first test catches a failed query, the second a missing row. An unknown session is
  // neither: COUNT still gives one row, holding 0.
  if (!row || !*row) return std::nullopt;
  // SQLite names an unaliased column after its expression, so this text must stay equal to the one
  // in `kCountMessages`.
  auto count = (*row)->integer("COUNT(*)");
  return count ? std::optional<std::int64_t>(*count) : std::nullopt;
}

// The rows arrive newest first and `recent_turns` puts them in reading order. A caller cannot tell
// a failed read from a session without messages.
std::vector<ChatTurn> read_recent_turns(const db::DbPool& pool, std::string_view session_id) {
  auto rows = latest_session_messages(pool, session_id, static_cast<std::int64_t>(kRecentTurnCount));
  return rows ? recent_turns(*rows) : std::vector<ChatTurn>{};
}

constexpr std::string_view kInsertQuestion =
    "INSERT INTO chat_messages (role, content, model_used, session_id) VALUES ('user', ?1, ?2, ?3)";
constexpr std::string_view kInsertAnswer =
    "INSERT INTO chat_messages (role, content, model_used, session_id, citations_json) "
    "VALUES ('assistant', ?1, ?2, ?3, ?4)";
Status store_answer_rows(const db::DbPool& pool, const AnswerRows& rows) {
  // Written first so that the question gets the lower row id, which decides the order when both
  // rows fall in the same second. If it fails, no answer is stored without its question.
  KESTRO_TRY_STATUS(execute(pool, kInsertQuestion, rows.question, rows.answering_model, rows.session_id));
  return execute(pool, kInsertAnswer, rows.answer, rows.model_label, rows.session_id, rows.citations_json);
}

// On conflict only the name and the time change, so pin, archive flag and type survive. An empty
// name is stored as '' and not NULL, so it wins over the first user message and the title is
// empty.
constexpr std::string_view kRename =
    "INSERT INTO chat_session_meta (session_id, name, updated_at) VALUES (?1, ?2, CURRENT_TIMESTAMP) "
    "ON CONFLICT(session_id) DO UPDATE SET name = excluded.name, updated_at = excluded.updated_at";
Result<json::Value> rename_session(const db::DbPool& pool, std::string_view session_id, std::string_view name) {
  return done(execute(pool, kRename, session_id, name));
}

// Stores the given value, so the same statement pins and unpins.
constexpr std::string_view kPin =
    "INSERT INTO chat_session_meta (session_id, is_pinned, updated_at) VALUES (?1, ?2, CURRENT_TIMESTAMP) "
    "ON CONFLICT(session_id) DO UPDATE SET is_pinned = excluded.is_pinned, updated_at = excluded.updated_at";
Result<json::Value> pin_session(const db::DbPool& pool, std::string_view session_id, bool pinned) {
  return done(execute(pool, kPin, session_id, pinned));
}

// Inserts when needed, because a session that has only messages has no row to hold the flag.
constexpr std::string_view kArchive =
    "INSERT INTO chat_session_meta (session_id, is_archived, updated_at) VALUES (?1, TRUE, CURRENT_TIMESTAMP) "
    "ON CONFLICT(session_id) DO UPDATE SET is_archived = TRUE, updated_at = excluded.updated_at";
Result<json::Value> archive_session(const db::DbPool& pool, std::string_view session_id) {
  return done(execute(pool, kArchive, session_id));
}

// A plain UPDATE suffices: a session without a meta row already counts as active.
constexpr std::string_view kUnarchive =
    "UPDATE chat_session_meta SET is_archived = FALSE, updated_at = CURRENT_TIMESTAMP WHERE session_id = ?1";
Result<json::Value> unarchive_session(const db::DbPool& pool, std::string_view session_id) {
  return done(execute(pool, kUnarchive, session_id));
}

constexpr std::string_view kDeleteMeta = "DELETE FROM chat_session_meta WHERE session_id = ?1";
constexpr std::string_view kDeleteMessages = "DELETE FROM chat_messages WHERE COALESCE(session_id, 'default') = ?1";
Result<json::Value> delete_chat_session(const db::DbPool& pool, std::string_view session_id) {
  // If this fails, the messages are untouched. If the next statement fails instead, the session
  // stays listed but has lost its name, pin and archive flag; calling again is possible, as
  // deleting an absent meta row succeeds.
  KESTRO_TRY_STATUS(execute(pool, kDeleteMeta, session_id));
  return done(execute(pool, kDeleteMessages, session_id));
}

constexpr std::string_view kDeleteAllMeta = "DELETE FROM chat_session_meta";
constexpr std::string_view kDeleteAllMessages = "DELETE FROM chat_messages";
Result<json::Value> clear_chat_history(const db::DbPool& pool) {
  KESTRO_TRY_STATUS(execute(pool, kDeleteAllMeta));
  return done(execute(pool, kDeleteAllMessages));
}

Status register_chat_commands(shell::CommandRegistry& registry) {
  using shell::CommandCall;
  using shell::Reply;
  // Captures nothing, so the handlers can copy it with [=] and still use it after this function
  // has returned.
  const auto pool = [](const CommandCall& call) -> const db::DbPool& { return call.state<db::DbPool>(); };
  // The argument keys are the caller's camelCase names and must match them exactly.
  // `optional_text` accepts a missing or null value, while `text` and `boolean` refuse the call
  // before the command function runs.
  const std::pair<std::string_view, shell::Handler> handlers[] = {
      {"get_chat_sessions",
       [=](const CommandCall& c) -> Reply { return get_chat_sessions(pool(c), c.optional_text("sessionType")); }},
      {"get_archived_sessions",
       [=](const CommandCall& c) -> Reply { return get_archived_sessions(pool(c), c.optional_text("sessionType")); }},
      {"get_chat_history", [=](const CommandCall& c) -> Reply { return get_chat_history(pool(c)); }},
      {"load_session", [=](const CommandCall& c) -> Reply { return load_session(pool(c), c.text("sessionId")); }},
      {"save_message",
       [=](const CommandCall& c) -> Reply { return save_message(pool(c), c.text("role"), c.text("content")); }},
      {"rename_session",
       [=](const CommandCall& c) -> Reply { return rename_session(pool(c), c.text("sessionId"), c.text("name")); }},
      {"pin_session",
       [=](const CommandCall& c) -> Reply { return pin_session(pool(c), c.text("sessionId"), c.boolean("pinned")); }},
      {"archive_session", [=](const CommandCall& c) -> Reply { return archive_session(pool(c), c.text("sessionId")); }},
      {"unarchive_session",
       [=](const CommandCall& c) -> Reply { return unarchive_session(pool(c), c.text("sessionId")); }},
      {"delete_chat_session",
       [=](const CommandCall& c) -> Reply { return delete_chat_session(pool(c), c.text("sessionId")); }},
      {"clear_chat_history", [=](const CommandCall& c) -> Reply { return clear_chat_history(pool(c)); }},
  };
  // The first refused registration ends the loop; the commands added before it stay registered.
  for (const auto& [name, handler] : handlers) KESTRO_TRY_STATUS(registry.add(name, handler, needs_pool()));
  return ok();
}

}  // namespace kestro::chat
