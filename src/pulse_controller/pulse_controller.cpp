/*
 * Runs the periodic vault pass and the timer that repeats it. A pass keeps a fixed order: damage
 * check, existence test of the live documents, soft-deletes, usage totals, window event, then the
 * sweep if its stored day differs from today. A failed document or usage read ends the pass early,
 * while failures inside the sweep become defaults and zero counts. Pulse stays alive through the
 * callbacks it queues and queues the next pass only after the current one has ended, so its due
 * time needs no lock.
 */
#include "pulse_controller/pulse_controller.h"

#include <charconv>
#include <ctime>
#include <memory>
#include <optional>
#include <utility>

#include "base/log.h"
#include "base/pause.h"
#include "config/config_table.h"
#include "vault/purge.h"

namespace kestro::pulse_controller {
namespace {

struct Usage {
  std::int64_t doc_count = 0;
  std::int64_t total_bytes = 0;
};

// SUM over no rows is NULL, so COALESCE turns an empty vault into 0 bytes.
constexpr std::string_view kUsageSql =
    "SELECT COUNT(*) AS doc_count, COALESCE(SUM(size_bytes), 0) AS total_bytes "
    "FROM documents WHERE is_deleted = FALSE";

Result<Usage> read_usage(const db::DbPool& pool) {
  KESTRO_TRY(auto connection, pool.acquire());
  KESTRO_TRY(auto row, connection->query_one(kUsageSql));
  if (!row) return fail("no usage row");
  Usage usage;
  KESTRO_TRY(usage.doc_count, row->integer("doc_count"));
  KESTRO_TRY(usage.total_bytes, row->integer("total_bytes"));
  return usage;
}

// The local day of the year, 1 to 366.
unsigned local_day_of_year(SystemTime now) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  ::localtime_r(&t, &local);
  // tm_yday counts from 0, so 1 January becomes 1 and 0 stays free to mean that no sweep is
  // recorded.
  return static_cast<unsigned>(local.tm_yday) + 1;
}

// The day of the last sweep; 0 when missing, unreadable or not a number.
unsigned stored_sweep_day(const db::DbPool& pool) {
  auto stored = config::read_config_row(pool, kSweepDayKey);
  if (!stored || !*stored) return 0;
  const std::string& text = **stored;
  unsigned day = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), day);
  // The whole text must be a number: "12x" stops early and yields 0, which matches no real day, so
  // the sweep runs.
  if (error != std::errc() || end != text.data() + text.size()) return 0;
  return day;
}

constexpr std::string_view kTraceRetentionSql =
    "SELECT CAST(value AS INTEGER) AS days FROM observability_config WHERE key = 'trace_retention_days'";

std::int64_t trace_retention_days(const db::DbPool& pool) {
  auto connection = pool.acquire();
  if (!connection) return kDefaultTraceRetentionDays;
  auto row = (*connection)->query_one(kTraceRetentionSql);
  if (!row || !*row) return kDefaultTraceRetentionDays;
  return (*row)->integer("days").value_or(kDefaultTraceRetentionDays);
}

// Rows deleted by one statement, 0 when it fails.
template <class... A>
std::uint64_t delete_rows(const db::DbPool& pool, std::string_view sql, const A&... values) {
  auto connection = pool.acquire();
  if (!connection) return 0;
  auto n = (*connection)->execute(sql, values...);
  return n && *n > 0 ? static_cast<std::uint64_t>(*n) : 0;
}

// ?1 is a modifier such as "-30 days". A trace still running has a NULL completed_at, which the
// comparison never matches, so it stays.
constexpr std::string_view kDeleteOldTracesSql = "DELETE FROM traces WHERE completed_at < datetime('now', ?1)";
constexpr std::string_view kDeleteExpiredCacheSql =
    "DELETE FROM web_search_cache WHERE expires_at <= CURRENT_TIMESTAMP";
constexpr std::string_view kKeepNewestSummariesSql =
    "DELETE FROM chat_summaries WHERE id NOT IN (SELECT id FROM chat_summaries ORDER BY created_at DESC LIMIT 50)";

void daily_sweep(const db::DbPool& pool, unsigned today) {
  const std::string age = "-" + std::to_string(trace_retention_days(pool)) + " days";
  // Each delete takes its own connection and reports 0 on failure, so one failing statement does
  // not keep the others from running.
  const std::uint64_t deleted_traces = delete_rows(pool, kDeleteOldTracesSql, age);
  const std::uint64_t deleted_cache = delete_rows(pool, kDeleteExpiredCacheSql);
  const std::uint64_t deleted_summaries = delete_rows(pool, kKeepNewestSummariesSql);
  // Not stored: the next pass sweeps again.
  (void)config::write_config_row(pool, kSweepDayKey, std::to_string(today));
  log::info(kPulseTarget, "daily retention sweep complete deleted_traces={} deleted_cache={} deleted_summaries={}",
            deleted_traces, deleted_cache, deleted_summaries);
}

}  // namespace

void run_pulse_pass(const shell::AppHandle& app, const db::DbPool& pool) {
  // Its ghost reconciliation and sweep write: none on a damaged file.
  if (!pool.damage().background_writes_allowed()) return;
  const auto options = app.state().get<PulseOptions>();
  std::function<bool(const std::string&)> present = vault::path_present;
  if (options && options->path_present) present = options->path_present;

  auto documents = vault::read_live_documents(pool);
  if (!documents) {
    log::warn(kPulseTarget, "pulse: failed to query documents error={}", documents.error().message);
    return;
  }
  std::uint32_t removed = 0;
  for (const vault::LiveDocument& doc : *documents) {
    if (present(doc.source_path)) continue;
    // Counted even when the update fails: the file is gone either way.
    (void)vault::soft_delete_document(pool, doc.id);
    ++removed;
  }

  // Read after the soft-deletes so the totals leave the ghosts out: with documents of 40 and 2
  // bytes and the second one's file gone, the event says 1 document, 1 removed, 40 bytes.
  auto usage = read_usage(pool);
  if (!usage) return;
  json::Object payload;
  payload["doc_count"] = json::Value(usage->doc_count);
  payload["removed"] = json::Value(removed);
  payload["total_bytes"] = json::Value(usage->total_bytes);
  app.emit(kPulseEvent, json::Value(std::move(payload)));
  if (removed > 0) {
    log::info(kPulseTarget, "pulse: reconciled ghost files — usage updated removed={} doc_count={} total_bytes={}",
              removed, usage->doc_count, usage->total_bytes);
  }

  // The runtime's clock decides the day, whereas the deletes measure age by SQLite's own time.
  const unsigned today = local_day_of_year(app.runtime().clock().now());
  if (stored_sweep_day(pool) == today) return;
  daily_sweep(pool, today);
}

namespace {

// The timer between passes. Each pass is due one period after the one
// before; a late pass makes the ones it overran due at once.
class Pulse : public std::enable_shared_from_this<Pulse> {
 public:
  Pulse(shell::AppHandle app, db::DbPool pool)
      : app_(std::move(app)), pool_(std::move(pool)), period_(scaled_pause(kPulsePeriod)) {}

  void start() {
    due_ = app_.runtime().clock().steady_now();
    schedule();
  }

 private:
  void schedule() {
    auto self = shared_from_this();
    const SteadyTime now = app_.runtime().clock().steady_now();
    if (due_ <= now) {
      // Posted even when already late, so catching up never nests one pass inside another.
      app_.runtime().post_blocking([self] { self->pass(); });
      return;
    }
    app_.runtime().call_after(due_ - now, [self] { self->app_.runtime().post_blocking([self] { self->pass(); }); });
  }

  void pass() {
    run_pulse_pass(app_, pool_);
    if (auto options = app_.state().get<PulseOptions>(); options && options->pass_ended) options->pass_ended();
    // Counted from the previous due time, not from now, so lateness does not accumulate: a pass
    // due at 60 s that ends at 210 s leaves 120 s and 180 s due at once and 240 s waiting 30 s.
    due_ += period_;
    schedule();
  }

  shell::AppHandle app_;
  db::DbPool pool_;
  Duration period_;
  SteadyTime due_;
};

}  // namespace

// The temporary pointer ends here; the queued callback's copy keeps the Pulse alive.
// shared_from_this needs that shared ownership to exist before start runs.
void run_pulse(const shell::AppHandle& app, db::DbPool pool) { std::make_shared<Pulse>(app, std::move(pool))->start(); }

}  // namespace kestro::pulse_controller
