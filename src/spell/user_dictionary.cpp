#include "spell/user_dictionary.h"

namespace kestro::spell {

// A known word changes only when another session types it: its count goes
// up and it is whitelisted when the new count reaches three.
constexpr std::string_view kRecordUnknownWordSql =
    "INSERT INTO user_dictionary (word, session_count, whitelisted, last_session_id)\n"
    "             VALUES (?1, 1, 0, ?2)\n"
    "             ON CONFLICT(word) DO UPDATE SET\n"
    "                 session_count   = CASE WHEN last_session_id != ?2\n"
    "                                        THEN session_count + 1\n"
    "                                        ELSE session_count END,\n"
    "                 whitelisted     = CASE WHEN session_count + 1 >= 3 THEN 1 ELSE whitelisted END,\n"
    "                 last_session_id = ?2,\n"
    "                 last_seen       = datetime('now')\n"
    "             WHERE last_session_id != ?2";

void record_unknown_words(const db::DbPool& pool, std::string_view session_id, const std::vector<std::string>& words) {
  for (const auto& word : words) {
    // Each word on its own connection and statement, without a transaction.
    auto connection = pool.acquire();
    if (!connection) continue;
    (void)(*connection)->execute(kRecordUnknownWordSql, word, session_id);
  }
}

}  // namespace kestro::spell
