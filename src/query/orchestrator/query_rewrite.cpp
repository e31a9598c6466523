/*
 * Turns a follow-up into a standalone question by asking llama-server, and joins it to an earlier
 * question when that does not work out. rewrite_follow_up posts the body from
 * rewrite_request_body, then puts the outcome through four checks in order: transport, HTTP
 * status, JSON, and accept_rewrite. A failed check logs one warning and returns
 * fallback_standalone_query, so the caller gets a query in either case.
 */
#include "query/orchestrator/query_rewrite.h"

#include "base/json/record.h"
#include "base/log.h"
#include "llm/client/chat_completion.h"
#include "llm/prompts/prompts.h"
#include "net/http_client.h"
#include "text/unicode.h"

namespace kestro::query {
namespace {

// The result is a view into `text`, so it must not outlive the string behind it.
std::string_view trim_quotes(std::string_view text) {
  while (!text.empty() && text.front() == '"') text.remove_prefix(1);
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  return text;
}

}  // namespace

std::string rewrite_request_body(std::string_view follow_up, const std::vector<chat::ChatTurn>& history) {
  json::Array messages = {llm_client::chat_message("system", llm::kQueryRewritePrompt),
                          llm_client::chat_message("user", llm::format_recent_turns(follow_up, history))};
  return llm_client::chat_completion_body(
             std::move(messages),
             {.temperature = json::Value(0.0), .max_tokens = kRewriteMaxTokens, .cache_prompt = true})
      .dump();
}

std::optional<std::string> accept_rewrite(std::string_view follow_up, std::string_view answer) {
  // The first trim brings the quotes to the ends, and the last one removes the blanks that were
  // inside them: "" What now? "" gives What now? without quotes or blanks. Quotes around nothing
  // but blanks end up empty.
  const std::string_view cleaned = text::trim_white_space(trim_quotes(text::trim_white_space(answer)));
  if (cleaned.empty()) return std::nullopt;
  if (text::trim_white_space(follow_up).ends_with('?') && !cleaned.ends_with('?')) return std::nullopt;
  return std::string(cleaned);
}

std::string fallback_standalone_query(std::string_view follow_up, const std::vector<chat::ChatTurn>& history) {
  for (auto it = history.rbegin(); it != history.rend(); ++it) {
    if (it->role != "user") continue;
    // The cut counts characters before the trim, so leading white space uses up part of the 200.
    const std::string earlier = chat::cut_to_chars(it->content, kFallbackChars);
    return std::string(text::trim_white_space(earlier)) + " " + std::string(text::trim_white_space(follow_up));
  }
  return std::string(follow_up);
}

std::string rewrite_follow_up(Scheduler& scheduler, std::string_view corrected_query,
                              const std::vector<chat::ChatTurn>& history) {
  auto response = llm_client::post_chat_completion(scheduler, llm_client::LlamaAddress::kServerHost,
                                                   rewrite_request_body(corrected_query, history), kRewriteTimeout);
  if (!response) {
    if (net::failure_kind(response.error()) == net::FailureKind::kTimedOut) {
      log::warn(kRewriteLogTarget, "[query_rewrite] timed out (>{} ms) — using fallback",
                std::chrono::duration_cast<std::chrono::milliseconds>(kRewriteTimeout).count());
    } else {
      log::warn(kRewriteLogTarget, "[query_rewrite] request error: {} — using fallback", response.error().message);
    }
    return fallback_standalone_query(corrected_query, history);
  }
  // Checked before the body is parsed, as an error reply need not be JSON.
  if (!response->success()) {
    log::warn(kRewriteLogTarget, "[query_rewrite] HTTP {} — using fallback", net::status_text(response->status));
    return fallback_standalone_query(corrected_query, history);
  }
  auto content = llm_client::completion_content(response->body);
  if (!content) {
    log::warn(kRewriteLogTarget, "[query_rewrite] JSON parse error: {} — using fallback", content.error().message);
    return fallback_standalone_query(corrected_query, history);
  }
  // A reply without text content, such as an empty choices list, becomes an empty answer here and
  // is rejected below with length 0, not reported as a parse error.
  const std::string answer = content->value_or(std::string());
  auto accepted = accept_rewrite(corrected_query, answer);
  if (!accepted) {
    // The answer's length in bytes stands in for the answer itself.
    log::warn(kRewriteLogTarget, "[query_rewrite] rejected {} (empty or not a question) — using fallback",
              answer.size());
    return fallback_standalone_query(corrected_query, history);
  }
  log::debug(kRewriteLogTarget, "[query_rewrite] {} → {}", corrected_query.size(), accepted->size());
  return std::move(*accepted);
}

}  // namespace kestro::query
