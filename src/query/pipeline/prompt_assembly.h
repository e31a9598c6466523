// What the model is given for one question: the system prompt (the active
// persona's or the built-in one, dated, with the session type's mode text)
// and its temperature, and the messages: the learned facts with their
// acknowledgement, the session's recent messages oldest first, then the
// question with the budgeted context in front of it (as a text and image
// pair when the question came with an image).
//
// The session's latest messages and the question's vector come with the
// request, as the question has them already; every read that fails leaves
// its part out, so assembling never fails. Blocking (the statements): call
// it from the question's blocking thread. The size log line carries counts
// only, never text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/json/record.h"
#include "db/pool.h"
#include "db/sqlite.h"
#include "query/context_builder/context_builder.h"
#include "query/orchestrator/intent_router.h"

namespace kestro::query {

inline constexpr std::string_view kFactsAcknowledgement =
    "Understood. I have noted the context above and will apply it to all my responses.";

// How many of the session's latest messages go into the prompt, by the
// (lower-cased) session type, the intent and whether the question reads as a
// follow-up.
std::size_t history_window(std::string_view session_type, QueryIntent intent, bool follow_up);
// The widest window of the session type, whatever the intent and the
// follow-up: the messages to read before the question is routed.
std::size_t widest_history_window(std::string_view session_type);

// "{context}\n\n{question}", or the question alone when the context is
// empty or only white space.
std::string question_with_context(std::string_view context, std::string_view corrected_query);

// One learned fact as read from `agent_facts`.
struct LearnedFact {
  std::string category;
  std::string key;
  std::string value;
};

// The facts block: one "[HEADING]" block per category in byte order of the
// categories (facts keep their order within one), framed by the known-context
// lines. Nothing for no facts.
std::optional<std::string> format_facts_block(const std::vector<LearnedFact>& facts);

// The last message: {"role":"user","content":text}, or with an image the
// two-part content [{"type":"text",…},{"type":"image_url",…}].
json::Value user_message(std::string text, const std::optional<std::string>& image_data);

// The size line: characters of the system prompt, the bytes of every
// message's content written as JSON, the message count, their sum / 4 and
// the context's characters.
std::string prompt_size_line(std::string_view system_prompt, const json::Array& messages, std::string_view context);

struct PromptRequest {
  std::string corrected_query;
  std::string session_id;
  std::string session_type;  // lower-cased
  QueryIntent intent = QueryIntent::kSearch;
  bool follow_up = false;
  std::optional<std::string> image_data;
  std::vector<ContextSegment> segments;  // the earlier stages' blocks, in their order
  std::size_t budget = 0;                // tokens
  // The session's latest messages, newest first (chat::latest_session_messages),
  // at least as many as the window.
  std::span<const db::Row> recent_messages;
  // The corrected query's vector from the in-process embedder, which finds
  // the past sessions; nothing: no past sessions.
  std::optional<std::vector<float>> question_vector;
};

struct AssembledPrompt {
  std::string system_prompt;
  std::optional<double> temperature;
  json::Array messages;
  std::string context;
  std::string user_text;
};

AssembledPrompt build_prompt(const db::DbPool& pool, PromptRequest request, const Clock& clock = system_clock());

}  // namespace kestro::query
