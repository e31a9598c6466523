#include "query/pipeline/prompt_assembly.h"

#include <future>
#include <map>
#include <memory>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/log.h"
#include "chat/chat_commands.h"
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

std::vector<json::Value> read_history_messages(const db::DbPool& pool, std::string_view session_id,
                                               std::size_t window) {
  if (window == 0) return {};
  auto rows = chat::latest_session_messages(pool, session_id, static_cast<std::int64_t>(window));
  if (!rows) return {};
  return collect_chat_turns(*rows);
}

constexpr std::string_view kFactsSql = "SELECT category, key, value FROM agent_facts ORDER BY category, key";

std::vector<LearnedFact> read_learned_facts(const db::DbPool& pool) {
  auto connection = pool.acquire();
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

// The history on a thread of its own while the past sessions are read here;
// both are done when this returns. Not on the blocking pool: the question
// runs on one of its threads, and with every one of them in this step a read
// queued there would never start.
std::pair<std::optional<std::string>, std::vector<json::Value>> read_past_and_history(
    const shell::AppHandle& app, const db::DbPool& pool, const PromptRequest& request, std::size_t window) {
  std::future<std::vector<json::Value>> history;
  try {
    history = std::async(std::launch::async, [&pool, &request, window] {
      return read_history_messages(pool, request.session_id, window);
    });
  } catch (const std::system_error&) {
    // No thread to be had: the history is read after the past sessions.
  }
  std::optional<std::string> sessions = load_episodic_context(app, pool, request.session_id, request.corrected_query);
  return {std::move(sessions),
          history.valid() ? history.get() : read_history_messages(pool, request.session_id, window)};
}

}  // namespace

std::size_t history_window(std::string_view session_type, QueryIntent intent, bool follow_up) {
  if (session_type == "planning") return 50;
  if (session_type == "knowledge" || session_type == "agent") return 0;
  if (intent != QueryIntent::kSearch) return 12;
  return follow_up ? 4 : 0;
}

std::string question_with_context(std::string_view context, std::string_view corrected_query) {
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
  for (const json::Value& message : messages) message_bytes += message["content"].dump().size();
  return fmt::format("[prompt] system {} + messages {} chars over {} message(s) = ~{} tokens              "
                     "(context {} of that)",
                     system_chars, message_bytes, messages.size(), (system_chars + message_bytes) / 4,
                     char_count(context));
}

AssembledPrompt build_prompt(const shell::AppHandle& app, const db::DbPool& pool, PromptRequest request,
                             const Clock& clock) {
  AssembledPrompt prompt;
  const std::optional<overlays::ActivePersona> persona = overlays::active_persona(pool);
  prompt.system_prompt =
      chat_system_prompt(persona ? persona->system_prompt : std::nullopt, request.session_type, clock);
  prompt.temperature = persona ? persona->temperature : std::nullopt;

  const std::size_t window = history_window(request.session_type, request.intent, request.follow_up);
  auto [past_sessions, history] = read_past_and_history(app, pool, request, window);
  if (past_sessions) {
    request.segments.push_back({.name = std::string(kPastSessions), .content = std::move(*past_sessions), .priority = 3});
  }

  prompt.context = build_context(request.budget, std::move(request.segments));
  prompt.user_text = question_with_context(prompt.context, request.corrected_query);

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
