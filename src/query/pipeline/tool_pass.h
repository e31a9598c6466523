// The model call of a question with its one pass of tool use. The first
// answer (512 tokens for a Search question, 384 for a Chat one) is the
// answer unless it holds fenced tool blocks; then every block is checked in
// turn (the tool table, the vault lock, the active persona's tool list, the
// user's consent, and for "web_search" the web-search policy and, once the
// prompt holds vault passages, the user's consent) and, where
// allowed, run by the safe-tool dispatcher, one after the other. The results
// go back to the model as tool messages and the second answer (768 tokens)
// is final: it is never searched for blocks, and there is no third call.
//
// A tool that needs consent is never run here: the window gets
// "tool-confirm-required" and the model a TOOL_BLOCKED result. No tool
// failure fails the question; only a failed model call does, with its text.
//
// Asynchronous: call it from the question's blocking thread; `done` runs
// once, with the answer text or the model call's error text. The persona's
// tool list is read on the blocking pool.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/record.h"
#include "base/result.h"
#include "db/pool.h"
#include "governor/governor.h"
#include "observability/thought_hop.h"
#include "query/orchestrator/intent_router.h"
#include "shell/app_handle.h"
#include "tools/tool_call.h"
#include "tools/tool_protocol.h"

namespace kestro::query {

inline constexpr std::string_view kToolConfirmEvent = "tool-confirm-required";
// The hop's tool id for the model call itself.
inline constexpr std::string_view kModelCallToolId = "llm_generate";
inline constexpr std::uint32_t kSearchMaxTokens = 512;
inline constexpr std::uint32_t kToolFollowUpMaxTokens = 768;

// The first call's token limit for the intent.
std::uint32_t first_call_max_tokens(QueryIntent intent);

struct ModelRequest {
  std::string session_id;
  std::string trace_id;
  std::string model;
  std::string system_prompt;
  std::optional<double> temperature;
  json::Array messages;
  QueryIntent intent = QueryIntent::kSearch;
  // What the web-search policy weighs before a model-chosen search goes out.
  std::string corrected_query;
  bool web_switch = true;
  // Whether the vault search of this question found passages, and whether
  // the prompt holds any: a model-chosen search could then carry their words
  // out, so it needs the user's consent.
  bool vault_had_passages = false;
  bool prompt_has_vault_passages = false;
};

using HopRecorder = std::function<void(observability::ThoughtHop)>;
using AnswerDone = std::function<void(Result<std::string>)>;

void ask_model_with_tools(const shell::AppHandle& app, std::shared_ptr<const db::DbPool> pool,
                          governor::Governor governor, ModelRequest request, HopRecorder record_hop, AnswerDone done);

// What becomes of a "web_search" call the model chose.
struct ModelWebSearch {
  enum class Verdict { kSend, kRefuse, kAskConsent };
  Verdict verdict = Verdict::kSend;
  // For kRefuse: "TOOL_BLOCKED: 'web_search' not sent — switched_off" (or
  // "… — private", "… — vault").
  std::string refusal{};
};

// The web-search policy's word on the call, asked with the question's real
// vault state: refused when the policy keeps it off the web (switched off,
// private, or vault passages found and the search not time-sensitive);
// otherwise it needs the user's consent when the prompt holds vault
// passages, and goes out when it holds none. Any other tool is kSend.
ModelWebSearch judge_model_web_search(const tools::ToolCall& call, const ModelRequest& request);

}  // namespace kestro::query
