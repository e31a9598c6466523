/*
 * Converts database rows into prompt parts. Chat turns and transcript lines share one row check,
 * so both forms accept exactly the same messages, and one collector that turns the fetch order
 * around. Intent examples take a separate path that keeps the row order and leaves reading and
 * scoring to the intent_memory function.
 */
#include "query/context/prompt_rows.h"

#include <string_view>

#include "db/sqlite.h"
#include "text/unicode.h"

namespace kestro::query {
namespace {

constexpr std::string_view kRoleUser = "user";
constexpr std::string_view kRoleAssistant = "assistant";

struct Message {
  std::string role;
  std::string content;
};

// Only the two conversational roles carry over into a prompt.
std::optional<Message> conversational_message(const db::Row& row) {
  // The result has two layers, and both must hold a value before the double dereference below.
  auto role = row.optional_text("role");
  if (!role || !*role) return std::nullopt;
  if (**role != kRoleUser && **role != kRoleAssistant) return std::nullopt;
  auto content = row.optional_text("content");
  if (!content || !*content) return std::nullopt;
  return Message{std::move(**role), std::move(**content)};
}

// T cannot be deduced from the arguments, so callers name it. An empty result from read drops the
// row without disturbing the order of the rest.
template <class T, class Read>
std::vector<T> collect_oldest_first(std::span<const db::Row> rows_newest_first, Read read) {
  std::vector<T> out;
  for (auto it = rows_newest_first.rbegin(); it != rows_newest_first.rend(); ++it) {
    if (auto item = read(*it)) out.push_back(std::move(*item));
  }
  return out;
}

}  // namespace

std::optional<json::Value> chat_turn_from_row(const db::Row& row) {
  auto message = conversational_message(row);
  if (!message) return std::nullopt;
  json::Value turn;
  turn.member("role") = std::move(message->role);
  turn.member("content") = std::move(message->content);
  return turn;
}

std::optional<std::string> transcript_line_from_row(const db::Row& row) {
  auto message = conversational_message(row);
  if (!message) return std::nullopt;
  // The role is one of two constants here, so the prefix is "USER: " or "ASSISTANT: ". The content
  // goes in unchanged, so its own line breaks can spread one entry over several lines.
  return text::to_upper(message->role) + ": " + message->content;
}

std::vector<json::Value> collect_chat_turns(std::span<const db::Row> rows_newest_first) {
  return collect_oldest_first<json::Value>(rows_newest_first, chat_turn_from_row);
}

std::vector<std::string> collect_history_lines(std::span<const db::Row> rows_newest_first) {
  return collect_oldest_first<std::string>(rows_newest_first, transcript_line_from_row);
}

// The result is not sorted by score; a caller that wants the closest examples first has to rank
// them.
std::vector<intent_memory::IntentExample> collect_intent_examples(std::span<const db::Row> rows,
                                                                  std::span<const float> query) {
  std::vector<intent_memory::IntentExample> out;
  for (const auto& row : rows) {
    if (auto example = intent_memory::intent_example_from_row(row, query)) {
      out.push_back(std::move(*example));
    }
  }
  return out;
}

}  // namespace kestro::query
