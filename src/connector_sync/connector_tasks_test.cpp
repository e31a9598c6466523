/*
 * Tests the recovery, the scheduled pass, the six-hour rhythm and the sync-now command against
 * rows in a database, a clock moved by hand and a fake source that records its runs. Tests insert
 * connectors with add, trigger one entry point and compare the recorded run order, the rows and
 * the log. Where work goes through the scheduler it happens on other threads, so those tests poll
 * with eventually before checking results.
 */
#include "connector_sync/connector_tasks.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "tests/support/connector_sync_world.h"
#include "tests/support/eventually.h"

namespace kestro::connector_sync {
namespace {

using namespace std::chrono_literals;
using std::string;
using std::vector;

class ConnectorTasksTest : public testing::ConnectorSyncWorld {
 protected:
  // Starts the scheduler and waits until its first pause is set.
  void start_scheduler() {
    run_connector_scheduler(app_, pool_);
    // Advancing the clock before the timer exists would start the six hours late, so the tests
    // wait for it here.
    ASSERT_TRUE(testing::eventually([&] { return clock_.pending_timers() == 1; }));
  }
  // Waits for exactly n passes to have started, not ended; the runs of the last one may still be
  // going on.
  bool passes_are(std::size_t n) {
    return testing::eventually([&] { return log_count("[connector_sync] Scheduled sync pass starting") == n; });
  }
};

TEST_F(ConnectorTasksTest, RecoveryMarksInterruptedRunsAndSyncsPendingAndIncompleteOnes) {
  // The secret among them in an old unsealed form.
  sql("INSERT INTO config (key, value) VALUES ('gdrive_client_id', 'id'), ('gdrive_client_secret', 'plain'), "
      "('gdrive_connected_email', 'a@b.c'), ('gdrive_other', 'kept')");
  add("stale", "sync_status = 'SYNCING', retry_count = 2, created_at = '2026-01-05 00:00:00'");
  add("pending", "created_at = '2026-01-04 00:00:00'");
  // Its retry is due at 13:00, an hour after the test clock's 12:00, yet recovery runs it because
  // it ignores retry times.
  add("waiting",
      "sync_status = 'INCOMPLETE', next_retry_at = '2026-03-05 13:00:00', created_at = '2026-01-03 00:00:00'");
  add("failed", "sync_status = 'FAILED', created_at = '2026-01-02 00:00:00'");
  add("complete", "sync_status = 'COMPLETE', created_at = '2026-01-01 00:00:00'");

  recover_stale_connectors(app_, pool());
  // The order follows the creation dates, newest first; the FAILED and COMPLETE rows are not run.
  EXPECT_EQ(source_.run_ids(), (vector<string>{"stale", "pending", "waiting"}));
  // This is the record as the source received it, which shows that the row was marked INCOMPLETE
  // before the run and not after.
  const connectors::ConnectorRecord recovered = source_.runs().front();
  EXPECT_EQ(recovered.sync_status, connectors::ConnectorSyncStatus::kIncomplete);
  EXPECT_EQ(recovered.retry_count, 3);
  EXPECT_EQ(recovered.last_sync_error, "crash recovery: was SYNCING on startup");
  // 12:00:00 on the test clock plus the 60 seconds of kRecoveryBackoffSeconds.
  EXPECT_EQ(recovered.next_retry_at, "2026-03-05 12:01:00");
  EXPECT_EQ(log_count("[connector_sync] Recovering stale SYNCING connector stale on startup"), 1u) << log_text();
  EXPECT_EQ(column("SELECT key FROM config WHERE key LIKE 'gdrive%' ORDER BY key"), vector<string>{"gdrive_other"});
  EXPECT_EQ(
      column("SELECT id || ' ' || sync_status FROM connectors ORDER BY created_at DESC"),
      (vector<string>{"stale COMPLETE", "pending COMPLETE", "waiting COMPLETE", "failed FAILED", "complete COMPLETE"}));
  EXPECT_EQ(log_count("[gdrive] Could not purge"), 0u);

  // The first pass comes six hours later.
  start_scheduler();
  // One second short of the period: the timer is still pending and the three recovery runs are the
  // only ones.
  clock_.advance(kSchedulerPeriod - 1s);
  EXPECT_EQ(clock_.pending_timers(), 1u);
  EXPECT_EQ(source_.runs().size(), 3u);
  // The last second fires the pass. Four rows are COMPLETE by now and the FAILED one is passed
  // over, so the total goes from 3 to 3 + 4 = 7.
  clock_.advance(1s);
  ASSERT_TRUE(passes_are(1));
  ASSERT_TRUE(testing::eventually([&] { return source_.runs().size() == 7; }));
}

TEST_F(ConnectorTasksTest, APassRunsTheDueRetriesFirstThenNewestFirst) {
  add("older", "sync_status = 'COMPLETE', created_at = '2026-01-01 00:00:00'");
  add("newer", "sync_status = 'COMPLETE', created_at = '2026-02-01 00:00:00'");
  // The oldest row of all, but due since 11:00. That it runs first shows the retry queue goes
  // ahead of the creation order.
  add("due", "sync_status = 'INCOMPLETE', next_retry_at = '2026-03-05 11:00:00', created_at = '2025-01-01 00:00:00'");
  // Due one second after the test clock's 12:00:00, so it falls just outside the queue.
  add("not_yet", "sync_status = 'INCOMPLETE', next_retry_at = '2026-03-05 12:00:01'");
  add("failed", "sync_status = 'FAILED'");
  add("syncing", "sync_status = 'SYNCING'");
  run_scheduled_pass(app_, pool());
  EXPECT_EQ(source_.run_ids(), (vector<string>{"due", "newer", "older"}));
}

TEST_F(ConnectorTasksTest, TheNextPassComesSixHoursAfterTheEndOfTheLastOne) {
  add("c1");
  source_.set_behaviour([this](const SourceRun&) -> Result<std::uint64_t> {
    // Moves the clock from within the run, so the pass itself appears to last 100 seconds.
    clock_.advance(100s);
    return 0;
  });
  start_scheduler();
  clock_.advance(kSchedulerPeriod);
  ASSERT_TRUE(passes_are(1));
  // The pass took 100 s; the next pause starts at its end.
  ASSERT_TRUE(testing::eventually([&] { return clock_.pending_timers() == 1; }));
  EXPECT_EQ(source_.runs().size(), 1u);
  // Counted from the start of the pass, the next one would come 21600 - 100 = 21500 seconds after
  // its end, and this step of 21599 would set it off. The timer must still be pending.
  clock_.advance(kSchedulerPeriod - 1s);
  EXPECT_EQ(clock_.pending_timers(), 1u);
  EXPECT_EQ(log_count("[connector_sync] Scheduled sync pass starting"), 1u);
  clock_.advance(1s);
  ASSERT_TRUE(passes_are(2));
  ASSERT_TRUE(testing::eventually([&] { return source_.runs().size() == 2; }));
}

TEST_F(ConnectorTasksTest, SyncNowRefusesAConnectorWhoseRunIsUnderWayInThisProcess) {
  add("c1");
  // Two signals fix the order of events: entered tells the test that the run is inside the source,
  // release lets that run finish.
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  source_.set_behaviour([&](const SourceRun& run) -> Result<std::uint64_t> {
    // The row no longer says SYNCING (a reset during the run): only the
    // in-process guard knows.
    (void)connectors::reset_connector(run.pool, run.connector.id);
    entered.set_value();
    released.wait();
    return 0;
  });
  std::thread pass([&] { run_scheduled_pass(app_, pool()); });
  // From here on the claim is held and the row has been reset, so the refusal below can only come
  // from the claim.
  entered.get_future().wait();
  EXPECT_EQ(one("SELECT sync_status FROM connectors"), "PENDING");
  auto refused = connector_sync_now(app_, pool(), "c1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "ALREADY_SYNCING");
  // Has to come before the join, since the pass thread waits for it inside the source.
  release.set_value();
  pass.join();
  // A single recorded run shows that the refused call never reached the source.
  EXPECT_EQ(source_.runs().size(), 1u);
  EXPECT_EQ(one("SELECT sync_status FROM connectors"), "COMPLETE");
}

TEST_F(ConnectorTasksTest, SyncNowRunsAnyStatusButSyncingAndAnswersTheOutcome) {
  add("syncing", "sync_status = 'SYNCING'");
  // FAILED with no retry time set: neither a pass nor the recovery would pick this row, but an
  // explicit request does.
  add("failed", "sync_status = 'FAILED', retry_count = 5, next_retry_at = NULL");
  add("later", "sync_status = 'INCOMPLETE', next_retry_at = '2026-03-06 00:00:00'");
  auto refused = connector_sync_now(app_, pool(), "syncing");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "ALREADY_SYNCING");
  EXPECT_EQ(one("SELECT sync_status FROM connectors WHERE id = 'syncing'"), "SYNCING");
  auto missing = connector_sync_now(app_, pool(), "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "Connector x not found");

  // dump writes JSON, so the expected text includes the quotes. An error would become a null value
  // and fail the comparison.
  EXPECT_EQ(connector_sync_now(app_, pool(), "failed").value_or(json::Value()).dump(), R"("COMPLETE")");
  // A run that fails is still an answered command: the caller gets the outcome "FAILED" as a
  // value, not an error.
  source_.set_behaviour([](const SourceRun&) -> Result<std::uint64_t> { return fail("SMB_SHARE_NOT_FOUND"); });
  EXPECT_EQ(connector_sync_now(app_, pool(), "later").value_or(json::Value()).dump(), R"("FAILED")");
  EXPECT_EQ(source_.run_ids(), (vector<string>{"failed", "later"}));
}

}  // namespace
}  // namespace kestro::connector_sync
