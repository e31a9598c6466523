/*
 * Gates a chat session, asks the inference server for facts and upserts what comes back into
 * `agent_facts`. The database reads come first, so a session that is not due costs no inference.
 * The rows are joined into one excerpt, sent under a fixed system prompt, and the reply is parsed
 * as a JSON array whose elements are checked one by one. The pooled connection is given back
 * before the request and taken anew for each fact, so the long wait holds none.
 */
#include "query/semantic/facts.h"

#include <array>
#include <chrono>
#include <string>
#include <vector>

#include "base/log.h"
#include "chat/chat_commands.h"
#include "chat/chat_rows.h"
#include "llm/client/chat_completion.h"
#include "net/http_client.h"
#include "query/context/prompt_rows.h"
#include "shell/app_handle.h"
#include "text/unicode.h"

namespace kestro::query_semantic {

// The header's extern declaration gives this constant external linkage, which a namespace-scope
// const lacks by itself. The literal is split before `1.0)` because a hex escape takes in the hex
// digits that follow it: `\x93` joined to `1` would read as one longer escape. The categories
// named here must match kFactCategories, or their facts are dropped.
const std::string_view kFactExtractionPrompt =
    "You are a fact extractor for a personal AI assistant. Given a conversation excerpt, extract persistent facts "
    "about the user or their business that would be useful to remember in future conversations. Focus on: full "
    "name, company name, role/title, location, clients, products, communication preferences (e.g. 'prefers "
    "bullet points'), recurring topics, relationships, and any domain-specific context. Do NOT extract: temporary "
    "questions, session-specific requests, or facts already obvious from context. Return a JSON array of objects "
    "\xE2\x80\x94 each with: \"category\" (one of: user_profile, business, preference, relationship, temporal), "
    "\"key\" (snake_case short label), \"value\" (concise fact string), \"confidence\" (0.0\xE2\x80\x93"
    "1.0). "
    "Return an empty array [] if no persistent facts are found. Return ONLY the JSON array \xE2\x80\x94 no "
    "explanation, no markdown fences.";

namespace {

constexpr std::int64_t kFactMessages = 20;
constexpr std::size_t kMinFactRows = 6;
// The debug message of a skipped run spells this number out, so the two change together.
constexpr std::int64_t kFactsEvery = 8;
constexpr auto kFactTimeout = std::chrono::seconds(30);
constexpr std::string_view kFactUserPrefix = "Extract facts from this conversation:\n\n";
constexpr std::array<std::string_view, 5> kFactCategories = {"business", "temporal", "preference", "user_profile",
                                                             "relationship"};

// Temperature 0 favours the likeliest tokens, which suits extraction. A reply cut off at 512
// tokens lacks its closing bracket, so it does not parse and is dropped whole.
json::Value fact_request(const std::string& excerpt) {
  return llm_client::chat_completion_body({llm_client::chat_message("system", kFactExtractionPrompt),
                                           llm_client::chat_message("user", std::string(kFactUserPrefix) + excerpt)},
                                          {.temperature = json::Value(0.0), .max_tokens = 512, .cache_prompt = true});
}

std::string trimmed_text(const json::Value& element, std::string_view key) {
  // A member that is missing or not a text becomes the empty string, which makes the caller skip
  // the element.
  const std::string* text = element[key].if_string();
  return text != nullptr ? std::string(text::trim_white_space(*text)) : std::string();
}

bool known_category(std::string_view category) {
  for (const auto name : kFactCategories) {
    if (name == category) return true;
  }
  return false;
}

}  // namespace

// The conflict clause needs a unique index over (category, key). `excluded` is the row that could
// not go in, so the newer value, confidence and session overwrite the stored ones.
constexpr std::string_view kUpsertFactSql =
    "INSERT INTO agent_facts (category, key, value, confidence, source_session_id)\n"
    "         VALUES (?1, ?2, ?3, ?4, ?5)\n"
    "         ON CONFLICT(category, key) DO UPDATE SET\n"
    "             value             = excluded.value,\n"
    "             confidence        = excluded.confidence,\n"
    "             source_session_id = excluded.source_session_id,\n"
    "             updated_at        = CURRENT_TIMESTAMP";

void extract_session_facts(const shell::AppHandle& app, const db::DbPool& pool, std::string_view session_id,
                           const CancelToken& cancel) {
  if (cancel.cancelled()) return;
  std::vector<db::Row> rows;
  std::int64_t count = 0;
  {
    auto connection = pool.acquire();
    if (!connection) return;
    auto read = chat::latest_session_messages(**connection, session_id, kFactMessages);
    if (read) rows = std::move(*read);
    // A failed read leaves no rows and so ends here, as 5 rows do; the count is queried only past
    // this point.
    if (rows.size() < kMinFactRows || cancel.cancelled()) return;
    count = chat::count_session_messages(**connection, session_id).value_or(0);
  }
  if (count % kFactsEvery != 0) {
    log::debug(kSemanticLogTarget, "[facts] skipped at {} messages — extraction runs every 8", count);
    return;
  }

  std::string excerpt;
  for (const auto& line : query::collect_history_lines(rows)) {
    if (!excerpt.empty()) excerpt += "\n\n";
    excerpt += line;
  }
  if (cancel.cancelled()) return;
  auto response = llm_client::post_chat_completion(app.runtime().scheduler(), llm_client::LlamaAddress::kServerUrl,
                                                   fact_request(excerpt).dump(), kFactTimeout, cancel);
  // Tested ahead of the failure check, so that a cancelled request leaves no warning.
  if (cancel.cancelled()) return;
  if (!response || !response->success()) {
    log::warn(kSemanticLogTarget, "[agent-facts] extraction request failed or timed out");
    return;
  }
  auto content = llm_client::completion_content(response->body);
  if (!content) return;
  const std::string reply(text::trim_white_space(content->value_or(std::string())));
  auto facts = json::parse(reply);
  if (!facts || !facts->is_array()) {
    // The reply may hold what the user said: only its length is logged.
    log::debug(kSemanticLogTarget, "[agent-facts] LLM returned non-array: {}", reply.size());
    return;
  }

  std::size_t stored = 0;
  for (const auto& element : *facts->if_array()) {
    const std::string category = trimmed_text(element, "category");
    const std::string key = trimmed_text(element, "key");
    const std::string value = trimmed_text(element, "value");
    if (category.empty() || key.empty() || value.empty() || !known_category(category)) continue;
    // A confidence that is left out, or given as a text such as "0.9", counts as 1.0.
    const json::Value& given = element["confidence"];
    const double confidence = given.is_number() ? given.as_f64().value_or(1.0) : 1.0;
    if (cancel.cancelled()) return;
    auto connection = pool.acquire();
    if (!connection) continue;
    // This counts successful statements, not distinct rows: two elements with the same category
    // and key add 2 but leave one row.
    if ((*connection)->execute(kUpsertFactSql, category, key, value, confidence, session_id)) ++stored;
  }
  if (stored > 0) {
    log::info(kSemanticLogTarget, "[agent-facts] stored {} facts from session {}", stored,
              chat::cut_to_chars(session_id, 8));
  }
}

}  // namespace kestro::query_semantic
