/*
 * Tests the pulse against a real migrated database, real files and a manual clock. Timing tests
 * start the pulse, advance the clock and wait on a condition variable that the pass_ended hook
 * signals from the blocking pool. Tests of the sweep and of a failed read call run_pulse_pass
 * directly, so they need no waiting. Results are read from three places: the event lines sent to
 * the window, the captured log and the tables. The last test has its own setup, because it must
 * damage the database file before the pool under test opens it.
 */
#include "pulse_controller/pulse_controller.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <vector>

#include "base/log.h"
#include "base/runtime.h"
#include "db/db_startup.h"
#include "tests/support/event_lines.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_db.h"
#include "vault/purge.h"
#include "vault/vault_stats.h"

namespace kestro::pulse_controller {
namespace {

using namespace std::chrono_literals;

// Counts matches that do not overlap, as the search resumes behind each one. The sought text must
// not be empty, or the position would never move on.
std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// timegm reads the fields as UTC whatever TZ says, which the time-zone test relies on. The tm
// fields count years from 1900 and months from 0, so January 2026 is 126 and 0.
SystemTime utc(int year, int month, int day, int hour, int minute = 0) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  return std::chrono::system_clock::from_time_t(::timegm(&tm));
}

// Members are destroyed in reverse order, so the app handle and the runtime go before the clock,
// pool, mutex and pass times that the passes use.
class PulseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pool_);
    app_.set_headless_sink(events_);
    // Runs on a blocking-pool thread after each pass of the timer, hence the lock. A direct call
    // of run_pulse_pass does not reach it.
    options_->pass_ended = [this] {
      std::lock_guard lock(mu_);
      pass_times_.push_back(clock_.steady_now());
      cv_.notify_all();
    };
    app_.state().manage(options_);
  }

  // Returns nothing because the ASSERT macros need a void function; a failure leaves this helper
  // only, and the calling test goes on.
  void exec(const std::string& sql) {
    auto c = pool_->acquire();
    ASSERT_TRUE(c);
    auto done = (*c)->execute(sql);
    ASSERT_TRUE(done) << sql << ": " << done.error().message;
  }
  // The statement must name its result column n; -1 stands for a value that is not an integer, so
  // it cannot pass for a real count.
  template <class... A>
  std::int64_t count(const std::string& sql, const A&... values) {
    auto c = pool_->acquire();
    auto row = (*c)->query_one(sql, values...);
    return (*row)->integer("n").value_or(-1);
  }
  // The file holds a single byte whatever the size says: the pulse adds up the size_bytes column
  // and asks of the file only whether it exists.
  std::string add_file_document(const std::string& name, std::int64_t size) {
    const std::string path = (files_ / name).string();
    std::ofstream(path) << "x";
    auto c = pool_->acquire();
    EXPECT_TRUE((*c)->execute("INSERT INTO documents (source_path, filename, size_bytes) VALUES (?1, ?2, ?3)", path,
                              name, size));
    return path;
  }
  // Bounded only as a safeguard against a hang; passes run as the manual
  // clock allows.
  void wait_for_passes(std::size_t n) {
    // The test is for at least n passes since the start, so passes that ended before the wait
    // began count too.
    std::unique_lock lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, 60s, [&] { return pass_times_.size() >= n; })) << pass_times_.size();
  }
  std::vector<SteadyTime> pass_times() {
    std::lock_guard lock(mu_);
    return pass_times_;
  }
  // An index past the end gives an empty string, so a missing event fails the comparison instead
  // of reading out of bounds.
  std::string pulse_event(std::size_t i) {
    auto lines = events_->lines();
    return i < lines.size() ? lines[i] : "";
  }
  // Empty when no sweep day is stored, "?" when the stored value cannot be read as text.
  std::string sweep_day() {
    auto c = pool_->acquire();
    auto row = (*c)->query_one("SELECT value FROM config WHERE key = 'last_retention_sweep_day'");
    return *row ? (*row)->text("value").value_or("?") : "";
  }

  testing::TempDir files_;
  ManualClock clock_;
  std::shared_ptr<db::DbPool> pool_ = testing::migrated_test_pool(files_ / "pulse.db");
  std::shared_ptr<PulseOptions> options_ = std::make_shared<PulseOptions>();
  std::shared_ptr<testing::EventLines> events_ = std::make_shared<testing::EventLines>();
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<SteadyTime> pass_times_;
  Runtime runtime_{RuntimeOptions{.worker_threads = 2, .blocking_threads = 4, .scheduler = &clock_}};
  shell::AppHandle app_{runtime_};
};

TEST_F(PulseTest, PassesRunAtStartThenEveryMinuteAndReconcileGhostsOnce) {
  log::CaptureScope capture;
  run_pulse(app_, *pool_);
  // The first pass must be over before documents are added, or it could count them and its event
  // would not show an empty vault.
  wait_for_passes(1);
  EXPECT_EQ(pulse_event(0), R"(vault-pulse {"doc_count":0,"removed":0,"total_bytes":0})");

  const std::string kept = add_file_document("kept.txt", 40);
  const std::string gone = add_file_document("gone.txt", 2);
  clock_.advance(kPulsePeriod);
  wait_for_passes(2);
  // Both files exist, so nothing is removed and the sizes add up to 40 + 2 = 42.
  EXPECT_EQ(pulse_event(1), R"(vault-pulse {"doc_count":2,"removed":0,"total_bytes":42})");

  std::filesystem::remove(gone);
  clock_.advance(kPulsePeriod);
  wait_for_passes(3);
  EXPECT_EQ(pulse_event(2), R"(vault-pulse {"doc_count":1,"removed":1,"total_bytes":40})");
  clock_.advance(kPulsePeriod);
  wait_for_passes(4);
  // The ghost is no longer a live document, so this pass does not find it again and reports 0
  // removed.
  EXPECT_EQ(pulse_event(3), R"(vault-pulse {"doc_count":1,"removed":0,"total_bytes":40})");

  const std::string log = capture.sink().text();
  EXPECT_EQ(occurrences(log, "pulse: reconciled ghost files — usage updated removed=1 doc_count=1 total_bytes=40"), 1u);
  // Four passes but one line: a pass that removes nothing does not log its usage.
  EXPECT_EQ(occurrences(log, "reconciled ghost files"), 1u);
  // The pulse writes no line per file.
  EXPECT_EQ(log.find(gone), std::string::npos);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM documents WHERE is_deleted = TRUE AND source_path = ?1", gone), 1);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM documents WHERE is_deleted = FALSE AND source_path = ?1", kept), 1);
}

TEST_F(PulseTest, AnOverrunPassIsFollowedAtOnceByTheMissedPassesOneAtATime) {
  // With a single live document each pass makes exactly one lookup, so the lookup number below is
  // also the pass number.
  add_file_document("a.txt", 1);
  std::atomic<int> inside{0};
  std::atomic<int> most_inside{0};
  std::atomic<int> lookups{0};
  // Set before the pulse starts, as the passes read this function from other threads.
  options_->path_present = [&](const std::string& path) {
    // Counts the lookups in progress; a second pass running alongside would raise the highest
    // count to 2.
    const int now_inside = ++inside;
    most_inside = std::max(most_inside.load(), now_inside);
    // The second pass's lookup hangs for 150 s of clock time.
    if (++lookups == 2) clock_.advance(150s);
    --inside;
    return vault::path_present(path);
  };
  const SteadyTime start = clock_.steady_now();
  run_pulse(app_, *pool_);
  wait_for_passes(1);
  // Makes the second pass due at 60 s; its lookup then moves the clock on to 210 s.
  clock_.advance(kPulsePeriod);
  // Due at 60 s, ended at 210 s; the passes due at 120 s and 180 s follow at
  // once, the one due at 240 s waits for its time.
  wait_for_passes(4);
  // From 210 s to 240 s, when the fifth pass is due.
  clock_.advance(30s);
  wait_for_passes(5);
  const auto times = pass_times();
  ASSERT_EQ(times.size(), 5u);
  // The hook notes the time at the end of a pass, so the second entry is 210 s although that pass
  // began at 60 s.
  EXPECT_EQ(times[0] - start, 0s);
  EXPECT_EQ(times[1] - start, 210s);
  EXPECT_EQ(times[2] - start, 210s);
  EXPECT_EQ(times[3] - start, 210s);
  EXPECT_EQ(times[4] - start, 240s);
  EXPECT_EQ(most_inside.load(), 1);
}

TEST_F(PulseTest, AFailedDocumentReadEndsThePassWithAWarningAndNoEvent) {
  // With the table out of the way the first query of the pass fails, before any event or sweep.
  exec("ALTER TABLE documents RENAME TO documents_away");
  log::CaptureScope capture;
  run_pulse_pass(app_, *pool_);
  EXPECT_EQ(events_->lines().size(), 0u);
  EXPECT_NE(capture.sink().text().find("pulse: failed to query documents error=no such table: documents"),
            std::string::npos);
  EXPECT_EQ(capture.sink().text().find("daily retention sweep complete"), std::string::npos);
}

TEST_F(PulseTest, TheDailySweepRunsOncePerLocalDay) {
  // Five hours behind UTC, no summer time; the process's zone is read again
  // once the variable is restored.
  struct ReadZone {
    // Declared ahead of the TZ override and so destroyed after it, when the old value is back in
    // the environment.
    ~ReadZone() { ::tzset(); }
  } read_zone;
  // In POSIX notation a positive offset lies west of Greenwich, so local time is UTC minus 5
  // hours.
  testing::ScopedEnv tz("TZ", "XST5");
  ::tzset();
  log::CaptureScope capture;
  const auto sweeps = [&] { return occurrences(capture.sink().text(), "daily retention sweep complete"); };

  // 03:00 UTC on 6 January is still the 5th locally.
  clock_.set_now(utc(2026, 1, 6, 3));
  run_pulse_pass(app_, *pool_);
  EXPECT_EQ(sweeps(), 1u);
  EXPECT_EQ(sweep_day(), "5");
  // 23:59 on the 5th locally, the last minute of the day already swept.
  clock_.set_now(utc(2026, 1, 6, 4, 59));
  run_pulse_pass(app_, *pool_);
  EXPECT_EQ(sweeps(), 1u);
  // Local midnight: the day becomes 6, which differs from the stored 5.
  clock_.set_now(utc(2026, 1, 6, 5));
  run_pulse_pass(app_, *pool_);
  EXPECT_EQ(sweeps(), 2u);
  EXPECT_EQ(sweep_day(), "6");
  run_pulse_pass(app_, *pool_);
  EXPECT_EQ(sweeps(), 2u);
  // Text that is no number reads as day 0, so the sweep runs again and stores a proper day over
  // it.
  exec("UPDATE config SET value = 'abc' WHERE key = 'last_retention_sweep_day'");
  run_pulse_pass(app_, *pool_);
  EXPECT_EQ(sweeps(), 3u);
  EXPECT_EQ(sweep_day(), "6");
}

TEST_F(PulseTest, TheSweepKeepsRecentRowsByItsThreeRules) {
  // Ages run from 0 to 79 hours in steps of one hour. Keeping the newest 50 deletes 30 and leaves
  // 49 hours as the oldest.
  for (int i = 0; i < 80; ++i) {
    exec("INSERT INTO chat_summaries (session_id, summary, created_at) VALUES ('s', 'x', datetime('now', '-" +
         std::to_string(i) + " hours'))");
  }
  // The completion time is spliced in as an SQL expression, not as quoted text, so that NULL can
  // stand for a trace still running.
  const auto trace = [&](const std::string& id, const std::string& completed) {
    exec("INSERT INTO traces (trace_id, session_id, intent, model_id, completed_at) VALUES ('" + id +
         "', 's', 'i', 'm', " + completed + ")");
  };
  trace("old", "datetime('now', '-8 days')");
  trace("recent", "datetime('now', '-1 days')");
  trace("running", "NULL");
  exec(
      "INSERT INTO web_search_cache (query_hash, query_text, results_json, expires_at) VALUES "
      "('expired', 'q', '[]', datetime('now', '-1 minutes')), ('fresh', 'q', '[]', datetime('now', '+1 days'))");

  log::CaptureScope capture;
  run_pulse_pass(app_, *pool_);
  EXPECT_NE(capture.sink().text().find(
                "daily retention sweep complete deleted_traces=0 deleted_cache=1 deleted_summaries=30"),
            std::string::npos);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM chat_summaries"), 50);
  // The 50 newest are the ones left.
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM chat_summaries WHERE created_at < datetime('now', '-49 hours', "
                  "'-30 minutes')"),
            0);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM traces"), 3);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM web_search_cache WHERE query_hash = 'fresh'"), 1);

  // A shorter retention takes the trace of 8 days ago; the running one stays.
  exec("UPDATE observability_config SET value = '7' WHERE key = 'trace_retention_days'");
  // Day 0 never equals today, so the next pass sweeps although this day has been swept already.
  exec("UPDATE config SET value = '0' WHERE key = 'last_retention_sweep_day'");
  run_pulse_pass(app_, *pool_);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM traces WHERE trace_id IN ('recent', 'running')"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM traces"), 2);

  // Without the setting the retention is 30 days.
  exec("DELETE FROM observability_config WHERE key = 'trace_retention_days'");
  // At 8 days this one would have gone under the 7-day setting; under the default it stays, and
  // only the trace of 31 days ago is deleted.
  trace("old2", "datetime('now', '-8 days')");
  trace("ancient", "datetime('now', '-31 days')");
  exec("UPDATE config SET value = '0' WHERE key = 'last_retention_sweep_day'");
  run_pulse_pass(app_, *pool_);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM traces WHERE trace_id IN ('recent', 'running', 'old2')"), 3);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM traces"), 3);
}

}  // namespace
}  // namespace kestro::pulse_controller

namespace kestro::pulse_controller {
namespace {

// A file that cannot be opened reads as empty, so a write-ahead log that does not exist compares
// like one of no bytes.
std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A page of the chunk table damaged as a failing disk would: the first read
// that meets it tells the window once, and from then on the pulse writes
// nothing to the file for a minute and more of the manual clock (its ghost
// document would otherwise be soft-deleted).
TEST(DamagedVaultPulse, TheWindowIsToldOnceAndNothingIsWrittenAfterwards) {
  testing::quiet_sqlcipher_log();
  testing::TempDir dir;
  const auto path = dir / "vault.db";
  std::int64_t chunk_root = 0;
  {
    auto pool = testing::migrated_test_pool(path);
    ASSERT_TRUE(pool);
    auto c = pool->acquire();
    ASSERT_TRUE(c);
    // No file is ever created at this path, so the document is a ghost that a pass on a sound
    // database would soft-delete.
    ASSERT_TRUE((*c)->execute("INSERT INTO documents (source_path, filename) VALUES (?1, 'gone.txt')",
                              (dir / "gone.txt").string()));
    const std::int64_t doc = (*c)->last_insert_rowid();
    // Forty rows of 300 bytes come to 12,000, more than one page of 4096 holds.
    for (int i = 0; i < 40; ++i) {
      ASSERT_TRUE((*c)->execute("INSERT INTO document_chunks (doc_id, chunk_index, content) VALUES (?1, ?2, ?3)", doc,
                                i, std::string(300, static_cast<char>('a' + i % 26))));
    }
    auto root = (*c)->query_one("SELECT rootpage FROM sqlite_master WHERE name = 'document_chunks'");
    ASSERT_TRUE(root && *root);
    chunk_root = (*root)->integer("rootpage").value_or(0);
    // Moves every page from the write-ahead log into the main file and empties the log; otherwise
    // an intact copy in the log could hide the damage.
    ASSERT_TRUE((*c)->execute_batch("PRAGMA wal_checkpoint(TRUNCATE)"));
    c->release();
    pool->close();
  }
  // Page 1 holds the schema and 0 is the fallback above, so neither may be the page to damage.
  ASSERT_GT(chunk_root, 1);
  std::string bytes = file_bytes(path);
  // Pages are numbered from 1, so page 5 would start at byte 4 × 4096 = 16384, and this flips one
  // bit at byte 16684.
  bytes[static_cast<std::size_t>(chunk_root - 1) * 4096 + 300] ^= 0x20;
  // The temporary stream closes at the end of the statement, so the damaged bytes are written out
  // before the pool opens the file.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;

  ManualClock clock;
  Runtime runtime{RuntimeOptions{.worker_threads = 2, .blocking_threads = 4, .scheduler = &clock}};
  shell::AppHandle app{runtime};
  auto events = std::make_shared<testing::EventLines>();
  app.set_headless_sink(events);
  auto passes = std::make_shared<std::atomic<int>>(0);
  auto options = std::make_shared<PulseOptions>();
  options->pass_ended = [passes] { ++*passes; };
  app.state().manage(options);
  db::DbPoolOptions pool_options;
  pool_options.connection = testing::test_db_options(path);
  pool_options.scheduler = &clock;
  auto pool = db::DbPool::create(std::move(pool_options));
  ASSERT_TRUE(pool) << pool.error().message;
  // Connected before the first damaged read, as that read is the one that must produce the event.
  db::tell_window_of_damage(app, *pool);

  // The second read fails with the same message, yet the window must still have just one event.
  for (int i = 0; i < 2; ++i) {
    auto stats = vault::vault_get_stats(*pool);
    ASSERT_FALSE(stats);
    EXPECT_EQ(stats.error().message, db::kVaultDamaged);
  }
  EXPECT_EQ(events->lines(), (std::vector<std::string>{R"(vault-damaged {"table":"document_chunks"})"}));

  // The write-ahead log is part of the snapshot because in that journal mode a commit lands there
  // first and may leave the main file unchanged.
  const std::string before = file_bytes(path) + file_bytes(dir / "vault.db-wal");
  run_pulse(app, *pool);
  // Three passes: at the start, and a minute and two minutes on (the clock
  // moves a second at a time, so no timer set meanwhile is jumped over).
  const SteadyTime started = clock.steady_now();
  ASSERT_TRUE(testing::eventually([&] {
    // A pass that returns early because of the damage still calls the hook, so the count shows
    // that the timer keeps going.
    if (*passes >= 3) return true;
    clock.advance(std::chrono::seconds(1));
    return false;
  })) << *passes;
  // Passes fall due at 0, 60 and 120 s, so the third cannot have run before two whole periods were
  // over.
  EXPECT_GE(clock.steady_now() - started, 2 * kPulsePeriod);
  EXPECT_EQ(file_bytes(path) + file_bytes(dir / "vault.db-wal"), before);
  // Still just the damage event: the passes sent no usage to the window.
  EXPECT_EQ(events->lines().size(), 1u);
}

}  // namespace
}  // namespace kestro::pulse_controller
