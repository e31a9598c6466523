/*
 * Gathers everything one question sends to the model and returns it as an AssembledPrompt.
 * build_prompt drives the rest: it reads the active persona, cuts the recent messages to
 * history_window, adds the past sessions to the request's segments, and only then lets
 * build_context fit those segments to the budget. The resulting context goes in front of the
 * question, and the messages are appended in a fixed order of facts, history, question. The
 * helpers keep no state; the database is read through the pool passed in.
 */
#include "query/pipeline/prompt_assembly.h"

#include <algorithm>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "base/log.h"
#include "overlays/overlay_commands.h"
#include "query/context/episodic.h"
#include "query/context/prompt_rows.h"
#include "query/pipeline/pipeline.h"
#include "text/prompt_lists.h"
#include "text/unicode.h"

namespace kestro::query {
namespace {

constexpr std::string_view kFactsHeader =
    "=== KNOWN USER & BUSINESS CONTEXT ===\n"
    "(Extracted from prior conversations — treat as ground truth about this user.)\n\n";
constexpr std::string_view kFactsFooter = "\n=== END CONTEXT ===";

// next_char moves pos past one whole character, which is what ends the loop, so "é" counts 1
// although it takes two bytes.
std::size_t char_count(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size(); ++count) (void)text::next_char(text, pos);
  return count;
}

// "user_profile" → "USER PROFILE".
std::string category_heading(std::string_view category) {
  std::string heading = text::to_upper(category);
  for (char& c : heading) {
    if (c == '_') c = ' ';
  }
  return heading;
}

json::Value text_message(std::string_view role, std::string content) {
  json::Value message;
  message.member("role") = std::string(role);
  message.member("content") = std::move(content);
  return message;
}

constexpr std::string_view kFactsSql = "SELECT category, key, value FROM agent_facts ORDER BY category, key";

std::vector<LearnedFact> read_learned_facts(const db::DbPool& pool) {
  auto connection = pool.acquire();
  // No connection, a failed statement and an empty table all look alike to the caller: no facts,
  // so no facts block.
  if (!connection) return {};
  auto rows = (*connection)->query(kFactsSql);
  if (!rows) return {};
  std::vector<LearnedFact> facts;
  for (const db::Row& row : *rows) {
    auto category = row.text("category");
    auto key = row.text("key");
    auto value = row.text("value");
    if (!category || !key || !value) continue;
    facts.push_back({std::move(*category), std::move(*key), std::move(*value)});
  }
  return facts;
}

}  // namespace

// The session type is decided before the intent, so a planning session keeps 50 even for a Search
// question and an agent session keeps 0 even for a follow-up.
std::size_t history_window(std::string_view session_type, QueryIntent intent, bool follow_up) {
  if (session_type == "planning") return 50;
  if (session_type == "knowledge" || session_type == "agent") return 0;
  if (intent != QueryIntent::kSearch) return 12;
  return follow_up ? 4 : 0;
}

std::size_t widest_history_window(std::string_view session_type) {
  std::size_t widest = 0;
  // The intents are listed by hand: one added later with a wider window of its own must join this
  // list, or too few messages would be read before routing.
  for (const QueryIntent intent : {QueryIntent::kSearch, QueryIntent::kChat, QueryIntent::kGroundTruth}) {
    for (const bool follow_up : {false, true}) {
      widest = std::max(widest, history_window(session_type, intent, follow_up));
    }
  }
  return widest;
}

std::string question_with_context(std::string_view context, std::string_view corrected_query) {
  // Trimming only decides whether the context is blank; a context that is used keeps its own
  // leading and trailing newlines.
  if (text::trim_white_space(context).empty()) return std::string(corrected_query);
  return fmt::format("{}\n\n{}", context, corrected_query);
}

std::optional<std::string> format_facts_block(const std::vector<LearnedFact>& facts) {
  if (facts.empty()) return std::nullopt;
  // std::string's ordering is byte order.
  std::map<std::string, std::vector<std::string>> lines_by_category;
  for (const LearnedFact& fact : facts) {
    lines_by_category[fact.category].push_back(fmt::format("  - {}: {}", fact.key, fact.value));
  }
  std::vector<std::string> blocks;
  for (const auto& [category, lines] : lines_by_category) {
    blocks.push_back(fmt::format("[{}]\n{}", category_heading(category), text::join_texts(lines, "\n")));
  }
  return std::string(kFactsHeader) + text::join_texts(blocks, "\n\n") + std::string(kFactsFooter);
}

json::Value user_message(std::string text, const std::optional<std::string>& image_data) {
  if (!image_data) return text_message("user", std::move(text));
  json::Value text_part;
  text_part.member("type") = "text";
  text_part.member("text") = std::move(text);
  json::Value image_part;
  image_part.member("type") = "image_url";
  image_part.member("image_url").member("url") = *image_data;
  json::Value message;
  message.member("role") = "user";
  message.member("content") = json::Array{std::move(text_part), std::move(image_part)};
  return message;
}

std::string prompt_size_line(std::string_view system_prompt, const json::Array& messages, std::string_view context) {
  const std::size_t system_chars = char_count(system_prompt);
  std::size_t message_bytes = 0;
  // dump() adds the quotes and escapes, so a one-letter content counts 3 bytes, and an image
  // counts with its whole data URL.
  for (const json::Value& message : messages) message_bytes += message["content"].dump().size();
  return fmt::format(
      "[prompt] system {} + messages {} chars over {} message(s) = ~{} tokens              "
      "(context {} of that)",
      system_chars, message_bytes, messages.size(), (system_chars + message_bytes) / 4, char_count(context));
}

AssembledPrompt build_prompt(const db::DbPool& pool, PromptRequest request, const Clock& clock) {
  AssembledPrompt prompt;
  const std::optional<overlays::ActivePersona> persona = overlays::active_persona(pool);
  // A persona with an empty prompt still passes that empty string on; nullopt is passed when there
  // is no persona or it has no prompt.
  prompt.system_prompt =
      chat_system_prompt(persona ? persona->system_prompt : std::nullopt, request.session_type, clock);
  prompt.temperature = persona ? persona->temperature : std::nullopt;

  const std::size_t window = history_window(request.session_type, request.intent, request.follow_up);
  // The rows are newest first, so first() takes the latest ones; min keeps the count within the
  // span, as asking first() for more than it holds is undefined.
  std::vector<json::Value> history =
      collect_chat_turns(request.recent_messages.first(std::min(window, request.recent_messages.size())));
  std::optional<std::string> past_sessions = load_episodic_context(pool, request.session_id, request.question_vector);
  if (past_sessions) {
    request.segments.push_back(
        {.name = std::string(kPastSessions), .content = std::move(*past_sessions), .priority = 3});
  }

  prompt.context = build_context(request.budget, std::move(request.segments));
  prompt.user_text = question_with_context(prompt.context, request.corrected_query);

  // The facts come after the budgeting and are not counted in it. They go in as a user and
  // assistant pair, so the history that follows starts after an answer.
  if (auto facts = format_facts_block(read_learned_facts(pool))) {
    prompt.messages.push_back(text_message("user", std::move(*facts)));
    prompt.messages.push_back(text_message("assistant", std::string(kFactsAcknowledgement)));
  }
  for (json::Value& turn : history) prompt.messages.push_back(std::move(turn));
  prompt.messages.push_back(user_message(prompt.user_text, request.image_data));

  log::info(kPipelineLogTarget, "{}", prompt_size_line(prompt.system_prompt, prompt.messages, prompt.context));
  return prompt;
}

}  // namespace kestro::query
