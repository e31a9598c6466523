// The routing of one question, between its spelling correction and its
// trace: the thermal check, then the routing sequence. The sequence
// classifies the corrected query by the rules and, for a Search question of
// a session with history that reads as a follow-up, rewrites it through
// llama-server into the effective query and classifies that instead; a
// question the rules leave open goes to the intent-memory vote, else to the
// default (Search). Each question records one learning event
// ("intent_sync", "intent_knn" or "intent_default"), then gets its route
// model and the name of the model that answers it.
//
// The orchestrator lock is held only around the classifications, the
// thermal check and the route choice; never across the rewrite or
// embedding request, a statement or a spawn. Blocking: call these from the
// question's blocking thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/runtime.h"
#include "chat/chat_rows.h"
#include "db/pool.h"
#include "query/orchestrator/intent_router.h"
#include "shell/app_handle.h"

namespace kestro::app_state {
struct OrchestratorSlot;
}

namespace kestro::query {

inline constexpr std::string_view kThermalLockoutEvent = "thermal-lockout";

// Which step decided the intent, and the learning event it records.
inline constexpr std::string_view kRulesLabel = "rules";
inline constexpr std::string_view kKnnLabel = "knn";
inline constexpr std::string_view kDefaultLabel = "default";
inline constexpr std::string_view kIntentSyncEvent = "intent_sync";
inline constexpr std::string_view kIntentKnnEvent = "intent_knn";
inline constexpr std::string_view kIntentDefaultEvent = "intent_default";

// The thermal check: reads the sensors under the orchestrator lock (storing
// the thermal flag) and, when some sensor is above 80 °C, sends
// "thermal-lockout" {"max_temp":80.0,"mode":"Eco"}. Returns whether the
// machine is cool.
bool check_thermal(const shell::AppHandle& app, app_state::OrchestratorSlot& slot);

// The vector the intent-memory vote compares: Ollama's of `text` (5 s, a
// fresh client on the runtime's scheduler); nothing when Ollama is down or
// answers unusably.
std::optional<std::vector<float>> intent_embedding(Runtime& runtime, std::string_view text);

// The intent-memory vote on the effective query's vector: the candidates,
// the vote. A decision is logged with its nearest similarity and starts the
// hit-count task; anything else (no vector, no candidates, no majority)
// decides nothing, silently.
struct KnnDecision {
  QueryIntent intent = QueryIntent::kSearch;
  float similarity = 0.0f;
};
std::optional<KnnDecision> knn_intent_lookup(Runtime& runtime, const std::shared_ptr<const db::DbPool>& pool,
                                             const std::optional<std::vector<float>>& embedding);

// Gives the intent-memory vector of a text (intent_embedding, or the one the
// question already has for that text).
using IntentVectorOf = std::function<std::optional<std::vector<float>>(std::string_view text)>;

struct RoutedQuestion {
  bool follow_up = false;  // the corrected query reads as a follow-up
  bool rewritten = false;  // the rewrite ran
  std::string effective_query;
  QueryIntent intent = QueryIntent::kSearch;
  std::string_view classifier = kDefaultLabel;
  std::string route_model;
  std::string answering_model;
};

// The routing sequence for the corrected query of a session whose recent
// history (oldest first) is `history`; the effective query's vector comes
// from `vector_of`, asked only when the rules leave the question open.
RoutedQuestion route_question(const shell::AppHandle& app, app_state::OrchestratorSlot& slot,
                              const std::shared_ptr<const db::DbPool>& pool, const std::vector<chat::ChatTurn>& history,
                              std::string_view corrected_query, const IntentVectorOf& vector_of);

// The answering model: the route model for a ground-truth question and for a
// cloud provider ("claude", "openai_compat"); else the active local chat
// model. An unreadable chat_provider counts as "ollama".
std::string answering_model_for(const shell::AppHandle& app, const db::DbPool& pool, QueryIntent intent,
                                const std::string& route_model);

}  // namespace kestro::query
