// The question path: `submit_query` carries one chat question from the
// command's arguments to the stored answer, the "chat-complete" event and the
// command's result. The driver runs its stages strictly one after the other;
// stages that are not built yet keep their place as named steps that leave
// the run unchanged, so each can be filled in where it stands.
//
// What runs today: the session record; the preemption of the memory job the
// last answer left running (preempt.h); normalisation and the injection
// screen (a rejected question stores nothing); the spelling correction
// under the corrector's lock; the direct answers without a model (two BYPASS
// rows, no trace); the thermal check, the session's history, the routing
// (follow-up rewrite, intent, route and answering models: see routing.h);
// the trace and its INTENT_CLASSIFIED hop; the ground-truth answers
// (ground_truth.h); the vault passages of a Search question with their hops
// and the answer's citations (vault_context.h); the briefing block and the
// live-data router's answer in the model's place (live_context.h); the web
// results, or the note that there are none, with their citations
// (web_context.h); the prompt (prompt_assembly.h); the semantic cache of
// Chat answers (query/semantic/cache.h: a hit stores its two rows and
// completes the trace as CACHE_HIT, with no model and no event); the answer through run_chat_inference with one
// tool pass (tool_pass.h; streamed to the window as "chat-token" events with
// the session id as `q`); the completion (learning event, audit, the
// COMPLETED hop, the trace's completion) before the screening of the
// answer; the two message rows, the cache row of a question the cache
// missed, the memory job in the background-job slot, and "chat-complete".
//
// A model failure answers its error text, stores nothing and marks the
// trace FAILED; a failing row answers the database's text (a row already
// written stays). Events go to the window "main" or, under serve and invoke,
// to the headless sink; with neither they are dropped and the command still
// answers. The locks of the question (orchestrator, spell corrector, job
// slot) are MemoryLocks: the test build stops at any statement or request
// made while one is held. Tasks started after the answer get copies of what
// they need and nobody waits for them; no question starts once the program
// is stopping. The stages get the forms of the question's texts (normalised,
// screened, lower-cased, keywords, the two embedders' vectors), each made
// once per text (question_forms.h), and the session's latest messages, read
// once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/json/record.h"
#include "base/result.h"
#include "db/pool.h"
#include "shell/dispatch.h"

namespace kestro::app_state {
struct AppState;
struct SpellCorrectorSlot;
}  // namespace kestro::app_state

namespace kestro::query {

inline constexpr std::string_view kPipelineLogTarget = "kestro_desktop::query::pipeline";
inline constexpr std::string_view kChatCompleteEvent = "chat-complete";
inline constexpr std::string_view kDefaultSessionType = "chat";
// The answer's token limit for a chat question.
inline constexpr std::uint32_t kChatMaxTokens = 384;

// The arguments of submit_query as the command decodes them.
struct QueryArgs {
  std::string text;
  std::string session_id;
  std::optional<std::string> session_type;
  std::optional<bool> stream;  // decoded, never read: the model call decides
  std::optional<std::string> image_data;
};

// The chat system prompt: "Current date: …" and an empty line, the persona's
// prompt (the built-in persona when there is none), then the mode text of a
// "knowledge" or "planning" session (`session_type` already lower-cased).
std::string chat_system_prompt(const std::optional<std::string>& persona_prompt, std::string_view session_type,
                               const Clock& clock = system_clock());

// The answer payload {"citations","model","response","session_id"}, keys in
// byte order. A model's answer to a Search question made while a PIN is set
// and the vault locked (so without the documents) also carries
// "vault_locked": true; one made while the vault file is damaged (a read
// met damage, so again without the documents) carries "vault_damaged": true.
json::Value answer_payload(const json::Array& citations, std::string_view model, std::string_view response,
                           std::string_view session_id);

// Runs one question; `done` gets the answer payload or the error text, once,
// on a thread of the runtime. Blocks on the database: call it off the
// runtime's task threads.
void run_query_pipeline(const shell::AppHandle& app, std::shared_ptr<app_state::AppState> state,
                        std::shared_ptr<const db::DbPool> pool, std::shared_ptr<app_state::SpellCorrectorSlot> spell,
                        QueryArgs args, std::function<void(Result<json::Value>)> done);

// The steps of a question, in the order they run.
enum class QueryStage : std::uint8_t {
  kSession,       // the session record
  kPreempt,       // the last answer's memory job cancelled
  kScreen,        // normalisation and the injection screen
  kSpelling,      // the spelling correction
  kDirectAnswer,  // small talk, arithmetic, dates, conversions
  kThermal,       // the thermal check
  kHistory,       // the session's recent messages
  kRouting,       // rules, follow-up rewrite, nearest neighbours, models
  kTrace,         // the trace and its first hop
  kGroundTruth,   // questions about the assistant and the vault
  kRetrieval,     // the vault's passages
  kBriefing,      // the briefing block and live data
  kWebSearch,     // the web's results
  kPrompt,        // the system prompt and the messages
  kCacheLookup,   // the semantic cache (its embedding and its rows)
  kCompletion,    // the model's answer, streamed
  kRowsAndSend,   // screening, citations, the two rows, "chat-complete"
};
std::string_view stage_name(QueryStage stage);

// When one question began and ended on the runtime's steady clock (from the
// driver's start to its result's hand-over), and each step it ran with its
// own start and end, in order.
struct QueryTimings {
  struct Span {
    QueryStage stage;
    SteadyTime began{};
    SteadyTime ended{};
  };
  std::string session_id;
  SteadyTime began{};
  SteadyTime ended{};
  std::vector<Span> stages;
};

// Gets every question's timings as its result is handed over (on that
// thread, before `done`); none by default, and then nothing is timed.
// Process-wide, for the query benchmark; nullptr removes it.
void set_query_timings_observer(std::function<void(const QueryTimings&)> observer);

// submit_query: answers the payload as a JSON object.
Status register_pipeline_commands(shell::CommandRegistry& registry);

}  // namespace kestro::query
