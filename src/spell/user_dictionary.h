// The user dictionary's writer: per word the user typed that the corrector
// did not know, in how many sessions it was typed (a change of session
// counts), whitelisted from the third on. The corrector reads the
// whitelisted words at its next build.
//
// Blocking: one statement per word on a pooled connection (run it on the
// blocking pool). A failing statement skips only its word; nothing is
// reported.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "db/pool.h"

namespace kestro::spell {

void record_unknown_words(const db::DbPool& pool, std::string_view session_id, const std::vector<std::string>& words);

}  // namespace kestro::spell
