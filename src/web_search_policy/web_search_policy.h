// Whether a chat question may go to the web: personal and business questions
// (the user's own documents and affairs among them) never do, and when the
// vault already holds passages for a question only time-sensitive ones do.
// Also the reading of the user's on/off settings (the web-search switch
// among them). Fixed word lists, no state, no I/O, nothing fails; any
// thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestro::web_search_policy {

enum class WebSearchDecision : int {
  kAllowed = 0,      // search the web
  kSwitchedOff = 1,  // the user turned web search off
  kPrivate = 2,      // the question or the message reads as personal or business context
  kVault = 3,        // the vault has passages and the question is not time-sensitive
};

// The decision's fixed text for logs: "allowed", "switched_off", "private",
// "vault".
std::string_view decision_text(WebSearchDecision decision);

// `query` is the question that would be searched (a follow-up's standalone
// rewrite, or the message itself), `message` the user's message as typed,
// `enabled` the web-search switch read with parse_bool_flag, and
// `has_vault_hits` whether the vault search of this turn found a passage.
WebSearchDecision needs_web_search(std::string_view query, std::string_view message, bool enabled, bool has_vault_hits);

// An on/off setting: absent, empty or blank is on; "0", "off" and "false"
// (trimmed, any ASCII case) are off; anything else is on.
bool parse_bool_flag(std::optional<std::string_view> value);

bool is_private_context(std::string_view text);
bool is_time_sensitive(std::string_view text);
// A context word, or one with "s" or "es" added.
bool is_context_word(std::string_view word);
// A word of the user's own affairs (insurance, health, loans, rent and the
// like), or one with "s" or "es" added: private after "my" or "our".
bool is_personal_affair_word(std::string_view word);

// The text's words, lower-cased: runs of letters, digits and apostrophes
// (curly single quotes count as "'"), without apostrophes at either end and
// without a final "'s".
std::vector<std::string> split_policy_words(std::string_view text);

}  // namespace kestro::web_search_policy
