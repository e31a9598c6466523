// The rules of intent routing: the meta-question phrases (an automaton over
// their bytes) and the four patterns of the IntentRouter, compiled once at
// start-up; the follow-up test. Built values are immutable; any thread may
// use them (the orchestrator keeps them behind its lock).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "text/regex.h"
#include "text/substring_automaton.h"

namespace kestro::query {

// What a question is routed to.
enum class QueryIntent : int { kSearch = 0, kChat = 1, kGroundTruth = 2 };
// "Search", "Chat", "GroundTruth" (log lines).
std::string_view debug_name(QueryIntent intent);
// "SEARCH", "CHAT", "GROUND_TRUTH" (the trace row).
std::string_view trace_name(QueryIntent intent);

// The meta phrases: the product's web domain and API host (settings, each
// left out when unset or empty), then the 40 built-in ones.
struct ProductPhrases {
  std::optional<std::string> web_domain;
  std::optional<std::string> api_host;
};
inline constexpr const char* kWebDomainVar = "KESTRO_WEB_DOMAIN";
inline constexpr const char* kApiHostVar = "KESTRO_API_HOST";
// The two settings as the environment gives them now.
ProductPhrases product_phrases_from_env();
std::vector<std::string> meta_phrases(const ProductPhrases& product);

using MetaPhraseMatcher = text::SubstringAutomaton;
// Nothing when the automaton cannot be built; the phrase test is then left
// out.
std::optional<MetaPhraseMatcher> build_meta_phrase_matcher(const std::vector<std::string>& phrases);

// The four pattern texts, in compile order.
struct IntentPatterns {
  std::string search;
  std::string chat;
  std::string opinion;
  std::string follow_up;
};
const IntentPatterns& built_in_intent_patterns();

struct IntentRouter {
  text::Regex search_regex;
  text::Regex chat_regex;
  text::Regex opinion_regex;
  text::Regex follow_up_regex;
};

// "IntentRouter regex compilation failed: <pattern name>: <PCRE2's message>"
inline constexpr std::string_view kRouterCompileFailed = "IntentRouter regex compilation failed";
Result<IntentRouter> compile_intent_regexes(const IntentPatterns& patterns = built_in_intent_patterns());

// (intent, matched): chat, then search, then opinion; none: (Search, false).
std::pair<QueryIntent, bool> match_intent_patterns(const IntentRouter& router, std::string_view text);

// Fewer than 4 words (split at Unicode white space), or follow_up_regex
// matches somewhere.
bool is_follow_up_query(const IntentRouter& router, std::string_view text);

// The matcher (when present) and the router together: the rule
// classification.
struct IntentRules {
  std::optional<MetaPhraseMatcher> matcher;
  IntentRouter router;
};
// The built-in phrases (no product phrases) and patterns. Stops the program
// if a built-in pattern does not compile (tests prove they do).
IntentRules default_intent_rules();

// (GroundTruth, true) when a meta phrase occurs, else match_intent_patterns.
std::pair<QueryIntent, bool> classify_rules(const IntentRules& rules, std::string_view text);

}  // namespace kestro::query
