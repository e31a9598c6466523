/*
 * Writes event rows and turns the recent ones into counts and rates. Both recording paths end in
 * insert_learning_event, which drops failures. The roll-up runs one grouped query into a map and
 * reads every count and rate from it, so the figures in one answer agree with each other. The two
 * commands wrap these functions and take the pool from managed state.
 */
#include "metrics/learning_events.h"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>

namespace kestro::metrics {
namespace {

// The kinds the roll-up counts, in the order their keys are written. The
// implicit-feedback kinds are stored but never counted.
constexpr std::array<std::string_view, 11> kCountedKinds = {
    "cache_hit",   "cache_miss", "intent_default", "intent_knn", "intent_llm", "intent_llm_timeout",
    "intent_sync", "regenerate", "response",       "thumb_down", "thumb_up"};

// The window as SQLite's date modifier, "-7 days".
std::string window_modifier(int days) { return "-" + std::to_string(days) + " days"; }

// A zero denominator gives null, which keeps "no data" apart from a rate of 0. The casts avoid
// integer division, which would turn 3/4 into 0. A rate may exceed 1: 3 regenerations over 2
// responses give 1.5.
json::Value rate(std::int64_t numerator, std::int64_t denominator) {
  if (denominator == 0) return json::Value();
  return json::Value(static_cast<double>(numerator) / static_cast<double>(denominator));
}

shell::HandlerOptions needs_pool() { return shell::HandlerOptions().state<db::DbPool>("pool").run_blocking(); }

}  // namespace

std::string metric_kind_invalid_text(std::string_view kind) {
  return "METRIC_KIND_INVALID: '" + std::string(kind) + "' is not a frontend-recordable event";
}

// Only the kind is given, so the table itself has to supply the occurrence time.
constexpr std::string_view kInsertEvent = "INSERT INTO learning_events (kind) VALUES (?1)";

void insert_learning_event(const db::DbPool& pool, std::string_view kind) {
  auto connection = pool.acquire();
  if (!connection) return;
  (void)(*connection)->execute(kInsertEvent, kind);
}

void spawn_learning_event(Runtime& runtime, const db::DbPool& pool, std::string kind) {
  // The task holds its own handle on the pool; nobody waits for it.
  (void)runtime.post_blocking([pool, kind = std::move(kind)] { insert_learning_event(pool, kind); });
}

Result<json::Value> record_learning_event(const db::DbPool& pool, std::string_view kind) {
  if (kind != kRegenerate) return fail(metric_kind_invalid_text(kind));
  // The insert reports nothing back, so null is answered even when the row was lost.
  insert_learning_event(pool, kRegenerate);
  return json::Value();
}

// Occurrence times and the window start are texts of one format, so the
// comparison covers exactly the last days × 24 hours, the start included.
constexpr std::string_view kCountByKind =
    "SELECT kind, COUNT(*) FROM learning_events\n"
    "    WHERE occurred_at >= datetime('now', ?1)\n"
    "    GROUP BY kind";

json::Value get_learning_metrics(const db::DbPool& pool) {
  // The transparent comparator lets find() take a string_view without building a string.
  std::map<std::string, std::int64_t, std::less<>> counted;
  // If either step fails, the map stays empty, which gives zero counts and null rates.
  if (auto connection = pool.acquire()) {
    if (auto rows = (*connection)->query(kCountByKind, window_modifier(kWindowDays))) {
      for (const auto& row : *rows) {
        auto kind = row.text("kind");
        auto count = row.integer("COUNT(*)");
        if (kind && count) counted[*kind] = *count;
      }
    }
  }
  // GROUP BY yields no row for a kind without events, so a missing entry means 0.
  auto count_of = [&](std::string_view kind) -> std::int64_t {
    auto it = counted.find(kind);
    return it == counted.end() ? 0 : it->second;
  };

  json::Value counts = json::Object();
  // Kinds outside the list may be in the map but are not written; listed ones appear even at 0, so
  // the set of keys is fixed.
  for (std::string_view kind : kCountedKinds) counts.member(kind) = count_of(kind);

  json::Value rates = json::Object();
  // "intent_sync" is left out of the denominator: 3 knn, 1 default and 5 sync events give 3/4 =
  // 0.75.
  rates.member("intent_memory_hit_rate") =
      rate(count_of("intent_knn"), count_of("intent_knn") + count_of("intent_llm") + count_of("intent_llm_timeout") +
                                       count_of("intent_default"));
  rates.member("regenerate_rate") = rate(count_of("regenerate"), count_of("response"));
  rates.member("semantic_cache_hit_rate") = rate(count_of("cache_hit"), count_of("cache_hit") + count_of("cache_miss"));
  rates.member("thumbs_up_ratio") = rate(count_of("thumb_up"), count_of("thumb_up") + count_of("thumb_down"));

  json::Value out = json::Object();
  out.member("counts") = std::move(counts);
  out.member("rates") = std::move(rates);
  out.member("window_days") = kWindowDays;
  return out;
}

Status register_metrics_commands(shell::CommandRegistry& registry) {
  KESTRO_TRY_STATUS(registry.add(
      "record_learning_event",
      [](const shell::CommandCall& c) -> shell::Reply {
        return record_learning_event(c.state<db::DbPool>(), c.text("kind"));
      },
      needs_pool()));
  return registry.add(
      "get_learning_metrics",
      [](const shell::CommandCall& c) -> shell::Reply { return get_learning_metrics(c.state<db::DbPool>()); },
      needs_pool());
}

}  // namespace kestro::metrics
