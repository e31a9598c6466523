/*
 * Decides whether a question goes to the web, runs the search within a time limit and turns the
 * answer into one prompt segment plus citations. gather_web_context drives it: the cheap
 * exclusions come first, then the search policy, then the wait for the searcher. The raw result
 * string feeds two independent readers, one building the text block and one the citations, and
 * long page texts are cut to the sentences that hold the question's keywords. Once a search has
 * been issued, the segment holds either results or a failure notice, and the two recorded hops
 * frame the call.
 */
#include "query/pipeline/web_context.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/blake3.h"
#include "base/log.h"
#include "core/web-search/web_search_result.h"
#include "query/pipeline/bounded_wait.h"
#include "query/pipeline/pipeline.h"
#include "text/unicode.h"
#include "web_search_policy/web_search_policy.h"

namespace kestro::query {
namespace {

using web_search_policy::WebSearchDecision;

// The vault segment carries priority 1; results and status notices from the web share this one.
constexpr std::uint8_t kWebSegmentPriority = 2;

ContextSegment web_segment(std::string_view name, std::string content) {
  return {.name = std::string(name), .content = std::move(content), .priority = kWebSegmentPriority};
}

observability::ToolResultReceived web_result(bool success, std::size_t bytes, std::int64_t elapsed_ms) {
  return {.tool_id = std::string(kWebSearchToolId),
          .success = success,
          .output_bytes = static_cast<std::uint32_t>(bytes),
          .elapsed_ms = static_cast<std::uint32_t>(elapsed_ms)};
}

bool ends_sentence(char32_t c) { return c == U'.' || c == U'!' || c == U'?'; }

// The trimmed, non-empty sentences: each ends after ".", "!" or "?" followed
// by white space or the end; what follows the last one is a sentence too.
std::vector<std::string_view> split_sentences(std::string_view text) {
  std::vector<std::string_view> sentences;
  // A piece that is only white space is dropped, as is the empty rest after a closing full stop.
  auto keep = [&](std::size_t begin, std::size_t end) {
    const std::string_view sentence = text::trim_white_space(text.substr(begin, end - begin));
    if (!sentence.empty()) sentences.push_back(sentence);
  };
  std::size_t begin = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t c = text::next_char(text, pos);
    if (!ends_sentence(c)) continue;
    // Looks ahead on a copy, so the character after the mark is still read by the loop. In "3.5
    // euros. Call" the first point is followed by "5" and does not split; the second is followed
    // by a space and does.
    std::size_t next = pos;
    if (pos == text.size() || text::is_white_space(text::next_char(text, next))) {
      keep(begin, pos);
      begin = pos;
    }
  }
  keep(begin, text.size());
  return sentences;
}

}  // namespace

// Keywords must come in lower case, since only the sentences are lowered. Without keywords, or
// when no matching sentence fits, the start of the snippet is returned.
std::string focused_snippet(std::string_view snippet, std::span<const std::string> keywords) {
  const auto first = [&] { return std::string(text::first_chars(snippet, kWebSnippetChars)); };
  if (keywords.empty()) return first();

  struct Scored {
    std::size_t position;
    std::size_t score;
    std::string_view text;
  };
  std::vector<Scored> scored;
  const std::vector<std::string_view> sentences = split_sentences(snippet);
  for (std::size_t i = 0; i < sentences.size(); ++i) {
    const std::string lowered = text::to_lower(sentences[i]);
    // Counts the distinct entries of the keyword list found, not their occurrences, and matches
    // inside words too: "art" is found in "party".
    const auto score = static_cast<std::size_t>(std::count_if(
        keywords.begin(), keywords.end(), [&](const auto& k) { return lowered.find(k) != std::string::npos; }));
    if (score > 0) scored.push_back({i, score, sentences[i]});
  }
  // Stable, so among equal scores the earlier sentence gets the space first.
  std::stable_sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) { return a.score > b.score; });

  std::vector<Scored> taken;
  std::size_t total = 0;
  for (const Scored& sentence : scored) {
    const std::size_t chars = text::char_count(sentence.text);
    // Skips rather than stops, so a shorter, lower-scored sentence can still fill the space. With
    // a limit of 100 and ranked lengths 80, 50 and 15, the first and third are taken: 80 + 50 is
    // too much, 80 + 15 fits.
    if (total + chars > kWebSnippetChars) continue;
    total += chars;
    taken.push_back(sentence);
  }
  if (taken.empty()) return first();
  // Back to reading order, as the sentences were picked by score.
  std::sort(taken.begin(), taken.end(), [](const Scored& a, const Scored& b) { return a.position < b.position; });
  std::string out;
  for (const Scored& sentence : taken) {
    if (!out.empty()) out += ' ';
    out += sentence.text;
  }
  return out;
}

std::string build_web_results_block(std::string_view results, std::span<const std::string> keywords) {
  auto read = json::read<std::vector<web_search::WebSearchResult>>(results);
  // Results that do not read as the expected list go into the prompt unchanged, without header or
  // numbering.
  if (!read) return std::string(results);
  std::string block(kWebResultsHeader);
  std::size_t received_chars = 0;
  std::size_t kept_chars = 0;
  std::size_t n = 0;
  for (const web_search::WebSearchResult& result : *read) {
    received_chars += text::char_count(result.snippet);
    std::string kept(text::trim_white_space(result.snippet));
    // Measured after trimming, so outer white space alone never causes a cut.
    if (text::char_count(kept) > kWebSnippetChars) kept = focused_snippet(kept, keywords);
    kept_chars += text::char_count(kept);
    block += fmt::format("[{}] {}\n{}\n{}\n\n", ++n, result.title, result.url, kept);
  }
  const std::size_t block_chars = text::char_count(block);
  log::info(kPipelineLogTarget,
            "[web_results] {} result(s): page text {} -> {} chars; block {} chars (~{} prompt tokens)", read->size(),
            received_chars, kept_chars, block_chars, block_chars / 4);
  return block;
}

json::Array web_result_citations(std::string_view results) {
  json::Array citations;
  auto parsed = json::parse(results);
  const json::Array* elements = parsed ? parsed->if_array() : nullptr;
  if (elements == nullptr) return citations;
  // The id comes from the place in the array, skipped elements included: if the second of three
  // has no url, the ids are -1 and -3. This keeps -n in step with the block's [n].
  for (std::size_t i = 0; i < elements->size(); ++i) {
    const json::Value& element = (*elements)[i];
    const std::string* url = element["url"].if_string();
    if (url == nullptr || url->empty()) continue;
    const std::string* title = element["title"].if_string();
    json::Value citation;
    citation.member("chunk_id") = -static_cast<std::int64_t>(i + 1);
    citation.member("filename") = title != nullptr && !title->empty() ? *title : *url;
    citation.member("source_path") = *url;
    citations.push_back(std::move(citation));
  }
  return citations;
}

json::Value web_query_citation(std::string_view query) {
  json::Value entry;
  entry.member("kind") = "web_query";
  entry.member("query") = std::string(query);
  return entry;
}

WebContext gather_web_context(Runtime& runtime, const WebQuestion& question,
                              const std::function<void(observability::ThoughtHop)>& record_hop,
                              const WebSearcher& search) {
  WebContext out;
  // These cases leave no segment, log line or hop.
  if (question.intent != QueryIntent::kSearch || question.vault_reference || question.live_data_answered) {
    return out;
  }
  const WebSearchDecision decision = web_search_policy::needs_web_search(
      question.effective_query, question.corrected_query, question.web_switch, question.vault_had_passages);
  if (decision != WebSearchDecision::kAllowed) {
    log::info(kPipelineLogTarget, "[web_search] not sent — {}", web_search_policy::decision_text(decision));
    // Only the switched-off case is told to the model; other refusals are just logged.
    if (decision == WebSearchDecision::kSwitchedOff) {
      out.segment = web_segment(kWebSearchStatus, std::string(kWebSwitchedOffText));
    }
    return out;
  }

  // Stays set when the search fails, so the caller can tell that a query was issued.
  out.web_query = std::string(question.effective_query);
  const Clock& clock = runtime.clock();
  const SteadyTime started = clock.steady_now();
  record_hop(observability::ToolCallEmitted{.tool_id = std::string(kWebSearchToolId),
                                            .args_schema_hash = blake3_hex(question.corrected_query),
                                            .requires_confirmation = false});
  CancelToken cancel;
  // Two layers of outcome: an empty found means time ran out, an error inside it means the search
  // itself failed.
  auto found = wait_within<Result<std::string>>(
      runtime, kWebSearchLimit, [&](WebSearchDone done) { search(*out.web_query, cancel, std::move(done)); });
  const auto failed = [&] { out.segment = web_segment(kWebSearchStatus, std::string(kWebSearchFailedText)); };
  if (!found) {
    cancel.cancel();
    log::warn(kPipelineLogTarget, "[web_search] timed out after 8s — proceeding without web results");
    // Reports the limit itself as the elapsed time, not a clock reading.
    record_hop(web_result(false, 0, std::chrono::milliseconds(kWebSearchLimit).count()));
    failed();
    return out;
  }
  const std::int64_t elapsed_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.steady_now() - started).count();
  if (!*found) {
    log::warn(kPipelineLogTarget, "[web_search] failed ({}ms): {}", elapsed_ms, found->error().message);
    record_hop(web_result(false, 0, elapsed_ms));
    failed();
    return out;
  }
  const std::string& results = **found;
  // An answer this short counts as a failure and is reported with 0 bytes.
  if (results.size() < kWebResultsMinBytes) {
    log::warn(kPipelineLogTarget, "[web_search] returned empty results ({}ms)", elapsed_ms);
    record_hop(web_result(false, 0, elapsed_ms));
    failed();
    return out;
  }
  log::info(kPipelineLogTarget, "[web_search] ok — {} bytes in {}ms", results.size(), elapsed_ms);
  out.segment = web_segment(kWebResults, build_web_results_block(results, question.keywords));
  out.citations = web_result_citations(results);
  record_hop(web_result(true, results.size(), elapsed_ms));
  return out;
}

}  // namespace kestro::query
