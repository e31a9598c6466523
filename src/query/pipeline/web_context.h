// The web step of a Search question: whether the web is asked at all (the
// user's switch, private matters, vault passages that already answer a
// question that is not about current events), one cached web search of the
// effective query under 8 s, and what comes back as a context block for the
// model and as citations for the answer.
//
// A question that speaks of the user's own documents, or that live data
// already answered, never goes to the web. When the search is switched off,
// fails, times out or finds nothing, the model gets a note saying there are
// no fresh results and why, so it does not pass remembered facts off as
// current ones. Long result texts are cut to the sentences that mention the
// question's words, at most 700 characters each.
//
// gather_web_context blocks the calling thread for the search (run it off
// the runtime's task threads); the limit runs on the runtime's scheduler, so
// tests drive it with a manual clock. Nothing here fails the question.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/cancel.h"
#include "base/json/record.h"
#include "base/runtime.h"
#include "observability/thought_hop.h"
#include "query/context_builder/context_builder.h"
#include "query/orchestrator/cached_web_search.h"
#include "query/orchestrator/intent_router.h"

namespace kestro::query {

inline constexpr std::string_view kWebSearchToolId = "web_search";
inline constexpr auto kWebSearchLimit = std::chrono::seconds(8);
// A trimmed result text longer than this is cut to its best sentences.
inline constexpr std::size_t kWebSnippetChars = 700;
// Results texts shorter than this hold nothing usable ("[]", "[{}]").
inline constexpr std::size_t kWebResultsMinBytes = 5;

inline constexpr std::string_view kWebSwitchedOffText =
    "The user has turned web search off, so there are no web results. If the answer depends on facts that change "
    "over time — who holds an office, prices, scores, recent events — say that web search is off and that your "
    "information may be out of date. Do not present remembered facts as current.";
inline constexpr std::string_view kWebSearchFailedText =
    "Web search for this question failed or returned nothing just now, so there are no fresh results. If the "
    "answer depends on facts that change over time — who holds an office, prices, scores, recent events — say "
    "plainly that you could not check the web right now and that your information may be out of date. Do not "
    "present remembered facts as current.";
inline constexpr std::string_view kWebResultsHeader =
    "Use the following web search results to answer the user's question. Respond directly with the key facts — do "
    "not comment on what the results lack.\n\n";

// Sends one search: `done` gets the results text (a JSON array of
// {"title","url","snippet"}) or the error; cancelling `cancel` abandons it.
using WebSearcher = std::function<void(std::string query, CancelToken cancel, WebSearchDone done)>;

struct WebQuestion {
  QueryIntent intent = QueryIntent::kSearch;
  std::string_view effective_query{};
  std::string_view corrected_query{};
  // The effective query's keywords, which pick the sentences of long results.
  std::span<const std::string> keywords{};
  bool web_switch = true;
  bool vault_reference = false;
  bool vault_had_passages = false;
  bool live_data_answered = false;
};

struct WebContext {
  // WEB_RESULTS or WEB_SEARCH_STATUS, priority 2.
  std::optional<ContextSegment> segment;
  // One per result with an address, numbered -1, -2... by position.
  json::Array citations;
  // Set whenever a search was sent, whatever came of it.
  std::optional<std::string> web_query;
};

// The decision and, when the web may be asked, the search with its two hops
// (through `record_hop`).
WebContext gather_web_context(Runtime& runtime, const WebQuestion& question,
                              const std::function<void(observability::ThoughtHop)>& record_hop,
                              const WebSearcher& search);

// The WEB_RESULTS text: the header, then "[n] title\nurl\ntext\n\n" per
// result (a long text focused on the query's `keywords`). A results text
// that does not read as a list of results is the block unchanged, without
// the header.
std::string build_web_results_block(std::string_view results, std::span<const std::string> keywords);

// A long trimmed result text cut to at most 700 characters: the sentences
// with the most of the query's keywords (a repeated word counts per
// repetition), in their own order; its first 700 characters when no
// sentence fits or the query has no keyword.
std::string focused_snippet(std::string_view snippet, std::span<const std::string> keywords);

// The citations of the results text, read leniently: an element whose "url"
// is a non-empty text gives {"chunk_id": -(position + 1), "filename": its
// non-empty "title" or else its address, "source_path": its address}.
json::Array web_result_citations(std::string_view results);

// {"kind":"web_query","query":…}, the last of an answer's citations.
json::Value web_query_citation(std::string_view query);

}  // namespace kestro::query
