/*
 * Sorts a question into ground truth, search or chat by fixed rules, and tells separately whether
 * it leans on the conversation before it. classify_rules tries the meta phrases first and then
 * match_intent_patterns, which tests the chat, search and opinion patterns in that order; the
 * first match decides. The bool beside the intent is true when a rule matched and false when
 * search is only the fallback. The phrases are compared byte for byte while the patterns ignore
 * case, so the case of the text can change the result. The patterns are compiled once into an
 * IntentRouter, which the matching functions only read.
 */
#include "query/orchestrator/intent_router.h"

#include <fmt/format.h>
#include <cstdlib>

#include "base/panic.h"
#include "base/utf8.h"
#include "text/unicode.h"

namespace kestro::query {
namespace {

// Questions about the assistant itself and about what the vault holds.
// Matched byte for byte (lower case as written), anywhere in the text.
constexpr std::string_view kBuiltInMetaPhrases[] = {
    "what is kestro",       "what are you",
    "who are you",          "what can you do",
    "what can kestro",      "how does kestro",
    "tell me about kestro", "brain overlay",
    "custom brain",         "ai brain",
    "ai personality",       "knowledge vault",
    "what is the vault",    "what is the knowledge",
    "what is planning",     "what is agent",
    "kestro features",      "kestro help",
    "kestro vault",         "who owns the vault",
    "who owns you",         "who made you",
    "who created you",      "who made kestro",
    "who created kestro",   "who owns kestro",
    "what is your vault",   "what is my vault",
    "what's in my vault",   "what is in my vault",
    "list my vault",        "vault contents",
    "vault inventory",      "what have i indexed",
    "how many documents",   "how many files",
    "what files do i have", "what documents do i have",
    "show my vault",        "what do i have in my vault",
};

// Questions that want the vault, live data or the web.
constexpr std::string_view kSearchPattern =
    R"re((?i)\b(where|find|search|show me|locate|retrieve|what did|what was|what were|what happened|when did|)re"
    R"re(when was|who said|who were|who was|about|discussed|mentioned|noted|recorded|today|current|latest|)re"
    R"re(recent|live|price|rate|cost|stock|weather|news|forecast|who is|what is|what are|how much|how many|)re"
    R"re(tell me about|tell me what|summarise|summarize my)\b)re";

// Conversation that needs no retrieval. Extended mode: white space and line
// breaks carry no meaning; "#" starts a comment line.
constexpr std::string_view kChatPattern = R"re((?ix)
# Greetings
  ^\s*(hello|hi|hey|howdy|greetings|
  good\s+(morning|afternoon|evening|night)|
  sup|what'?s\s+up)[!,.\s]*$
|
# Short acknowledgements
  ^\s*((ok|okay|thanks|thank\s+you|cheers|great|perfect|cool)[!,.\s]+)?
  (ok|okay|thanks|thank\s+you|sure|got\s+it|understood|alright|
  great|perfect|cool|cheers|noted|sounds\s+good|
  i\s+see|i\s+understand|makes\s+sense|you'?re\s+right|
  that('?s|\s+is|\s+was)\s+(right|correct|true|helpful|clear|good|great|
  interesting|fair\s+enough))[!,.\s]*$
|
# Meta-AI questions
  \b(who\s+are\s+you|what\s+are\s+you|
  are\s+you\s+an?\s+(ai|bot|assistant|human|person)|
  what\s+can\s+you\s+do|what('?s|\s+is)\s+your\s+name|
  do\s+you\s+have\s+feelings|are\s+you\s+sentient|are\s+you\s+conscious)\b
|
# Explicit creative requests
  \b(tell\s+me\s+a\s+joke|
  write\s+(me\s+)?(a\s+)?(poem|story|song|haiku|limerick|essay)|
  make\s+up\s+a\s+(story|joke)|compose\s+a\s+(poem|song)|
  give\s+me\s+a\s+joke)\b
|
# Explanatory how-questions
  \bhow\s+(does|do|did|would|could|should|can|will|to)\b
|
# Causal why-questions
  \bwhy\s+(is|are|does|do|would|should|did|can|
  can'?t|won'?t|doesn'?t|don'?t|isn'?t|aren'?t|was|were)\b
|
# Explanation / clarification requests
  \b(explain|clarify|elaborate)\b
|
# Confusion / not understanding
  \bi\s+(don'?t|do\s+not)\s+understand\b
|
# Confusion / not understanding
  \bi'?m\s+(confused|not\s+sure\s+(what|how|why|if))\b
|
# Confusion / not understanding
  \bwhat\s+do\s+you\s+mean\b
|
# Example requests (intercepted before show-me hits search_regex)
  \b(can\s+you\s+(give|show)\s+(me\s+)?(an?\s+)?(example|illustration|demo)|
  give\s+me\s+an?\s+example)\b
|
# Reworking the previous answer (needs history, not retrieval)
  \b(rephrase|reword|simplify|shorten)\b
|
# Reworking the previous answer (needs history, not retrieval)
  \b(summari[sz]e|translate)\s+(that|this|it)\b
)re";

// Opinions, advice, comparisons and continuations: conversation too, but
// tested after search_regex.
constexpr std::string_view kOpinionPattern = R"re((?ix)
# AI opinion / preference requests
  \b(what\s+do\s+you\s+think\s+(about|of)?|do\s+you\s+like|
  what('?s|\s+is)\s+your\s+(favourite|favorite|opinion\s+on|
  take\s+on|view\s+on))\b
|
# Advice / recommendation (no specific live data needed)
  \b(what\s+should\s+(i|we)\s+(do|use|choose|pick|go\s+with|try)|
  what\s+would\s+you\s+(suggest|recommend|do\s+in\s+my\s+place)|
  which\s+would\s+you\s+(choose|recommend|prefer|suggest)|
  which\s+(is|would\s+be)\s+(better|best|recommended))\b
|
# Comparison / contrast
  \b(difference\s+between|
  pros?\s+and\s+cons?|
  advantages?\s+(and|vs\.?)\s+disadvantages?|
  compare\s+the\s+two|
  better\s+or\s+worse)\b
|
# Conversational continuations
  \b(tell\s+me\s+more|keep\s+going|and\s+then\s+what|
  what\s+came\s+next|go\s+on\s+please)\b
|
# Correctness checks (is this right/correct — not currency checks)
  \b(is\s+(this|that|it)\s+(right|correct|accurate|wrong|incorrect))\b
)re";

// Words that lean on the conversation before, or a question that opens
// with a conjunction.
constexpr std::string_view kFollowUpPattern =
    R"re((?i)\b(it|its|that|this|these|those|them|they|their|he|him|his|she|her|there|the same|same one|)re"
    R"re(that one|this one|the (first|second|last|latest|previous|other) one|another|the other|also|)re"
    R"re(what about|how about|what else|compared (to|with)|tell me more|go on|continue|expand|elaborate)\b|)re"
    R"re(^\s*(and|or|but|so|then)\b)re";

// Three words or fewer count as a follow-up without a look at the pattern; four or more are left
// to follow_up_regex.
constexpr std::size_t kFollowUpBelowWords = 4;

// A variable that is unset or not valid UTF-8 gives nullopt. One that is set but empty gives "",
// which meta_phrases drops. The value is copied because the storage behind getenv may change when
// the environment does.
std::optional<std::string> env_setting(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !utf8::is_valid(value)) return std::nullopt;
  return std::string(value);
}

}  // namespace

// The switch has no default, so a compiler can warn when a new intent is not handled. kSearch
// leaves the switch and shares the last return with values outside the enum.
std::string_view debug_name(QueryIntent intent) {
  switch (intent) {
    case QueryIntent::kChat:
      return "Chat";
    case QueryIntent::kGroundTruth:
      return "GroundTruth";
    case QueryIntent::kSearch:
      break;
  }
  return "Search";
}

// Same structure as debug_name with another spelling, so a new intent has to be added to both.
std::string_view trace_name(QueryIntent intent) {
  switch (intent) {
    case QueryIntent::kChat:
      return "CHAT";
    case QueryIntent::kGroundTruth:
      return "GROUND_TRUTH";
    case QueryIntent::kSearch:
      break;
  }
  return "SEARCH";
}

ProductPhrases product_phrases_from_env() { return {env_setting(kWebDomainVar), env_setting(kApiHostVar)}; }

// The product's settings come before the built-in phrases. Nothing is removed as a duplicate and
// nothing is changed to lower case, so a setting is searched for exactly as it was written.
std::vector<std::string> meta_phrases(const ProductPhrases& product) {
  std::vector<std::string> phrases;
  // An empty phrase would occur in every text: an unset or empty setting is
  // left out.
  for (const auto& setting : {product.web_domain, product.api_host}) {
    if (setting && !setting->empty()) phrases.push_back(*setting);
  }
  for (const auto phrase : kBuiltInMetaPhrases) phrases.emplace_back(phrase);
  return phrases;
}

// An empty result means there is no matcher. classify_rules then skips the ground-truth step and
// goes by the patterns alone.
std::optional<MetaPhraseMatcher> build_meta_phrase_matcher(const std::vector<std::string>& phrases) {
  return text::SubstringAutomaton::build(phrases);
}

const IntentPatterns& built_in_intent_patterns() {
  // Built on the first call, which the language makes safe across threads, and kept until the
  // program ends, so callers may hold on to the reference.
  static const IntentPatterns patterns{std::string(kSearchPattern), std::string(kChatPattern),
                                       std::string(kOpinionPattern), std::string(kFollowUpPattern)};
  return patterns;
}

// Stops at the first pattern that does not compile, so a router exists only with all four. The
// error joins the common prefix, the pattern's name and the reason, as in "...: chat_regex: ...",
// to show which one to look at.
Result<IntentRouter> compile_intent_regexes(const IntentPatterns& patterns) {
  auto compile = [](std::string_view name, std::string_view pattern) -> Result<text::Regex> {
    auto regex = text::Regex::compile(pattern);
    if (!regex) return fail(fmt::format("{}: {}: {}", kRouterCompileFailed, name, regex.error().message));
    return regex;
  };
  KESTRO_TRY(text::Regex search, compile("search_regex", patterns.search));
  KESTRO_TRY(text::Regex chat, compile("chat_regex", patterns.chat));
  KESTRO_TRY(text::Regex opinion, compile("opinion_regex", patterns.opinion));
  KESTRO_TRY(text::Regex follow_up, compile("follow_up_regex", patterns.follow_up));
  // The four values have the same type and are assigned by position. Swapping two would still
  // compile and would quietly change the routing, so keep the order of the fields in IntentRouter.
  return IntentRouter{std::move(search), std::move(chat), std::move(opinion), std::move(follow_up)};
}

std::pair<QueryIntent, bool> match_intent_patterns(const IntentRouter& router, std::string_view text) {
  // Chat goes first because its phrases often contain search words: "how does the weather forecast
  // work" is chat by "how does", although "weather" would also match the search pattern.
  if (router.chat_regex.search(text)) return {QueryIntent::kChat, true};
  if (router.search_regex.search(text)) return {QueryIntent::kSearch, true};
  // Tested after search, so "what do you think about the news" stays a search because of "about"
  // and "news", while "is this correct" gets here and becomes chat.
  if (router.opinion_regex.search(text)) return {QueryIntent::kChat, true};
  // Nothing matched: "draw a tree" falls back to search, and false lets the caller tell this from
  // a real match.
  return {QueryIntent::kSearch, false};
}

// Short texts count without further checks, the empty one included. "and what does the contract
// say" has six words and is a follow-up only because it opens with "and"; "what is the capital of
// France" has six as well and is none.
bool is_follow_up_query(const IntentRouter& router, std::string_view text) {
  if (text::split_white_space(text).size() < kFollowUpBelowWords) return true;
  return router.follow_up_regex.search(text);
}

IntentRules default_intent_rules() {
  auto router = compile_intent_regexes();
  // The built-in patterns are part of the program, so one that fails to compile is a programming
  // error and ends in a panic instead of an error for the caller.
  if (!router) panic(router.error().message);
  // The empty ProductPhrases leaves only the built-in phrases; the environment is not read here.
  return IntentRules{build_meta_phrase_matcher(meta_phrases({})), std::move(*router)};
}

std::pair<QueryIntent, bool> classify_rules(const IntentRules& rules, std::string_view text) {
  // The phrases outrank the patterns: "how many files mention rent" is ground truth although "how
  // many" is also a search word. With a capital "How" the phrase no longer matches and the same
  // question becomes a search. "who are you" stands in both lists, so it is ground truth with a
  // matcher and chat without one.
  if (rules.matcher && rules.matcher->occurs_in(text)) return {QueryIntent::kGroundTruth, true};
  return match_intent_patterns(rules.router, text);
}

}  // namespace kestro::query
