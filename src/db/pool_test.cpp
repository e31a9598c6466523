/*
 * Exercises the pool against real database files in a temporary directory, with acquire time-outs
 * driven by a hand-moved clock. Most tests take loans to use up the limit, queue further callers,
 * then release a loan, advance the clock or close the pool and check who was answered. Completions
 * often run on the thread that causes them, so many checks need no waiting; the tests with threads
 * synchronise explicitly.
 */
#include "db/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/runtime.h"
#include "tests/support/test_db.h"

namespace kestro::db {
namespace {

using namespace std::chrono_literals;

// The scheduler is clock_, so an acquire times out only when a test advances it. Pools built from
// options() within one test share the same file.
class PoolTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::quiet_sqlcipher_log(); }

  DbPoolOptions options(std::size_t max = 5) {
    DbPoolOptions o;
    o.connection = testing::test_db_options(dir_ / "pool.db");
    o.max_connections = max;
    o.scheduler = &clock_;
    return o;
  }

  testing::TempDir dir_;
  ManualClock clock_;
};

// Collects the outcome of an asynchronous acquire.
struct Pending {
  std::mutex mu;
  std::optional<Result<PooledConnection>> result;
  // The completion captures this, so the Pending must outlive the acquire. A stored success is a
  // live loan: its connection stays in use until the result is released or destroyed.
  DbPool::AcquireDone done() {
    return [this](Result<PooledConnection> r) {
      std::lock_guard lock(mu);
      result.emplace(std::move(r));
    };
  }
  bool ready() {
    std::lock_guard lock(mu);
    return result.has_value();
  }
};

TEST_F(PoolTest, CreateOpensOneIdleConnectionWithItsSettings) {
  auto pool = DbPool::create(options());
  ASSERT_TRUE(pool) << pool.error().message;
  EXPECT_EQ(pool->size(), 1u);
  EXPECT_EQ(pool->idle(), 1u);
  auto c = pool->acquire();
  ASSERT_TRUE(c);
  auto mode = (*c)->query_one("PRAGMA journal_mode");
  ASSERT_TRUE(mode && *mode);
  EXPECT_EQ((*mode)->text("journal_mode").value(), "wal");
  auto fk = (*c)->query_one("PRAGMA foreign_keys");
  EXPECT_EQ((*fk)->integer("foreign_keys").value(), 1);
}

TEST_F(PoolTest, WrongKeyFailsTheFirstConnection) {
  { ASSERT_TRUE(DbPool::create(options())); }
  auto o = options();
  // The pool above has already created the file under the original key. On a missing file, this
  // key would simply have been used to create a new database.
  o.connection.key = std::string(64, 'f');
  auto pool = DbPool::create(o);
  ASSERT_FALSE(pool);
  EXPECT_EQ(pool.error().message, "file is not a database");
}

TEST_F(PoolTest, WaitersAreServedInArrivalOrder) {
  auto pool = DbPool::create(options(5));
  ASSERT_TRUE(pool);
  std::vector<PooledConnection> held;
  for (int i = 0; i < 5; ++i) {
    // The first pass takes the connection opened by create and the other four open new ones, which
    // brings the pool to its limit of 5.
    auto c = pool->acquire();
    ASSERT_TRUE(c) << c.error().message;
    held.push_back(std::move(*c));
  }
  EXPECT_EQ(pool->size(), 5u);

  Pending sixth, seventh;
  pool->acquire_async(sixth.done());
  pool->acquire_async(seventh.done());
  EXPECT_EQ(pool->waiting(), 2u);
  EXPECT_FALSE(sixth.ready());

  // Noted before the release, since the loan holds no connection afterwards and get() would
  // dereference null.
  Connection* first_back = &held[2].get();
  // Runs give_back and pump on this thread, so the sixth caller is already answered when release
  // returns.
  held[2].release();
  ASSERT_TRUE(sixth.ready());
  EXPECT_FALSE(seventh.ready());
  ASSERT_TRUE(*sixth.result);
  EXPECT_EQ(&sixth.result->value().get(), first_back);  // the released one, no sixth connection
  EXPECT_EQ(pool->size(), 5u);

  // A newcomer does not overtake the caller already waiting.
  Pending eighth;
  pool->acquire_async(eighth.done());
  held[0].release();
  EXPECT_TRUE(seventh.ready());
  EXPECT_FALSE(eighth.ready());
  held[1].release();
  EXPECT_TRUE(eighth.ready());
  EXPECT_EQ(clock_.pending_timers(), 0u);  // served callers' time-outs are cancelled
}

TEST_F(PoolTest, StarvedCallerTimesOutOnTheScheduler) {
  auto o = options(1);
  o.acquire_timeout = 30s;
  auto pool = DbPool::create(o);
  ASSERT_TRUE(pool);
  auto held = pool->acquire();
  ASSERT_TRUE(held);

  Pending starved;
  pool->acquire_async(starved.done());
  clock_.advance(29s);
  EXPECT_FALSE(starved.ready());
  // Reaches exactly 30 s on the manual clock, the configured limit; at 29 s the caller had to be
  // still waiting.
  clock_.advance(1s);
  ASSERT_TRUE(starved.ready());
  ASSERT_FALSE(*starved.result);
  EXPECT_EQ(starved.result->error().message, kPoolTimedOut);
  EXPECT_TRUE(starved.result->error().transient());
  EXPECT_EQ(pool->waiting(), 0u);

  // A blocking caller on another thread times out the same way.
  std::optional<Result<PooledConnection>> blocked;
  std::thread waiter([&] { blocked.emplace(pool->acquire()); });
  while (clock_.pending_timers() == 0) std::this_thread::yield();  // its time-out is armed
  // Safe to advance only once the timer is armed. Had the clock moved first, the time-out would be
  // due 30 s after the new time and join would never return.
  clock_.advance(30s);
  waiter.join();
  ASSERT_FALSE(*blocked);
  EXPECT_EQ(blocked->error().message, kPoolTimedOut);

  // Once the connection comes back, the next caller gets it.
  held->release();
  EXPECT_TRUE(pool->acquire());
}

TEST_F(PoolTest, AfterConnectHookRunsOncePerConnectionAndItsFailureIsNotHandedOut) {
  auto o = options(2);
  std::atomic<int> calls{0};
  std::atomic<bool> refuse{false};
  o.after_connect = [&](Connection& c) -> Status {
    ++calls;
    if (refuse) return fail("hook refused");
    // A temporary table is visible only to the connection that created it, so the insert below
    // succeeds only if the hook ran on that very connection.
    return c.execute_batch("CREATE TEMP TABLE hooked(x)");
  };
  auto pool = DbPool::create(o);
  ASSERT_TRUE(pool);
  EXPECT_EQ(calls, 1);
  {
    auto a = pool->acquire();
    ASSERT_TRUE(a);
    EXPECT_TRUE((*a)->execute_batch("INSERT INTO hooked VALUES (1)"));
    refuse = true;
    // The only existing connection is on loan and the limit is 2, so this acquire has to open a
    // second one and meets the refusing hook. The failed open gives its slot back, hence a size of
    // 1.
    auto b = pool->acquire();
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().message, "hook refused");
    EXPECT_EQ(pool->size(), 1u);
  }
  refuse = false;
  auto again = pool->acquire();  // the idle one, not a new one
  ASSERT_TRUE(again);
  // One call from create and one from the refused open; reusing the idle connection adds none.
  EXPECT_EQ(calls, 2);
}

TEST_F(PoolTest, TwoTasksHoldTwoConnectionsAtOnceWithoutBlockingWorkers) {
  auto pool = DbPool::create(options(5));
  ASSERT_TRUE(pool);
  {
    auto c = pool->acquire();
    ASSERT_TRUE((*c)->execute_batch("CREATE TABLE t(x); INSERT INTO t VALUES (1),(2),(3)"));
  }
  RuntimeOptions ro;
  ro.worker_threads = 2;
  Runtime runtime(ro);

  std::mutex mu;
  std::condition_variable cv;
  int holding = 0;
  int finished = 0;
  std::vector<Connection*> used;
  auto search = [&] {
    pool->acquire_async([&](Result<PooledConnection> c) {
      ASSERT_TRUE(c);
      // The loan is move-only; holding it through a shared_ptr makes the job's lambda copyable and
      // keeps the connection out until the job is destroyed.
      auto shared = std::make_shared<PooledConnection>(std::move(*c));
      {
        std::lock_guard lock(mu);
        ++holding;
        used.push_back(&shared->get());
        cv.notify_all();
      }
      // Runs its statement on the blocking pool (statements never run on a
      // task thread), still holding its connection, until both hold one.
      runtime.spawn_blocking(
          [&, shared]() -> Result<bool> {
            auto rows = (*shared)->query("SELECT x FROM t");
            EXPECT_TRUE(rows && rows->size() == 3);
            std::unique_lock lock(mu);
            // Each job keeps its loan until both have one. If the pool lent its connections one
            // after the other, holding would stay at 1 and the 20 s wait below would fail.
            cv.wait(lock, [&] { return holding == 2; });
            ++finished;
            cv.notify_all();
            return true;
          },
          [](Result<bool>) {});
    });
  };
  // The acquires start off the task threads too: handing out an idle
  // connection pings it, which is a statement.
  for (int i = 0; i < 2; ++i) {
    runtime.spawn_blocking(
        [&]() -> Result<bool> {
          search();
          return true;
        },
        [](Result<bool>) {});
  }
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return finished == 2; }));
  EXPECT_NE(used[0], used[1]);
}

TEST_F(PoolTest, ATransactionLeftOpenIsRolledBackOnReturn) {
  auto pool = DbPool::create(options(1));
  ASSERT_TRUE(pool);
  {
    auto c = pool->acquire();
    // The table is created before BEGIN and so is committed by itself. The rollback undoes just
    // the insert, which is why the later query finds the table but no rows.
    ASSERT_TRUE((*c)->execute_batch("CREATE TABLE t(x); BEGIN; INSERT INTO t VALUES (1)"));
    ASSERT_TRUE((*c)->in_transaction());
  }
  auto c = pool->acquire();
  ASSERT_TRUE(c);
  EXPECT_FALSE((*c)->in_transaction());
  EXPECT_EQ((*c)->query("SELECT x FROM t")->size(), 0u);
}

TEST_F(PoolTest, CloseFailsWaitersAndWaitsForLoansToComeBack) {
  auto pool = DbPool::create(options(1));
  ASSERT_TRUE(pool);
  auto held = pool->acquire();
  ASSERT_TRUE(held);
  Pending waiter;
  pool->acquire_async(waiter.done());

  std::atomic<bool> closed{false};
  // Closing needs its own thread because it blocks until the held loan is back, and this thread is
  // the one that releases it.
  std::thread closer([&] {
    pool->close();
    closed = true;
  });
  while (!waiter.ready()) std::this_thread::yield();
  EXPECT_EQ(waiter.result->error().message, kPoolClosed);
  // Not a race: close() cannot return while the loan is out, although it has already failed the
  // waiter.
  EXPECT_FALSE(closed);
  // The pool is closed, so the connection is closed instead of going idle; open falls to 0 and the
  // closing thread wakes.
  held->release();
  closer.join();
  EXPECT_EQ(pool->size(), 0u);
  auto late = pool->acquire();
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message, kPoolClosed);
}

// The copy holds rows that are only in the write-ahead log, under the
// pool's key (none for a plain database), and never overwrites a file.
TEST_F(PoolTest, WriteCopyHoldsLoggedRowsUnderThePoolsKey) {
  for (const bool encrypted : {true, false}) {
    SCOPED_TRACE(encrypted ? "encrypted" : "plain");
    testing::TempDir dir;
    auto o = options(2);
    o.connection.path = dir / "pool.db";
    if (!encrypted) o.connection.key.reset();
    auto pool = DbPool::create(o);
    ASSERT_TRUE(pool);
    {
      auto c = pool->acquire();
      ASSERT_TRUE(c);
      // With automatic checkpoints off, the rows stay in the write-ahead log, so a plain copy of
      // the main file would miss them.
      ASSERT_TRUE(
          (*c)->execute_batch("PRAGMA wal_autocheckpoint = 0; CREATE TABLE t (x INTEGER);"
                              "INSERT INTO t VALUES (1), (2), (3);"));
    }
    ASSERT_TRUE(pool->write_copy(dir / "copy.db"));
    // A plain SQLite file starts with these 15 characters and a zero byte. The explicit length 16
    // keeps that zero byte in the string; an encrypted copy must not start this way.
    EXPECT_EQ(testing::read_file(dir / "copy.db").starts_with(std::string("SQLite format 3\0", 16)), !encrypted);
    auto copy = Connection::open(ConnectionOptions{.path = dir / "copy.db", .key = o.connection.key});
    ASSERT_TRUE(copy) << copy.error().message;
    auto rows = copy->query_one("SELECT count(*) AS n FROM t");
    ASSERT_TRUE(rows && *rows);
    EXPECT_EQ((*rows)->integer("n").value_or(0), 3);
    // The copy from the first call is still there, so a second one to the same path must fail.
    EXPECT_FALSE(pool->write_copy(dir / "copy.db"));
  }
}

}  // namespace
}  // namespace kestro::db
