// Query rows that become parts of a prompt: the session's recent messages
// as chat turns or transcript lines, and stored intent examples scored
// against the question's vector. Rows are read by column name; a row that
// does not fit is skipped, never an error. Pure; any thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/json/record.h"
#include "intent_memory/intent_rows.h"

namespace kestro::db {
class Row;
}

namespace kestro::query {

// {"content": content, "role": role} for a row ("role", "content": texts)
// whose role is exactly "user" or "assistant"; nothing for another role or
// when either column is NULL or not text.
std::optional<json::Value> chat_turn_from_row(const db::Row& row);

// The same rows as transcript lines: the role upper-cased, ": ", the content.
std::optional<std::string> transcript_line_from_row(const db::Row& row);

// Rows fetched newest first, read from the last to the first, so the output
// runs oldest first; rows that give nothing are skipped.
std::vector<json::Value> collect_chat_turns(std::span<const db::Row> rows_newest_first);
std::vector<std::string> collect_history_lines(std::span<const db::Row> rows_newest_first);

// intent_memory::intent_example_from_row for each row, in row order; rows
// that cannot be read are skipped.
std::vector<intent_memory::IntentExample> collect_intent_examples(std::span<const db::Row> rows,
                                                                  std::span<const float> query);

}  // namespace kestro::query
