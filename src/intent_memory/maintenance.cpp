/*
 * Keeps the intent_memory table in shape at program start. One job on the blocking pool ages and
 * culls the learned rows, then passes a shared run to the seeding attempts; an attempt compares
 * the built-in examples with the stored seed texts, embeds and inserts what is absent, and tells
 * whether to try again. During a pause the timer's callback keeps the run alive, and on_end is
 * called when its last holder lets go. Progress lives in the table, so a later attempt or start
 * goes on from the rows already there.
 */
#include "intent_memory/maintenance.h"

#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/log.h"
#include "base/pause.h"
#include "core/vault-engine/index/vectors.h"
#include "db/sqlite.h"
#include "intent_memory/ollama_embed.h"
#include "intent_memory/seed_examples.h"
#include "net/http_client.h"

namespace kestro::intent_memory {
namespace {

// Above the 0.3 that the vote's candidate read asks for, so a seed can vote as soon as it is
// inserted.
constexpr double kSeedConfidence = 0.5;
constexpr std::string_view kSeedSource = "seed";

// "Ok(n)" for a statement that changed n rows, "Err(...)" with the
// database's text for one that failed.
std::string outcome_text(const db::DbPool& pool, std::string_view sql) {
  auto connection = pool.acquire();
  if (!connection) return fmt::format("Err({})", connection.error().message);
  auto changed = (*connection)->execute(sql);
  if (!changed) return fmt::format("Err({})", changed.error().message);
  return fmt::format("Ok({})", *changed);
}

// The loss is per start, not per day: 0.8 becomes 0.776, then 0.75272, and drops below 0.1 at the
// 69th start after the row has passed 60 days.
constexpr std::string_view kAgeLearned =
    "UPDATE intent_memory SET confidence = confidence * 0.97 WHERE source != 'seed' AND created_at < "
    "datetime('now', '-60 days')";
// One hit is enough to exempt a row from this statement for good; it can then leave only through a
// low confidence.
constexpr std::string_view kCullStale =
    "DELETE FROM intent_memory WHERE source != 'seed' AND hit_count = 0 AND created_at < datetime('now', '-180 days')";
constexpr std::string_view kCullLow = "DELETE FROM intent_memory WHERE source != 'seed' AND confidence < 0.1";

// Asks for seeds only: a learned row with the same text does not stand in for the seed, and the
// two may exist side by side.
constexpr std::string_view kSeedTexts = "SELECT query_text FROM intent_memory WHERE source = 'seed'";
Result<std::vector<std::string>> stored_seed_texts(const db::DbPool& pool) {
  KESTRO_TRY(db::PooledConnection connection, pool.acquire());
  KESTRO_TRY(auto rows, connection->query(kSeedTexts));
  std::vector<std::string> texts;
  texts.reserve(rows.size());
  for (const auto& row : rows) {
    if (auto text = row.text("query_text")) texts.push_back(std::move(*text));
  }
  return texts;
}

constexpr std::string_view kInsertSeed =
    "INSERT INTO intent_memory (query_text, embedding, intent, source, confidence) VALUES (?1, ?2, ?3, ?4, ?5)";
void insert_seed(const db::DbPool& pool, const SeedExample& seed, const Embedding& vector) {
  const std::string bytes = vector::encode_embedding_blob(vector);
  const db::Blob blob(bytes.begin(), bytes.end());
  // Stores one of two labels whatever the seed says: anything other than kChat becomes kSearch.
  const std::string_view intent = seed.intent == kChat ? kChat : kSearch;
  // Taken only now that the vector is there, so no pooled connection is held while the embedding
  // request runs.
  auto connection = pool.acquire();
  // A failed insert is left for a later start: the seed is still missing then.
  if (connection) (void)(*connection)->execute(kInsertSeed, seed.query, blob, intent, kSeedSource, kSeedConfidence);
}

}  // namespace

void decay_intent_memory(const db::DbPool& pool) {
  // Ageing comes before the cull of low rows, so a row at 0.102 falls to 0.09894 and is deleted in
  // the same start.
  const std::string aged = outcome_text(pool, kAgeLearned);
  const std::string stale = outcome_text(pool, kCullStale);
  const std::string low = outcome_text(pool, kCullLow);
  log::info(kIntentLogTarget, "[intent_memory] decay: age_updated={} culled_stale={} culled_low={}", aged, stale, low);
}

SeedOutcome seed_intent_memory(const db::DbPool& pool, net::HttpClient& client) {
  auto stored = stored_seed_texts(pool);
  // A failed read must not pass for an empty table, or the seeds already stored would be inserted
  // a second time.
  if (!stored) {
    log::warn(kIntentLogTarget, "[intent_memory] seed check failed: {}", stored.error().message);
    return SeedOutcome::kRetry;
  }
  const auto missing = collect_missing_seed_examples(SEED_EXAMPLES, *stored);
  if (missing.empty()) {
    log::debug(kIntentLogTarget, "[intent_memory] all {} seeds present", SEED_EXAMPLES.size());
    return SeedOutcome::kDone;
  }
  log::info(kIntentLogTarget, "[intent_memory] seeding {} missing examples …", missing.size());
  for (std::size_t handled = 0; handled < missing.size(); ++handled) {
    // Each seed is inserted before the next is embedded, so a failure loses no work: if the sixth
    // of 68 fails, five rows stay and the next attempt has 63 to do.
    auto vector = embed_with_ollama(client, missing[handled]->query);
    if (!vector) {
      log::info(kIntentLogTarget, "[intent_memory] seeded {} / {} — embeddings unavailable, will retry", handled,
                missing.size());
      return SeedOutcome::kRetry;
    }
    insert_seed(pool, *missing[handled], *vector);
  }
  log::info(kIntentLogTarget, "[intent_memory] seeded {} examples", missing.size());
  return SeedOutcome::kDone;
}

namespace {

// One run of the start-up task, shared by its attempts and pauses.
struct MaintenanceRun {
  // Held by reference, so the runtime must outlive the run. It must also stay declared before the
  // client, whose initializer reads it.
  Runtime& runtime;
  std::shared_ptr<const db::DbPool> pool;
  std::function<void()> on_end;
  std::unique_ptr<net::HttpClient> client =
      std::make_unique<net::HttpClient>(net::HttpClientOptions{.scheduler = &runtime.scheduler()});
  int attempts = 0;

  // The client goes first: nothing of the run is left when on_end runs.
  ~MaintenanceRun() {
    client.reset();
    if (on_end) on_end();
  }
};

void seeding_attempt(std::shared_ptr<MaintenanceRun> run) {
  Runtime& runtime = run->runtime;
  runtime.post_blocking([run = std::move(run)]() mutable {
    // Returning drops this job's hold on the run, which ends the task.
    if (seed_intent_memory(*run->pool, *run->client) == SeedOutcome::kDone) return;
    // The task ends after its last attempt's pause; nothing follows it.
    const bool last = ++run->attempts >= kSeedAttempts;
    // Fetched before the call because the callback's capture empties `run`, and the order in which
    // arguments are evaluated is not fixed.
    Runtime& timers = run->runtime;
    pause_then(timers, kSeedRetryPause, [run = std::move(run), last](Status waited) {
      // Posts the next attempt to the blocking pool and returns, so attempts do not nest and the
      // timer's thread does not block. A pause that failed starts nothing.
      if (waited && !last) seeding_attempt(run);
    });
  });
}

}  // namespace

void run_intent_memory_maintenance(Runtime& runtime, std::shared_ptr<const db::DbPool> pool,
                                   std::function<void()> on_end) {
  auto run = std::make_shared<MaintenanceRun>(runtime, std::move(pool), std::move(on_end));
  // Decay and the first attempt share one job, which fixes their order; the run is moved on, so
  // this job keeps no hold on it.
  runtime.post_blocking([run]() mutable {
    decay_intent_memory(*run->pool);
    seeding_attempt(std::move(run));
  });
}

void start_intent_memory_maintenance(const shell::AppHandle& app) {
  run_intent_memory_maintenance(app.runtime(), app.state().get<db::DbPool>());
}

}  // namespace kestro::intent_memory
