/*
 * Turns database rows into JSON objects or chat turns, and turns and activity entries into short
 * text lines. The public functions run a per-row helper over the whole list: lenient helpers put a
 * default in place of an unreadable column, strict ones return the first error through KESTRO_TRY
 * and so drop the list. Functions that receive rows newest first walk them backwards, which makes
 * their output read in conversation order. Both text cuts rely on the same test for UTF-8
 * continuation bytes.
 */
#include "chat/chat_rows.h"

#include <algorithm>
#include <cstddef>
#include <string_view>
#include <utility>

namespace kestro::chat {
namespace {

// This limit counts bytes, the next one characters. A text of 200 two-byte letters is 400 bytes:
// the byte limit keeps 100 letters of it, the character limit keeps it whole.
constexpr std::size_t kTranscriptContentBytes = 200;
constexpr std::size_t kTurnContentChars = 200;
constexpr std::string_view kDefaultSessionType = "chat";

// In UTF-8 the bytes after a character's first have the top bits 10. For "é", 0xC3 masks to 0xC0
// and starts a character, while 0xA9 masks to 0x80 and continues it.
bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The fallback stands in only for a failed read. The tests expect a NULL session_type to come out
// as empty text and a missing one as "chat".
std::string text_or(const db::Row& row, std::string_view column, std::string_view fallback = {}) {
  auto value = row.text(column);
  return value ? std::move(*value) : std::string(fallback);
}

json::Value optional_text_or_null(const db::Row& row, std::string_view column) {
  // The read yields a result around an optional. value_or folds a failed read into the empty
  // optional, so a wrong type and a NULL both end as JSON null.
  auto value = row.optional_text(column).value_or(std::nullopt);
  return value ? json::Value(std::move(*value)) : json::Value();
}

json::Value message_object(std::string content, bool is_archived, json::Value model, std::string role,
                           std::string timestamp) {
  json::Value out;
  out.member("content") = std::move(content);
  out.member("is_archived") = is_archived;
  out.member("model") = std::move(model);
  out.member("role") = std::move(role);
  out.member("timestamp") = std::move(timestamp);
  return out;
}

// A NULL model is accepted and becomes JSON null, but a model of the wrong type is an error like
// any other. The time must be in a column named `timestamp`; rows that alias it `ts` belong to
// session_message.
Result<json::Value> history_message(const db::Row& row) {
  KESTRO_TRY(std::string content, row.text("content"));
  KESTRO_TRY(bool is_archived, row.boolean("is_archived"));
  KESTRO_TRY(std::optional<std::string> model, row.optional_text("model_used"));
  KESTRO_TRY(std::string role, row.text("role"));
  KESTRO_TRY(std::string timestamp, row.text("timestamp"));
  return message_object(std::move(content), is_archived, model ? json::Value(std::move(*model)) : json::Value(),
                        std::move(role), std::move(timestamp));
}

// The sources stored with an answer; none for a question, an answer without
// any, or a value that does not read as a JSON array.
json::Value stored_citations(const db::Row& row) {
  auto stored = row.optional_text("citations_json").value_or(std::nullopt);
  if (!stored) return json::Array{};
  auto parsed = json::parse(*stored);
  // Text that parses but holds an object or a number is replaced as well, so readers of
  // "citations" can rely on an array.
  if (!parsed || !parsed->is_array()) return json::Array{};
  return std::move(*parsed);
}

json::Value session_message(const db::Row& row) {
  json::Value out = message_object(text_or(row, "content"), row.boolean("is_archived").value_or(false),
                                   optional_text_or_null(row, "model_used"), text_or(row, "role"), text_or(row, "ts"));
  // Set last, yet the tests expect it first in the dump, so the key order does not depend on the
  // order of these assignments.
  out.member("citations") = stored_citations(row);
  return out;
}

json::Value session_summary(const db::Row& row) {
  json::Value out;
  out.member("count") = row.integer("msg_count").value_or(0);
  out.member("is_pinned") = row.boolean("is_pinned").value_or(false);
  out.member("session_id") = optional_text_or_null(row, "session_id");
  out.member("session_type") = text_or(row, "session_type", kDefaultSessionType);
  out.member("title") = text_or(row, "title");
  out.member("ts") = text_or(row, "ts");
  return out;
}

json::Value archived_session(const db::Row& row) {
  json::Value out;
  out.member("count") = row.integer("msg_count").value_or(0);
  // The archived list never shows a session as pinned, whatever its flag.
  out.member("is_pinned") = false;
  out.member("session_id") = optional_text_or_null(row, "session_id");
  out.member("title") = text_or(row, "title");
  out.member("ts") = text_or(row, "ts");
  return out;
}

Result<ChatTurn> history_turn(const db::Row& row) {
  KESTRO_TRY(std::string role, row.text("role"));
  KESTRO_TRY(std::string content, row.text("content"));
  return ChatTurn{std::move(role), std::move(content)};
}

}  // namespace

std::string cut_to_bytes(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  // The early return guarantees that text[cut] exists. With a limit of 2, "aé" is the bytes 61 C3
  // A9: byte 2 continues a character, so cut drops to 1, where C3 starts one, and "a" is kept.
  std::size_t cut = max_bytes;
  // Byte `cut` is the first one left out; step back while it continues a
  // character begun before it.
  while (cut > 0 && is_continuation_byte(text[cut])) --cut;
  return std::string(text.substr(0, cut));
}

std::string cut_to_chars(std::string_view text, std::size_t max_chars) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (is_continuation_byte(text[i])) continue;
    // The cut waits for the first byte of the character after the last one kept, so that last one
    // keeps all its bytes. With a limit of 1, "éa" returns at i = 2 with both bytes of "é". A text
    // of exactly max_chars characters never gets here and is returned whole.
    if (chars == max_chars) return std::string(text.substr(0, i));
    ++chars;
  }
  return std::string(text);
}

std::vector<json::Value> session_summary_from_row(const std::vector<db::Row>& rows) {
  return db::map_rows(rows, session_summary);
}

std::vector<json::Value> archived_session_from_row(const std::vector<db::Row>& rows) {
  return db::map_rows(rows, archived_session);
}

Result<std::vector<json::Value>> chat_history_message_from_row(const std::vector<db::Row>& rows) {
  return db::map_rows_strict(rows, history_message);
}

std::vector<json::Value> session_message_from_row(const std::vector<db::Row>& rows) {
  return db::map_rows(rows, session_message);
}

Result<std::vector<ChatTurn>> collect_history_rows(std::span<const db::Row> rows) {
  std::vector<ChatTurn> turns;
  turns.reserve(rows.size());
  // The walk starts at the oldest row. An error in a later one still returns at once and discards
  // the turns already built.
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
    KESTRO_TRY(ChatTurn turn, history_turn(*it));
    turns.push_back(std::move(turn));
  }
  return turns;
}

std::vector<ChatTurn> recent_turns(std::span<const db::Row> newest_first) {
  // The span's first() requires a count no larger than its size, hence the min. Rows past the
  // newest six are not read at all, so an unreadable seventh row does not cost the caller the
  // other turns.
  auto turns = collect_history_rows(newest_first.first(std::min(newest_first.size(), kRecentTurnCount)));
  return turns ? std::move(*turns) : std::vector<ChatTurn>{};
}

std::vector<std::string> chat_message_from_row(const std::vector<db::Row>& rows) {
  std::vector<std::string> lines;
  lines.reserve(rows.size());
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
    // The limit covers the content alone, so a line can exceed 200 bytes by its role and
    // separator. The role is written as stored, unlike in format_turn_role.
    lines.push_back(text_or(*it, "role") + ": " + cut_to_bytes(text_or(*it, "content"), kTranscriptContentBytes));
  }
  return lines;
}

std::vector<std::string> format_turn_role(const std::vector<ChatTurn>& turns) {
  std::vector<std::string> lines;
  lines.reserve(turns.size());
  for (const auto& turn : turns) {
    // The comparison is case-sensitive: a stored "Assistant" is labelled "User".
    const std::string_view label = turn.role == "assistant" ? "Assistant" : "User";
    lines.push_back(std::string(label) + ": " + cut_to_chars(turn.content, kTurnContentChars));
  }
  return lines;
}

std::vector<std::string> collect_recent_conversations(const std::vector<json::Value>& entries) {
  std::vector<std::string> lines;
  lines.reserve(entries.size());
  for (const auto& entry : entries) {
    // operator[] gives null for a missing member and for an entry that is
    // not an object.
    lines.push_back("Chat: " + entry["name"].dump() + " (" + entry["unread"].dump() + " unread)\n" +
                    entry["conversation"].dump());
  }
  return lines;
}

}  // namespace kestro::chat
