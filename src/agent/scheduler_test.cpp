/*
 * Runs the agent scheduler on a manual clock against a test database and a scripted executor, and
 * checks what it leaves in task_queue, in its events, in its log and on its console. Control goes
 * back and forth by sleeps: the scheduler reports the sleep that ends a pass, the test advances
 * the clock by that length, and the next pass runs. A sleep of 100 ms follows a pass that picked a
 * row or cleared chunks, and 5 s one that did neither. Rows, idle time and executor scripts have
 * to be in place before the pass that should see them, most often before start().
 */
#include "agent/scheduler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/log.h"
#include "base/progress.h"
#include "db/sqlite.h"
#include "task_queue/task_commands.h"
#include "tests/support/embed_test_world.h"
#include "tests/support/fake_executor.h"
#include "tests/support/index_test_db.h"
#include "tests/support/wait.h"
#include "vault/embed_now.h"

namespace kestro::agent {
namespace {

using namespace std::chrono_literals;
using kestro::testing::eventually;
using testing::EmbedWorld;
using testing::FakeExecutor;

// The scheduler on the manual clock with a scripted executor; the passes are
// followed by the sleeps they end with.
class SchedulerWorld {
  // First: the runtime's threads use them until the world has gone.
  kestro::testing::CapturedStream lines_;
  // Built from lines_, so it has to be declared after it. Both of its streams go to the same
  // capture, which keeps the printed lines in one order for printed().
  progress::StreamScope progress_;
  // Guards sleeps_, which the on_sleep callback fills on the scheduler's side while the test
  // thread reads it.
  std::mutex mu_;
  std::vector<Duration> sleeps_;

 public:
  SchedulerWorld() : progress_(lines_.get(), lines_.get()) {
    // Ten minutes idle is past the two-minute limit, so vault work may run by default. A test that
    // needs an active user has to override this before start().
    world.set_idle_ms(600000);
    world.app.state().manage(std::make_shared<db::DbPool>(world.db.pool()));
  }

  EmbedWorld world;
  FakeExecutor fake;

  // Without a latch the first pass comes at once; with one the loop waits until the latch opens.
  // The callback holds a plain this pointer, so this object has to outlive the loop.
  void start(std::shared_ptr<StartLatch> latch = nullptr) {
    run_agent_scheduler(
        world.app, world.db.pool(),
        SchedulerOptions{.executor = fake.executor(), .start_latch = std::move(latch), .on_sleep = [this](Duration d) {
                           std::lock_guard lock(mu_);
                           // One entry is added per ended pass, so the size of sleeps_ is also the
                           // number of passes that have ended.
                           sleeps_.push_back(d);
                         }});
  }

  // The sleep that ends pass `n` (from 1), once that pass has ended.
  Duration sleep(std::size_t n) {
    // A timeout marks the test as failed but does not leave the function, so the code below must
    // still cope with a list shorter than n.
    EXPECT_TRUE(eventually([&] { return sleeps() >= n; })) << "pass " << n << " did not end";
    std::lock_guard lock(mu_);
    return sleeps_.size() >= n ? sleeps_[n - 1] : Duration(0);
  }
  std::size_t sleeps() {
    std::lock_guard lock(mu_);
    return sleeps_.size();
  }
  // Sleeps through the last pass's sleep and gives the next pass's.
  Duration next_pass() {
    // Needs one ended pass at least, since sleep(0) would index before the first entry. With two
    // sleeps recorded, the last of 5 s, n is 2: the clock moves 5 s, the third pass runs and its
    // sleep is returned. It must not be used for a pass that a held step keeps open, because the
    // wait for n + 1 would time out.
    const std::size_t n = sleeps();
    world.clock.advance(sleep(n));
    const Duration next = sleep(n + 1);
    check_running_limit();
    return next;
  }

  // A payload of nullopt is stored as NULL. The ASSERT leaves this helper alone, so after a failed
  // insert the test carries on without the row. Rows that keep the default created_at tie on age,
  // so tests about order pass their own times.
  void add_task(const std::string& id, const std::string& type, std::optional<std::string> payload,
                const std::string& status = "PENDING", std::int64_t priority = 0,
                const std::string& created_at = "2026-01-01 00:00:00") {
    auto c = world.db.connection();
    ASSERT_TRUE(
        c->execute("INSERT INTO task_queue (id, task_type, payload, status, priority, created_at) "
                   "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                   id, type, payload, status, priority, created_at));
  }
  void sql(const std::string& statement) {
    auto c = world.db.connection();
    ASSERT_TRUE(c->execute_batch(statement)) << statement;
  }
  std::string status(const std::string& id) { return text("SELECT status FROM task_queue WHERE id = '" + id + "'"); }
  // Gives the first column of the first row. "(none)" means that no row matched or the query
  // failed, and "(null)" that the column is NULL, so a deleted row can be told from an empty
  // value. In SQLite, joining anything to NULL with || gives NULL, which is why queries over
  // nullable columns wrap them in COALESCE.
  std::string text(const std::string& query) {
    auto c = world.db.connection();
    auto row = c->query_one(query);
    if (!row || !*row) return "(none)";
    auto value = (*row)->optional_text((*row)->columns().front());
    return value && *value ? **value : "(null)";
  }
  std::int64_t count(const std::string& query) { return world.count(query); }
  // Checks the limit of two from both sides: the rows marked RUNNING at this moment, and the
  // highest number of steps the executor has had open at once so far.
  void check_running_limit() {
    EXPECT_LE(count("SELECT COUNT(*) FROM task_queue WHERE status = 'RUNNING'"), 2);
    EXPECT_LE(fake.most_running(), 2u);
  }
  std::string printed() { return lines_.text(); }
};

// ------------------------------------------------------------------ the pick

TEST(AgentScheduler, VaultWorkWaitsForTheUserToBeAwayAndRunsTwoAtATime) {
  SchedulerWorld s;
  s.world.set_idle_ms(1000);
  for (int doc : {1, 2, 3}) s.world.add_document(doc, 1);
  s.add_task("a", "EMBED_DOCUMENT", "1", "PENDING", 0, "2026-01-01 00:00:01");
  s.add_task("b", "EMBED_DOCUMENT", "2", "PENDING", 0, "2026-01-01 00:00:02");
  s.add_task("c", "OCR_DOCUMENT", "3", "PENDING", 0, "2026-01-01 00:00:03");
  // A held step stays open until release(), which keeps the pass that started it from ending.
  for (const char* id : {"a", "b", "c"}) s.fake.script(id, {s.fake.hold()});
  s.start();

  // Active a second ago: nothing is picked, and the next pass comes 5 s later.
  EXPECT_EQ(s.sleep(1), Duration(5s));
  EXPECT_EQ(s.next_pass(), Duration(5s));
  EXPECT_TRUE(s.fake.started().empty());
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM task_queue WHERE status = 'PENDING'"), 3);

  // Two minutes without input: two start, the third waits for both.
  s.world.set_idle_ms(120000);
  // The clock is moved by hand here because next_pass() would wait for a sleep that cannot come
  // while a and b are held.
  s.world.clock.advance(5s);
  ASSERT_TRUE(s.fake.wait_running(2));
  EXPECT_EQ(s.status("a"), "RUNNING");
  EXPECT_EQ(s.status("b"), "RUNNING");
  EXPECT_EQ(s.status("c"), "PENDING");
  // Time passes inside the open pass. The 30 s stay below the 60 s step timeout, so neither held
  // step is cut off, and the unchanged count of two sleeps shows that no new pass has begun.
  s.world.clock.advance(30s);
  s.check_running_limit();
  EXPECT_EQ(s.status("c"), "PENDING");
  EXPECT_EQ(s.sleeps(), 2u);

  s.fake.release();
  EXPECT_EQ(s.sleep(3), Duration(100ms));
  EXPECT_EQ(s.status("a"), "COMPLETED");
  EXPECT_EQ(s.status("b"), "COMPLETED");
  // The earlier release() also lets c through, so it completes within this pass without a second
  // call. The pass after it finds an empty queue and sleeps 5 s.
  EXPECT_EQ(s.next_pass(), Duration(100ms));
  EXPECT_EQ(s.status("c"), "COMPLETED");
  EXPECT_EQ(s.next_pass(), Duration(5s));
  // The two of a pass start side by side, in no fixed order.
  std::vector<std::string> started = s.fake.started();
  ASSERT_EQ(started.size(), 3u);
  std::sort(started.begin(), started.begin() + 2);
  EXPECT_EQ(started, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(s.fake.most_running(), 2u);
  EXPECT_NE(s.printed().find("[AGENT] Autonomous Scheduler Loop started.\n"), std::string::npos) << s.printed();
}

// Idle time is the difference of two ticks modulo 2^32, and the limit is inclusive: 119999 ms is
// active, 120000 ms is away. Across the wrap, 0x1D000 minus 0xFFFFF000 gives 0x1E000, or 122880
// ms, which is away; 0x100 minus 0xFFFFFF00 gives 0x200, or 512 ms, which is active. A plain
// signed or wider subtraction would get both of these wrong.
TEST(AgentScheduler, TheUserIsAwayAfterTwoMinutesAcrossTheTickWrapWithEmbedNowOrWithoutALastInput) {
  struct Case {
    std::string name;
    std::optional<platform::LastInput> input;
    bool embed_now;
    bool picked;
  } cases[] = {
      {"input a second ago", platform::LastInput{.now_tick = 61000, .last_input_tick = 60000}, false, false},
      {"input 119999 ms ago", platform::LastInput{.now_tick = 119999, .last_input_tick = 0}, false, false},
      {"input 120000 ms ago", platform::LastInput{.now_tick = 120000, .last_input_tick = 0}, false, true},
      // The counter wrapped since the input, 0x1000 ticks before the wrap.
      {"away across the wrap", platform::LastInput{.now_tick = 0x1D000, .last_input_tick = 0xFFFFF000}, false, true},
      {"active across the wrap", platform::LastInput{.now_tick = 0x100, .last_input_tick = 0xFFFFFF00}, false, false},
      {"active with embed-now", platform::LastInput{.now_tick = 61000, .last_input_tick = 60000}, true, true},
      {"last input unreadable", std::nullopt, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SchedulerWorld s;
    s.world.set_last_input(c.input);
    s.world.set_embed_now(c.embed_now);
    s.world.add_document(1, 1);
    s.add_task("vault", "EMBED_DOCUMENT", "1");
    // This row is not vault work, so it runs in every case. It proves that the pass did pick rows,
    // and makes the first sleep 100 ms whether or not the vault row was taken.
    s.add_task("other", "fs_read", "notes.txt");
    s.start();
    EXPECT_EQ(s.sleep(1), Duration(100ms));
    std::vector<std::string> started = s.fake.started();
    std::sort(started.begin(), started.end());
    const std::vector<std::string> expected =
        c.picked ? std::vector<std::string>{"other", "vault"} : std::vector<std::string>{"other"};
    EXPECT_EQ(started, expected);
    EXPECT_EQ(s.status("vault"), c.picked ? "COMPLETED" : "PENDING");
  }
}

// The first pass takes urgent for its priority of 5, then old as the earlier of the two rows at
// priority 0; newer is left for the second pass. The row later has the highest priority and the
// earliest created_at, yet a scheduled_at in the future outweighs both.
TEST(AgentScheduler, HigherPriorityStartsFirstThenTheOldestAndFutureRowsWait) {
  SchedulerWorld s;
  s.add_task("old", "fs_read", "a", "PENDING", 0, "2026-01-01 00:00:00");
  s.add_task("newer", "fs_read", "b", "PENDING", 0, "2026-01-01 00:00:05");
  s.add_task("urgent", "fs_read", "c", "PENDING", 5, "2026-01-01 00:00:09");
  s.add_task("later", "fs_read", "d", "PENDING", 9, "2025-01-01 00:00:00");
  s.sql("UPDATE task_queue SET scheduled_at = '9999-12-31 00:00:00' WHERE id = 'later'");
  s.start();
  EXPECT_EQ(s.sleep(1), Duration(100ms));
  // Sorted by id, so this shows which two rows the pass took, not which of them started first.
  EXPECT_EQ(s.text("SELECT group_concat(id, ' ') FROM (SELECT id FROM task_queue WHERE status = 'COMPLETED' "
                   "ORDER BY id)"),
            "old urgent");
  EXPECT_EQ(s.next_pass(), Duration(100ms));
  EXPECT_EQ(s.status("newer"), "COMPLETED");
  EXPECT_EQ(s.next_pass(), Duration(5s));
  EXPECT_EQ(s.fake.started().size(), 3u);
  EXPECT_EQ(s.status("later"), "PENDING");

  // With a time in the past the row is due at once, and the sleeping loop finds it at its next
  // pass without being told.
  s.sql("UPDATE task_queue SET scheduled_at = '2000-01-01 00:00:00' WHERE id = 'later'");
  EXPECT_EQ(s.next_pass(), Duration(100ms));
  EXPECT_EQ(s.status("later"), "COMPLETED");
}

// Dropping is limited to queued EMBED_DOCUMENT and OCR_DOCUMENT rows whose payload names a removed
// document. The other rows each differ in some way: one is already RUNNING, one belongs to a live
// document, and one is a paused fs_read whose payload just happens to be 7.
TEST(AgentScheduler, QueuedVaultWorkOfARemovedDocumentIsDroppedEvenWhileTheUserIsActive) {
  SchedulerWorld s;
  s.world.set_idle_ms(1000);
  s.world.add_document(7, 2, /*deleted=*/true);
  s.world.add_document(8, 2);
  s.add_task("embed-7", "EMBED_DOCUMENT", "7");
  s.add_task("ocr-7", "OCR_DOCUMENT", "7");
  s.add_task("running-7", "EMBED_DOCUMENT", "7", "RUNNING");
  s.add_task("embed-8", "EMBED_DOCUMENT", "8");
  s.add_task("read-7", "fs_read", "7", "PAUSED");
  s.start();
  EXPECT_EQ(s.sleep(1), Duration(5s));
  EXPECT_EQ(s.status("embed-7"), "(none)");
  EXPECT_EQ(s.status("ocr-7"), "(none)");
  EXPECT_EQ(s.status("running-7"), "RUNNING");
  EXPECT_EQ(s.status("embed-8"), "PENDING");
  EXPECT_EQ(s.status("read-7"), "PAUSED");
  // The user is active: the removed document's chunks stay for now.
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM document_chunks WHERE doc_id = 7"), 2);
  EXPECT_TRUE(s.fake.started().empty());
}

TEST(AgentScheduler, WithTwoRowsRunningNothingIsDroppedPickedOrCleaned) {
  SchedulerWorld s;
  s.world.set_idle_ms(std::nullopt);
  s.world.add_document(7, 3, /*deleted=*/true);
  // No step stands behind these two rows, but they count towards the limit because it is taken
  // from the table. The scheduler does not reset them itself; that is the job of the recovery,
  // which has to run first.
  s.add_task("left-1", "fs_read", "a", "RUNNING");
  s.add_task("left-2", "fs_read", "b", "RUNNING");
  s.add_task("queued", "fs_read", "c");
  s.add_task("embed-7", "EMBED_DOCUMENT", "7");
  s.start();
  EXPECT_EQ(s.sleep(1), Duration(5s));
  EXPECT_EQ(s.next_pass(), Duration(5s));
  EXPECT_TRUE(s.fake.started().empty());
  EXPECT_EQ(s.status("queued"), "PENDING");
  // The same kind of row is dropped in the test above, where one slot was still free. Here the
  // pass ends before it gets that far.
  EXPECT_EQ(s.status("embed-7"), "PENDING");
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM document_chunks"), 3);
}

// ----------------------------------------------------------- the step runner

TEST(TaskStepRunner, ThreeFailuresRetryTwiceThenDeadLetterTheTask) {
  // The retry count goes up with each failure: at 1 and 2 the row returns to PENDING with
  // started_at cleared, and at 3 it becomes DEAD_LETTER.
  SchedulerWorld s;
  s.add_task("t", "fs_read", "notes.txt");
  s.fake.script("t", {FakeExecutor::fail_with("E"), FakeExecutor::fail_with("E"), FakeExecutor::fail_with("E")});
  s.start();
  const char* row =
      "SELECT status || ' ' || retry_count || ' ' || COALESCE(error_msg, '-') || ' ' || "
      "COALESCE(dead_letter_reason, '-') || ' ' || COALESCE(started_at, '-') FROM task_queue";
  EXPECT_EQ(s.sleep(1), Duration(100ms));
  EXPECT_EQ(s.text(row), "PENDING 1 E - -");
  // Each retry waits its pause (the wall clock moves on, the passes do not).
  s.world.clock.set_now(s.world.clock.now() + retry_pause(1));
  // The clock moves 100 ms here, far less than the pause of 30 s. It is the set_now before it that
  // makes the row due.
  s.next_pass();
  EXPECT_EQ(s.text(row), "PENDING 2 E - -");
  EXPECT_TRUE(s.world.events->lines().empty());
  s.world.clock.set_now(s.world.clock.now() + retry_pause(2));
  s.next_pass();
  EXPECT_EQ(s.text("SELECT status || ' ' || retry_count || ' ' || error_msg || ' / ' || dead_letter_reason "
                   "FROM task_queue"),
            "DEAD_LETTER 3 E / Failed after 3 attempt(s): E");
  // The two failures that led to a retry sent no event; the listener hears of the task once, when
  // it is given up.
  EXPECT_EQ(s.world.events->lines(),
            (std::vector<std::string>{
                R"(task-dead-letter {"error":"E","reason":"Failed after 3 attempt(s): E","taskId":"t"})"}));
  EXPECT_EQ(s.next_pass(), Duration(5s));
  EXPECT_EQ(s.fake.started().size(), 3u);
  // The whole output is compared, so an extra line fails too. A retry line gives the size of the
  // error, here 1 byte for "E", and not its text.
  EXPECT_EQ(s.printed(),
            "[AGENT] Autonomous Scheduler Loop started.\n"
            "[AGENT] Task t (fs_read) \u2014 step 0/10 retry 0/3\n"
            "[AGENT] Task t \u2192 PENDING retry 1/3: (1 bytes)\n"
            "[AGENT] Task t (fs_read) \u2014 step 0/10 retry 1/3\n"
            "[AGENT] Task t \u2192 PENDING retry 2/3: (1 bytes)\n"
            "[AGENT] Task t (fs_read) \u2014 step 0/10 retry 2/3\n"
            "[AGENT] Task t \u2192 DEAD_LETTER after 3 retries\n");
}

// Completion moves step_index from 3 up to max_steps, 10, while retry_count and error_msg stay as
// the failed first attempt left them.
TEST(TaskStepRunner, ACompletedTaskShowsItsLastStepAndKeepsTheErrorOfAnEarlierFailure) {
  SchedulerWorld s;
  s.add_task("t", "fs_read", "notes.txt");
  s.sql("UPDATE task_queue SET step_index = 3, max_steps = 10");
  s.fake.script("t", {FakeExecutor::fail_with("first try"), FakeExecutor::succeed("the answer")});
  s.start();
  s.sleep(1);
  s.world.clock.set_now(s.world.clock.now() + retry_pause(1));
  s.next_pass();
  EXPECT_EQ(s.text("SELECT status || ' ' || step_index || ' ' || retry_count || ' ' || error_msg || ' ' || "
                   "(completed_at IS NOT NULL) || ' ' || (started_at IS NOT NULL) FROM task_queue"),
            "COMPLETED 10 1 first try 1 1");
  EXPECT_EQ(s.world.events->lines(),
            (std::vector<std::string>{R"(task-completed {"output":"the answer","taskId":"t"})"}));
  EXPECT_NE(s.printed().find("[AGENT] Task t COMPLETED\n"), std::string::npos) << s.printed();
}

TEST(TaskStepRunner, AnExecutorThatNeverAnswersFailsAfterSixtySecondsAndItsTransactionLeavesNoRow) {
  SchedulerWorld s;
  const std::int64_t chunk = s.world.add_document(4, 1).front();
  s.add_task("t", "EMBED_DOCUMENT", "4");
  const db::DbPool pool = s.world.db.pool();
  // The step inserts a vector in an open transaction and then hangs without a commit. The
  // transaction is a local, so it lives as long as the hang does; when the timeout ends the step,
  // its destructor has to roll the insert back and free the write lock. The pool is captured by
  // value, so the step has its own handle.
  s.fake.script("t", {[pool, chunk](const TaskContext& context, const TaskRun&) -> Result<std::string> {
                  auto connection = pool.acquire();
                  if (!connection) return fail(connection.error());
                  auto transaction = db::Transaction::begin(**connection, db::Transaction::Mode::kImmediate);
                  if (!transaction) return fail(transaction.error());
                  auto stored =
                      (*connection)
                          ->execute("INSERT INTO vec_embeddings (document_chunk_id, embedding) VALUES (?1, ?2)", chunk,
                                    db::Blob(384 * 4, 0));
                  if (!stored) return fail(stored.error());
                  return FakeExecutor::hang()(context, TaskRun{});
                }});
  s.start();
  ASSERT_TRUE(s.fake.wait_running(1));
  // Checks the limit to the millisecond: at 59999 ms the step is still running, and 1 ms more ends
  // it.
  s.world.clock.advance(59999ms);
  EXPECT_EQ(s.fake.running(), 1u);
  EXPECT_EQ(s.status("t"), "RUNNING");
  s.world.clock.advance(1ms);
  EXPECT_EQ(s.sleep(1), Duration(100ms));
  EXPECT_EQ(s.text("SELECT status || ' ' || retry_count || ' ' || error_msg FROM task_queue"),
            "PENDING 1 Tool timeout (60s exceeded)");
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM vec_embeddings"), 0);
  // The next attempt runs as usual, once its pause is over.
  s.world.clock.set_now(s.world.clock.now() + retry_pause(1));
  // The script held a single step and is used up, so the fake executor now succeeds by itself.
  s.next_pass();
  EXPECT_EQ(s.status("t"), "COMPLETED");
}

TEST(TaskStepRunner, ATaskPausedDuringItsStepStaysPausedAndIsNotAnnouncedAsCompleted) {
  SchedulerWorld s;
  s.add_task("t", "fs_read", "notes.txt");
  s.fake.script("t", {s.fake.hold()});
  s.start();
  ASSERT_TRUE(s.fake.wait_running(1));
  // The pause has to come after wait_running(), or the row would be paused before the scheduler
  // could pick it.
  ASSERT_TRUE(task_queue::task_pause(s.world.db.pool(), "t"));
  s.fake.release();
  EXPECT_EQ(s.sleep(1), Duration(100ms));
  EXPECT_EQ(s.text("SELECT status || ' ' || (completed_at IS NULL) || ' ' || step_index FROM task_queue"),
            "PAUSED 1 0");
  EXPECT_TRUE(s.world.events->lines().empty());
  // The console line comes from the step having succeeded and is printed all the same. The event
  // and the row's completion depend on the row still being RUNNING.
  EXPECT_NE(s.printed().find("[AGENT] Task t COMPLETED\n"), std::string::npos) << s.printed();
  EXPECT_EQ(s.next_pass(), Duration(5s));
  EXPECT_EQ(s.fake.started().size(), 1u);
}

// The trigger makes the update to RUNNING fail. The step must then not start, since its row would
// still look queued and a later pass could run it a second time.
TEST(TaskStepRunner, ARefusedRunningMarkStartsNoStepAndTheNextPassRunsTheTaskOnce) {
  SchedulerWorld s;
  s.add_task("t", "fs_read", "notes.txt");
  s.sql(
      "CREATE TRIGGER refuse_mark BEFORE UPDATE OF status ON task_queue WHEN NEW.status = 'RUNNING' "
      "BEGIN SELECT RAISE(ABORT, 'mark refused'); END");
  log::CaptureScope capture(log::Level::kWarn);
  s.start();
  // The pass did pick a row, so it ends with the short sleep although no step started.
  EXPECT_EQ(s.sleep(1), Duration(100ms));
  EXPECT_TRUE(s.fake.started().empty());
  // A refused mark does not use up one of the three attempts.
  EXPECT_EQ(s.text("SELECT status || ' ' || retry_count FROM task_queue"), "PENDING 0");
  EXPECT_NE(capture.sink().text().find("[AGENT] task t not started, it stays queued: mark refused"), std::string::npos)
      << capture.sink().text();

  s.sql("DROP TRIGGER refuse_mark");
  s.next_pass();
  // Two idle passes follow the completion, to show that the row is not picked again.
  EXPECT_EQ(s.next_pass(), Duration(5s));
  EXPECT_EQ(s.next_pass(), Duration(5s));
  EXPECT_EQ(s.fake.started(), (std::vector<std::string>{"t"}));
  EXPECT_EQ(s.text("SELECT status || ' ' || retry_count FROM task_queue"), "COMPLETED 0");
}

// The updates are tried at 0, 1, 2 and 3 s. In the first case the trigger is dropped after the
// second failure, so the try at 2 s succeeds. In the second case all four fail, the last one is
// logged as final, and the row is left RUNNING for the recovery to find.
TEST(TaskStepRunner, AFailedOutcomeUpdateIsTriedAgainASecondApartThenLoggedOnce) {
  for (const bool gives_way : {true, false}) {
    SCOPED_TRACE(gives_way ? "two failures" : "every update fails");
    SchedulerWorld s;
    s.add_task("t", "fs_read", "notes.txt");
    s.sql(
        "CREATE TRIGGER refuse_outcome BEFORE UPDATE OF status ON task_queue WHEN NEW.status = 'COMPLETED' "
        "BEGIN SELECT RAISE(ABORT, 'outcome refused'); END");
    log::CaptureScope capture(log::Level::kDebug);
    s.start();
    // Each failed update waits a second on the clock before the next; the
    // first and the three retries fail unless the trigger goes.
    auto paused_after = [&](std::size_t failures) {
      return eventually([&] {
        return kestro::testing::count_of(capture.sink().text(),
                                         "[AGENT] outcome of task t not recorded, trying "
                                         "again: outcome refused") == failures &&
               s.world.clock.pending_timers() == 1;
      });
    };
    ASSERT_TRUE(paused_after(1));
    s.world.clock.advance(1s);
    ASSERT_TRUE(paused_after(2));
    // The pass stays open while its outcome is unrecorded, so no sleep has been reported yet.
    EXPECT_EQ(s.sleeps(), 0u);
    if (gives_way) s.sql("DROP TRIGGER refuse_outcome");
    s.world.clock.advance(1s);
    if (!gives_way) {
      ASSERT_TRUE(paused_after(3));
      s.world.clock.advance(1s);
    }
    EXPECT_EQ(s.sleep(1), Duration(100ms));
    EXPECT_EQ(s.status("t"), gives_way ? "COMPLETED" : "RUNNING");
    // The event tells of the finished step and is sent once in both cases, even where the row
    // could not be updated.
    EXPECT_EQ(s.world.events->lines(),
              (std::vector<std::string>{R"(task-completed {"output":"done t","taskId":"t"})"}));
    const std::string logged = capture.sink().text();
    EXPECT_EQ(kestro::testing::count_of(logged, "[AGENT] could not record the outcome of task t: outcome refused"),
              gives_way ? 0u : 1u)
        << logged;
  }
}

// A disk that is full for a few seconds: the failed attempts wait longer and
// longer, so the task is still there, and succeeds, once there is room.
TEST(TaskStepRunner, FailedAttemptsWaitGrowingPausesOnTheRuntimesClockBeforeTheyAreTriedAgain) {
  // The pause grows fourfold, 30 s, 120 s, 480 s, and is capped at one hour, so a large count such
  // as 20 neither overflows nor waits longer.
  EXPECT_EQ(retry_pause(1), Duration(30s));
  EXPECT_EQ(retry_pause(2), Duration(120s));
  EXPECT_EQ(retry_pause(3), Duration(480s));
  EXPECT_EQ(retry_pause(20), Duration(1h));

  SchedulerWorld s;
  s.add_task("t", "EMBED_DOCUMENT", "4");
  const std::string full = "EMBED: failed to store chunk 7: database or disk is full";
  s.fake.script("t", {FakeExecutor::fail_with(full), FakeExecutor::fail_with(full), FakeExecutor::succeed("stored")});
  s.start();
  s.sleep(1);
  const char* row = "SELECT status || ' ' || retry_count || ' ' || scheduled_at FROM task_queue";
  EXPECT_EQ(s.text(row), "PENDING 1 2026-01-01 00:00:30");
  // Passes come and go while the row waits (each pass runs up to 5 s after
  // the wall time set); it runs once its time has come.
  const SystemTime start = s.world.clock.now();
  struct Wait {
    Duration at;
    std::size_t attempts;
  };
  // The second attempt is due at 30 s and fails. The third is then due 120 s later, at 150 s or
  // just after, so the passes at 100 s and 140 s start nothing and the one at 160 s does. The
  // times keep more than 5 s from a due time still ahead, because a pass may run that much late.
  const Wait waits[] = {{10s, 1}, {20s, 1}, {30s, 2}, {100s, 2}, {140s, 2}, {160s, 3}};
  for (const Wait& w : waits) {
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::seconds>(w.at).count());
    // Set from the fixed start and not from the current time, so the clock steps made by
    // next_pass() do not add up.
    s.world.clock.set_now(start + w.at);
    s.next_pass();
    EXPECT_EQ(s.fake.started().size(), w.attempts);
    if (w.attempts == 2) {
      // A lower bound and not an exact time, since the second attempt may have run a few seconds
      // after 30 s.
      EXPECT_EQ(s.text("SELECT (scheduled_at >= '2026-01-01 00:02:30') || ' ' || retry_count FROM task_queue"), "1 2");
    }
  }
  EXPECT_EQ(s.text("SELECT status || ' ' || retry_count FROM task_queue"), "COMPLETED 2");
}

// A close of the program (the window, SIGTERM, SIGINT) during an attempt:
// the attempt is cancelled, and its row goes back to the queue as it was,
// however often it happens; the next start finds nothing interrupted.
TEST(TaskStepRunner, AnAttemptCutShortByTheProgramsCloseGoesBackToTheQueueAsItWas) {
  SchedulerWorld s;
  s.add_task("t", "EMBED_DOCUMENT", "4");
  // With two failures behind it, one more counted failure would make this row DEAD_LETTER. That
  // makes it the case where a close wrongly counted as a failure would lose the task.
  s.sql("UPDATE task_queue SET retry_count = 2, error_msg = 'earlier', step_index = 2");
  s.fake.script("t", {FakeExecutor::hang()});
  s.start();
  ASSERT_TRUE(s.fake.wait_running(1));
  ASSERT_EQ(s.status("t"), "RUNNING");
  release_tasks_for_exit(s.world.app);
  // The row is put back on another thread, so the test waits for the printed line and for the step
  // to be gone before it reads the table.
  ASSERT_TRUE(eventually([&] { return s.printed().find("back in the queue") != std::string::npos; }));
  ASSERT_TRUE(eventually([&] { return s.fake.running() == 0; }));
  // At its last attempt, and still not given up.
  EXPECT_EQ(s.text("SELECT status || ' ' || retry_count || ' ' || error_msg || ' ' || step_index || ' ' || "
                   "COALESCE(started_at, '-') FROM task_queue"),
            "PENDING 2 earlier 2 -");
  // Nothing starts after the close has begun, and the next start finds no
  // interrupted row.
  s.next_pass();
  EXPECT_EQ(s.fake.started().size(), 1u);
  // Stands in for the next start. The row is already PENDING, so the recovery leaves its retry
  // count at 2 and sends no event.
  recover_interrupted_tasks(s.world.app, s.world.db.pool());
  EXPECT_EQ(s.text("SELECT status || ' ' || retry_count FROM task_queue"), "PENDING 2");
  EXPECT_EQ(s.world.events->lines(), std::vector<std::string>{});
  EXPECT_NE(s.printed().find("[AGENT] Task t back in the queue: the program is closing\n"), std::string::npos)
      << s.printed();
  EXPECT_EQ(s.printed().find("DEAD_LETTER"), std::string::npos);
}

// ------------------------------------------------------------------ recovery

TEST(TaskRecovery, RowsLeftRunningAreRetriedOrGivenUp) {
  // The scheduler is not started here; the recovery is called directly and has finished when it
  // returns. A crash counts as a failed attempt: cut goes from 0 to 1 and is queued again, while
  // third goes from 2 to 3 and is given up, with its earlier error_msg kept beside the new reason.
  SchedulerWorld s;
  s.add_task("cut", "PLANNING", "goal", "RUNNING");
  s.add_task("third", "EMBED_DOCUMENT", "4", "RUNNING");
  s.add_task("queued", "fs_read", "x");
  s.sql(
      "UPDATE task_queue SET step_index = 3, max_steps = 10, started_at = CURRENT_TIMESTAMP WHERE id = 'cut';"
      "UPDATE task_queue SET step_index = 1, max_steps = 5, retry_count = 2, error_msg = 'earlier' "
      "WHERE id = 'third'");
  recover_interrupted_tasks(s.world.app, s.world.db.pool());
  EXPECT_EQ(s.text("SELECT status || ' ' || retry_count || ' ' || COALESCE(started_at, 'null') FROM task_queue "
                   "WHERE id = 'cut'"),
            "PENDING 1 null");
  EXPECT_EQ(s.text("SELECT status || ' ' || retry_count || ' ' || dead_letter_reason || ' ' || error_msg "
                   "FROM task_queue WHERE id = 'third'"),
            "DEAD_LETTER 3 Crashed 3 time(s) \u2014 permanently failed. earlier");
  EXPECT_EQ(s.status("queued"), "PENDING");
  EXPECT_EQ(
      s.world.events->lines(),
      (std::vector<std::string>{
          R"(task-interrupted {"maxSteps":10,"message":"Mission Interrupted. Resume Agent (Step 3 of 10)?",)"
          R"("retryCount":1,"step":3,"taskId":"cut"})",
          "task-dead-letter {\"reason\":\"Crashed 3 time(s) \u2014 permanently failed.\",\"taskId\":\"third\"}"}));
  EXPECT_EQ(s.printed(),
            "[AGENT] Task cut recovered at step 3/10 (retry 1/3)\n"
            "[AGENT] Task third \u2192 DEAD_LETTER (crashed 3 times)\n");
}

TEST(TaskRecovery, TheSchedulerWaitsUntilTheRecoveryHasReleasedTheRowsLeftBehind) {
  SchedulerWorld s;
  s.add_task("left", "fs_read", "a", "RUNNING");
  s.add_task("queued", "fs_read", "b");
  std::promise<void> go;
  std::shared_future<void> gate = go.get_future().share();
  auto latch = std::make_shared<StartLatch>();
  // The recovery and the scheduler share the latch: the recovery opens it when its rows are
  // released, and the scheduler waits for it. The gate holds the recovery before its read, so the
  // test can look at the state in between.
  start_task_recovery(s.world.app, latch, RecoveryOptions{.before_read = [gate] { gate.wait(); }});
  s.start(latch);
  // The recovery is held before its read: the scheduler has not begun.
  EXPECT_FALSE(latch->is_open());
  EXPECT_EQ(s.sleeps(), 0u);
  EXPECT_EQ(s.status("queued"), "PENDING");
  go.set_value();
  EXPECT_EQ(s.sleep(1), Duration(100ms));
  EXPECT_TRUE(latch->is_open());
  // Both rows ran in the first pass. Had the scheduler begun earlier, the RUNNING row would have
  // taken one of the two slots. The retry count of 1 on left comes from the recovery.
  EXPECT_EQ(s.text("SELECT group_concat(id || ' ' || status || ' ' || retry_count, ', ') FROM "
                   "(SELECT * FROM task_queue ORDER BY id)"),
            "left COMPLETED 1, queued COMPLETED 0");
  // The first count covers interrupted events of whatever content and the second the exact text,
  // so together they show one event and that it is the right one.
  EXPECT_EQ(s.world.events->count("task-interrupted "), 1u);
  EXPECT_EQ(s.world.events->count(R"(task-interrupted {"maxSteps":10,"message":"Mission Interrupted. Resume Agent )"
                                  R"((Step 0 of 10)?","retryCount":1,"step":0,"taskId":"left"})"),
            1u);
}

// ---------------------------------------------------- clean-up and embed-now

// Two removed documents of 600 chunks each, every chunk with its vector and
// code; a live one of 5 chunks with theirs; two vectors without a chunk.
void add_removed_documents(SchedulerWorld& s) {
  const auto vectors = kestro::testing::clustered_vectors(600, 3, 11);
  for (int i = 0; i < 2; ++i) s.world.db.add_chunks(s.world.db.add_document(/*deleted=*/true), vectors);
  const std::int64_t live = s.world.db.add_document();
  s.world.db.add_chunks(live, std::vector<vector::Vector>(vectors.begin(), vectors.begin() + 5));
  // The live chunks get other words, so a search for 'chunk' finds just the 1200 removed ones and
  // a search for 'kept' just these 5.
  s.sql("UPDATE document_chunks SET content = 'kept text ' || id WHERE doc_id = " + std::to_string(live));
  s.sql(
      "INSERT INTO pq_codes (chunk_id, codes, cell_id) SELECT id, zeroblob(16), 0 FROM document_chunks;"
      "INSERT INTO chunk_vectors (chunk_id, embedding) SELECT document_chunk_id, embedding FROM vec_embeddings");
  // Added after the copy into chunk_vectors, so these two exist in vec_embeddings alone: 1207
  // vectors against 1205 rows. Their ids are far above those of the chunks and match none of them.
  s.world.db.put_vector_bytes(900001, std::string(384 * 4, '\0'));
  s.world.db.put_vector_bytes(900002, std::string(384 * 4, '\0'));
}

// Puts five counts into one string, so a single comparison shows whether the chunks, both vector
// tables, the codes and the text index were cleared together.
std::string vault_counts(SchedulerWorld& s) {
  return fmt::format("chunks {} vectors {} rows {} codes {} found {}", s.count("SELECT COUNT(*) FROM document_chunks"),
                     s.count("SELECT COUNT(*) FROM vec_embeddings"), s.count("SELECT COUNT(*) FROM chunk_vectors"),
                     s.count("SELECT COUNT(*) FROM pq_codes"),
                     s.count("SELECT COUNT(*) FROM fts_chunks WHERE fts_chunks MATCH 'chunk'"));
}

// The 1200 removed chunks go in three passes of 500, 500 and 200. The first also takes the two
// vectors without a chunk, so it reports 502 and leaves 705 vectors for 705 chunks. The fourth
// pass finds nothing to clear and goes back to the long sleep.
TEST(AgentScheduler, RemovedDocumentsAreClearedInBatchesOf500WhileTheUserIsAway) {
  SchedulerWorld s;
  add_removed_documents(s);
  EXPECT_EQ(vault_counts(s), "chunks 1205 vectors 1207 rows 1205 codes 1205 found 1200");
  log::CaptureScope capture(log::Level::kInfo);
  s.start();
  EXPECT_EQ(s.sleep(1), Duration(100ms));
  EXPECT_EQ(vault_counts(s), "chunks 705 vectors 705 rows 705 codes 705 found 700");
  EXPECT_EQ(s.next_pass(), Duration(100ms));
  EXPECT_EQ(vault_counts(s), "chunks 205 vectors 205 rows 205 codes 205 found 200");
  EXPECT_EQ(s.next_pass(), Duration(100ms));
  EXPECT_EQ(vault_counts(s), "chunks 5 vectors 5 rows 5 codes 5 found 0");
  EXPECT_EQ(s.next_pass(), Duration(5s));
  // Clearing takes the chunks and what hangs on them; the rows of the two removed documents stay
  // in the table.
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM documents"), 3);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM fts_chunks WHERE fts_chunks MATCH 'kept'"), 5);
  const std::string logged = capture.sink().text();
  for (int n : {502, 500, 200}) {
    EXPECT_EQ(
        kestro::testing::count_of(logged, fmt::format("[vault] cleared {} chunk(s)/vector(s) of removed documents", n)),
        1u)
        << logged;
  }
  EXPECT_EQ(kestro::testing::count_of(logged, "[vault] cleared"), 3u) << logged;
}

TEST(AgentScheduler, AFailedDeleteRollsItsWholeBatchBackAndIsLogged) {
  SchedulerWorld s;
  add_removed_documents(s);
  // Chunk ids run on from the lowest, so this one falls inside the first batch of 500, with ten
  // deletes possible before it. The unchanged counts then prove a rollback and not merely a batch
  // that failed at its start.
  const std::int64_t eleventh = s.count("SELECT MIN(id) FROM document_chunks") + 10;
  s.sql(
      fmt::format("CREATE TRIGGER refuse_delete BEFORE DELETE ON document_chunks WHEN OLD.id = {} "
                  "BEGIN SELECT RAISE(ABORT, 'delete refused'); END",
                  eleventh));
  log::CaptureScope capture(log::Level::kWarn);
  s.start();
  // A failed batch has cleared nothing, so the pass ends with the long sleep and the next one
  // tries the same chunks again.
  EXPECT_EQ(s.sleep(1), Duration(5s));
  EXPECT_EQ(vault_counts(s), "chunks 1205 vectors 1207 rows 1205 codes 1205 found 1200");
  EXPECT_NE(capture.sink().text().find("[vault] clearing removed documents failed: delete refused"), std::string::npos)
      << capture.sink().text();
  s.sql("DROP TRIGGER refuse_delete");
  EXPECT_EQ(s.next_pass(), Duration(100ms));
  EXPECT_EQ(vault_counts(s), "chunks 705 vectors 705 rows 705 codes 705 found 700");
}

// Two conditions are tested apart. First the user is active, and even a pass without a task clears
// nothing. Then the user is away, but the pass that runs u leaves the chunks alone, and the one
// after it clears the first batch.
TEST(AgentScheduler, NothingIsClearedWhileTheUserIsActiveOrInAPassThatRanATask) {
  SchedulerWorld s;
  s.world.set_idle_ms(1000);
  add_removed_documents(s);
  s.add_task("t", "fs_read", "x");
  s.start();
  EXPECT_EQ(s.sleep(1), Duration(100ms));
  EXPECT_EQ(s.next_pass(), Duration(5s));
  s.world.set_idle_ms(120000);
  s.add_task("u", "fs_read", "y");
  EXPECT_EQ(s.next_pass(), Duration(100ms));
  EXPECT_EQ(vault_counts(s), "chunks 1205 vectors 1207 rows 1205 codes 1205 found 1200");
  EXPECT_EQ(s.next_pass(), Duration(100ms));
  EXPECT_EQ(vault_counts(s), "chunks 705 vectors 705 rows 705 codes 705 found 700");
}

TEST(AgentScheduler, EmbedNowEndsInThePassThatFindsNoVaultWorkLeft) {
  SchedulerWorld s;
  s.world.set_idle_ms(1000);
  s.world.set_embed_now(true);
  s.world.add_document(1, 1);
  s.add_task("waiting", "EMBED_DOCUMENT", "1");
  // Keeps the row queued but not due, so the first pass has vault work left and nothing it can
  // run.
  s.sql("UPDATE task_queue SET scheduled_at = '9999-12-31 00:00:00'");
  s.start();
  // A vault row is still queued: the mode stays on.
  EXPECT_EQ(s.sleep(1), Duration(5s));
  EXPECT_TRUE(vault::embed_now_flag(s.world.app).load());
  EXPECT_TRUE(s.world.events->lines().empty());

  // The row runs at once, embed-now lifting the wait for the user.
  s.sql("UPDATE task_queue SET scheduled_at = NULL");
  EXPECT_EQ(s.next_pass(), Duration(100ms));
  EXPECT_EQ(s.status("waiting"), "COMPLETED");
  // The pass that ran the last vault row leaves the mode on; it is the following pass, with no
  // such row left, that turns it off and sends the event.
  EXPECT_TRUE(vault::embed_now_flag(s.world.app).load());
  EXPECT_EQ(s.next_pass(), Duration(5s));
  EXPECT_FALSE(vault::embed_now_flag(s.world.app).load());
  EXPECT_EQ(s.world.events->lines(),
            (std::vector<std::string>{R"(task-completed {"output":"done waiting","taskId":"waiting"})",
                                      R"(vault-embed-now {"on":false})"}));
  // Further idle passes must not send the event again, as the mode is already off.
  EXPECT_EQ(s.next_pass(), Duration(5s));
  EXPECT_EQ(s.world.events->count("vault-embed-now"), 1u);
}

}  // namespace
}  // namespace kestro::agent
