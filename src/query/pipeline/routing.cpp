/*
 * Settles a question's intent, the text that goes on, and the model that answers. route_question
 * drives it: rules first, on the corrected query or its rewrite, then the intent-memory vote, then
 * Search; the intent picks the route model, and answering_model_for turns that into the answering
 * name. The orchestrator slot is shared, so it is locked in short separate scopes, and each scope
 * checks anew whether an orchestrator is there. A missing orchestrator, vector or table row
 * weakens the routing but does not stop it.
 */
#include "query/pipeline/routing.h"

#include <mutex>
#include <utility>

#include "app_state/app_state.h"
#include "base/log.h"
#include "base/memory_lock.h"
#include "config/config_store.h"
#include "db/db_startup.h"
#include "intent_memory/intent_knn.h"
#include "llm/inference/chat_inference.h"
#include "llm/model_manager/model_settings.h"
#include "metrics/learning_events.h"
#include "net/http_client.h"
#include "query/context/prompt_rows.h"
#include "query/orchestrator/orchestrator.h"
#include "query/orchestrator/query_rewrite.h"
#include "query/pipeline/pipeline.h"

namespace kestro::query {
namespace {

// The rule classification and the follow-up test of `text`, under the lock.
// Without an orchestrator nothing matches and nothing is a follow-up.
struct RuleVerdict {
  QueryIntent intent = QueryIntent::kSearch;
  bool matched = false;
  bool follow_up = false;
};
RuleVerdict classify_locked(app_state::OrchestratorSlot& slot, std::string_view text, bool with_follow_up) {
  MemoryLock lock(slot.mu, "orchestrator");
  if (!slot.orchestrator) return {};
  const auto [intent, matched] = classify_meta_intent_matched(*slot.orchestrator, text);
  // The short circuit leaves follow_up false on the second pass, whatever the text.
  const bool follow_up = with_follow_up && is_follow_up_query(slot.orchestrator->rules().router, text);
  return {intent, matched, follow_up};
}

}  // namespace

bool check_thermal(const shell::AppHandle& app, app_state::OrchestratorSlot& slot) {
  // Without an orchestrator there is nothing to measure with, so the machine counts as cool and no
  // event goes out.
  bool cool = true;
  {
    MemoryLock lock(slot.mu, "orchestrator");
    if (slot.orchestrator) cool = thermal_ok(*slot.orchestrator);
  }
  if (!cool) {
    // Fixed values: the measured temperature is not sent.
    json::Value payload;
    payload.member("max_temp") = static_cast<double>(kHotAboveCelsius);
    payload.member("mode") = "Eco";
    app.emit(kThermalLockoutEvent, payload);
  }
  return cool;
}

std::optional<std::vector<float>> intent_embedding(Runtime& runtime, std::string_view text) {
  net::HttpClient client(net::HttpClientOptions{.scheduler = &runtime.scheduler()});
  return intent_memory::embed_with_ollama(client, text);
}

std::optional<KnnDecision> knn_intent_lookup(Runtime& runtime, const std::shared_ptr<const db::DbPool>& pool,
                                             const std::optional<std::vector<float>>& embedding) {
  // Leaves before the table is read, so a failed embedding costs no statement.
  if (!embedding) return std::nullopt;
  // A failing read counts as an empty table.
  auto rows = intent_memory::read_knn_candidates(*pool);
  auto vote = intent_memory::vote_nearest_intents(rows ? collect_intent_examples(*rows, *embedding)
                                                       : std::vector<intent_memory::IntentExample>{});
  if (!vote) return std::nullopt;
  // The vote knows only Chat or not Chat, so it can never yield a ground-truth intent. The hit
  // count is posted with its own copy of the vector and a share of the pool, since the task may
  // outlive this call.
  const KnnDecision decision{vote->chat ? QueryIntent::kChat : QueryIntent::kSearch, vote->similarity};
  log::info(kPipelineLogTarget, "[intent/knn] hit score={:.3f} → {}", decision.similarity, debug_name(decision.intent));
  (void)runtime.post_blocking([pool, query = *embedding] { intent_memory::record_intent_memory_hit(*pool, query); });
  return decision;
}

std::string answering_model_for(const shell::AppHandle& app, const db::DbPool& pool, QueryIntent intent,
                                const std::string& route_model) {
  // Leaves before any config read, so neither the provider nor the active model can change the
  // answer here.
  if (intent == QueryIntent::kGroundTruth) return route_model;
  auto store = db::shared_credential_store(app);
  if (!store) return llm::resolve_active_chat_model(app);
  std::string provider = "ollama";
  // Two things can be absent: the read may fail, or it may succeed without a value. Either way the
  // provider stays "ollama".
  if (auto value = config::read_config_value(pool, **store, llm::kChatProviderKey); value && *value) {
    provider = std::move(**value);
  }
  if (provider == llm::kClaudeProvider || provider == llm::kOpenAiCompatProvider) return route_model;
  return llm::load_active_chat_model(pool, **store);
}

RoutedQuestion route_question(const shell::AppHandle& app, app_state::OrchestratorSlot& slot,
                              const std::shared_ptr<const db::DbPool>& pool, const std::vector<chat::ChatTurn>& history,
                              std::string_view corrected_query, const IntentVectorOf& vector_of) {
  RoutedQuestion out;
  out.effective_query = std::string(corrected_query);
  RuleVerdict verdict = classify_locked(slot, corrected_query, /*with_follow_up=*/true);
  // Kept now, because the second classification below replaces the verdict and does not test for a
  // follow-up.
  out.follow_up = verdict.follow_up;
  // A Search verdict is also what unmatched text gets, so both claimed and unclaimed searches can
  // be rewritten; Chat and ground-truth questions keep their wording.
  if (verdict.intent == QueryIntent::kSearch && !history.empty() && verdict.follow_up) {
    out.rewritten = true;
    out.effective_query = rewrite_follow_up(app.runtime().scheduler(), corrected_query, history);
    // Lengths only: the log never holds the question.
    log::info(kPipelineLogTarget, "[contextualize] {} → {}", corrected_query.size(), out.effective_query.size());
    verdict = classify_locked(slot, out.effective_query, /*with_follow_up=*/false);
  }

  std::string_view event;
  // Tests the match and not the intent, since Search is both a rule's result and the fallback. The
  // vector is requested in the next condition, so a rule match saves the embedding request.
  if (verdict.matched) {
    out.intent = verdict.intent;
    out.classifier = kRulesLabel;
    event = kIntentSyncEvent;
  } else if (auto knn = knn_intent_lookup(app.runtime(), pool, vector_of(out.effective_query))) {
    out.intent = knn->intent;
    out.classifier = kKnnLabel;
    event = kIntentKnnEvent;
  } else {
    out.intent = QueryIntent::kSearch;
    out.classifier = kDefaultLabel;
    event = kIntentDefaultEvent;
  }
  metrics::spawn_learning_event(app.runtime(), *pool, std::string(event));

  {
    MemoryLock lock(slot.mu, "orchestrator");
    out.route_model =
        slot.orchestrator ? select_route_model(*slot.orchestrator, out.intent) : std::string(kDefaultRouteModel);
  }
  // Outside the lock, as it reads the config through the pool.
  out.answering_model = answering_model_for(app, *pool, out.intent, out.route_model);
  return out;
}

}  // namespace kestro::query
