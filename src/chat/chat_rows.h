// How stored chat messages and sessions leave the database, and the short
// text lines the query pipeline makes of chat turns and of recent messaging
// activity. Each mapping takes every row (or entry) its caller fetched and
// gives one result per input; none runs a query or keeps state, so any
// thread may call them.
//
// Session entries, archived entries and message objects are generic JSON
// objects, written with their keys in ascending byte order. Lenient mappings
// never fail: an unreadable column takes the value NULL would give (or the
// fallback named below). Strict ones fail as a whole on the first unreadable
// column and hand back no partial list.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record.h"
#include "base/result.h"
#include "db/sqlite.h"

namespace kestro::chat {

// Rows of the session list (columns msg_count, is_pinned, session_id,
// session_type, title, ts), lenient. Keys "count", "is_pinned", "session_id",
// "session_type", "title", "ts"; an unreadable session_type reads "chat".
std::vector<json::Value> session_summary_from_row(const std::vector<db::Row>& rows);

// Rows of the archived-session list (session_id, title, msg_count, ts),
// lenient. Keys "count", "is_pinned" (always false), "session_id", "title", "ts".
std::vector<json::Value> archived_session_from_row(const std::vector<db::Row>& rows);

// Rows of the whole chat history (content, is_archived, model_used, role,
// timestamp), strict. Keys "content", "is_archived", "model", "role", "timestamp".
Result<std::vector<json::Value>> chat_history_message_from_row(const std::vector<db::Row>& rows);

// Rows of one session's messages (as the history, the time aliased `ts`,
// and citations_json), lenient; the object carries the time under
// "timestamp" all the same, and the stored sources of an answer under
// "citations" (an empty array when there are none or they do not read as a
// JSON array).
std::vector<json::Value> session_message_from_row(const std::vector<db::Row>& rows);

// One chat message as prompts use it.
struct ChatTurn {
  std::string role;
  std::string content;
  friend bool operator==(const ChatTurn&, const ChatTurn&) = default;
};

// Rows of a session's latest messages, newest first (columns role, content),
// strict; the turns come out oldest first.
Result<std::vector<ChatTurn>> collect_history_rows(std::span<const db::Row> rows);

// The turns a question is routed with: the newest six of a session's latest
// messages (rows newest first), oldest first; none when one of them cannot
// be read.
inline constexpr std::size_t kRecentTurnCount = 6;
std::vector<ChatTurn> recent_turns(std::span<const db::Row> newest_first);

// The episodic summary's transcript: rows newest first in, lines oldest
// first out, each "<role>: <content cut to 200 bytes>" (lenient).
std::vector<std::string> chat_message_from_row(const std::vector<db::Row>& rows);

// The recent-turns transcript: "Assistant: " exactly for the role
// "assistant", "User: " for every other role, then the content cut to its
// first 200 characters. One line per turn, same order.
std::vector<std::string> format_turn_role(const std::vector<ChatTurn>& turns);

// The messaging briefing: for each entry of the backend's activity reply,
// "Chat: <name> (<unread> unread)\n<conversation>", each of the three written
// as compact JSON (a text keeps its quotes, a missing member reads null).
std::vector<std::string> collect_recent_conversations(const std::vector<json::Value>& entries);

// Text cuts that never split a UTF-8 character: at most `max_bytes` bytes,
// or the first `max_chars` characters. Both expect valid UTF-8.
std::string cut_to_bytes(std::string_view text, std::size_t max_bytes);
std::string cut_to_chars(std::string_view text, std::size_t max_chars);

}  // namespace kestro::chat
