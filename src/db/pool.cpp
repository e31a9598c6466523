/*
 * Lends a bounded number of SQLite connections and queues callers that cannot be served at once.
 * On an open pool, blocking and asynchronous acquires alike join one queue, arm a time-out and
 * call pump, which pairs waiters with idle or newly opened connections; a usable loan coming back
 * calls pump again. The mutex mu guards the queue, the idle list, the open count and the closed
 * flag. It is released before pings, opens and completions run, so a completion can call back into
 * the pool without deadlocking.
 */
#include "db/pool.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "base/runtime.h"

namespace kestro::db {

// Copies of a DbPool and its loans each hold a shared_ptr to this, so it lasts until the last of
// them is gone. A pending time-out holds a weak_ptr and does not keep it alive.
struct PooledConnection::Shared : std::enable_shared_from_this<PooledConnection::Shared> {
  struct Waiter {
    std::uint64_t id = 0;
    DbPool::AcquireDone done;
    std::optional<TimerId> timer;
  };

  explicit Shared(DbPoolOptions o) : options(std::move(o)) {
    scheduler = options.scheduler != nullptr ? options.scheduler : &real_scheduler();
    if (options.max_connections == 0) options.max_connections = 1;
    // Replaces any on_damage the caller set. The callback captures the damage record rather than
    // this, so it does not depend on Shared's lifetime.
    options.connection.on_damage = [damage = damage](std::string_view sql, const Error& cause) {
      damage->found(statement_table(sql), cause.message);
    };
  }

  std::shared_ptr<VaultDamage> damage = std::make_shared<VaultDamage>();
  DbPoolOptions options;
  Scheduler* scheduler = nullptr;

  mutable std::mutex mu;
  std::condition_variable all_returned;
  std::deque<Waiter> waiters;
  std::vector<std::unique_ptr<Connection>> idle;
  std::size_t open = 0;  // existing connections, including those being opened
  // Starts at 1 because acquire uses id 0 to mean that nothing was queued.
  std::uint64_t next_waiter = 1;
  bool closed = false;

  ~Shared() {
    for (auto& connection : idle) retire(std::move(connection));
  }

  // Closes a connection the pool is done with, after the before-close hook.
  void retire(std::unique_ptr<Connection> connection) const {
    if (connection && options.before_close) options.before_close(*connection);
    connection.reset();
  }

  Result<std::unique_ptr<Connection>> open_connection() const {
    KESTRO_TRY(auto connection, Connection::open(options.connection));
    auto owned = std::make_unique<Connection>(std::move(connection));
    if (options.after_connect) KESTRO_TRY_STATUS(options.after_connect(*owned));
    return owned;
  }

  void cancel_timer(const Waiter& waiter) const {
    if (waiter.timer) scheduler->cancel(*waiter.timer);
  }

  void hand_over(Waiter waiter, std::unique_ptr<Connection> connection) {
    cancel_timer(waiter);
    waiter.done(PooledConnection(shared_from_this(), std::move(connection)));
  }

  void give_up(Waiter waiter, Error error) const {
    cancel_timer(waiter);
    waiter.done(fail(std::move(error)));
  }

  // Serves the waiting callers from the front of the queue for as long as a
  // connection can be had: an idle one that answers its ping, or a new one
  // while the limit allows. Runs on whichever thread made progress possible.
  void pump() {
    for (;;) {
      std::unique_lock lock(mu);
      if (waiters.empty() || closed) return;
      if (!idle.empty()) {
        // Out of the idle list, the connection cannot be handed out by another thread during the
        // unlocked ping. It still counts in open, so nobody opens a replacement too early.
        std::unique_ptr<Connection> connection = std::move(idle.back());
        idle.pop_back();
        lock.unlock();
        const bool alive = static_cast<bool>(connection->ping());
        lock.lock();
        if (!alive) {
          // Frees the slot for the next pass: with a limit of 5, all open and the only idle one
          // dead, open drops to 4 and the loop may open a new connection.
          --open;
          all_returned.notify_all();
          lock.unlock();
          retire(std::move(connection));
          continue;
        }
        deliver_locked(lock, std::move(connection));
        continue;
      }
      if (open >= options.max_connections) return;
      // Reserves the slot before unlocking. With open at 4 of 5, two threads pumping at once
      // cannot both open: the first makes it 5 and the second returns at the limit check.
      ++open;
      lock.unlock();
      auto opened = open_connection();
      lock.lock();
      if (!opened) {
        --open;
        all_returned.notify_all();
        if (waiters.empty()) return;
        // The error goes to whoever is first in line now, not necessarily the caller whose acquire
        // started this open. One failure uses up one waiter, and the loop then tries again for the
        // next.
        Waiter waiter = std::move(waiters.front());
        waiters.pop_front();
        lock.unlock();
        give_up(std::move(waiter), std::move(opened).error());
        continue;
      }
      deliver_locked(lock, std::move(*opened));
    }
  }

  // With the lock held: gives `connection` to the first waiter (or back to
  // the idle list when the queue emptied meanwhile, or closes it when the
  // pool closed). Returns with the lock released.
  void deliver_locked(std::unique_lock<std::mutex>& lock, std::unique_ptr<Connection> connection) {
    if (closed) {
      --open;
      all_returned.notify_all();
      lock.unlock();
      retire(std::move(connection));
      return;
    }
    // The queue check and the push share one lock hold, so no wake-up is lost: a caller queued
    // during the ping or open is seen here, and one queued later finds the connection idle in its
    // own pump.
    if (waiters.empty()) {
      idle.push_back(std::move(connection));
      lock.unlock();
      return;
    }
    Waiter waiter = std::move(waiters.front());
    waiters.pop_front();
    lock.unlock();
    hand_over(std::move(waiter), std::move(connection));
  }

  void give_back(std::unique_ptr<Connection> connection) {
    // A borrower that left a transaction open must not hand its half-done
    // work (and its write lock) to the next caller. SQLCipher keeps a
    // connection that met a damaged page failing for good.
    if (connection->met_damage() || (connection->in_transaction() && !connection->execute_batch("ROLLBACK"))) {
      retire(std::move(connection));
      std::lock_guard lock(mu);
      --open;
      all_returned.notify_all();
      return;
    }
    {
      std::unique_lock lock(mu);
      if (!closed) {
        idle.push_back(std::move(connection));
        lock.unlock();
        pump();
        return;
      }
    }
    // Closes before lowering open, so a close() waiting for this loan does not return while the
    // connection is still being closed.
    retire(std::move(connection));
    std::lock_guard lock(mu);
    --open;
    all_returned.notify_all();
  }

  void time_out(std::uint64_t id) {
    std::unique_lock lock(mu);
    for (auto it = waiters.begin(); it != waiters.end(); ++it) {
      // Finding no match means the caller was already served or failed. Taking the waiter out
      // under the lock is what keeps its completion from running twice.
      if (it->id != id) continue;
      Waiter waiter = std::move(*it);
      waiters.erase(it);
      lock.unlock();
      waiter.timer.reset();  // it is the one firing
      give_up(std::move(waiter), Error(std::string(kPoolTimedOut), ErrorClass::kTransient));
      return;
    }
  }

  void acquire(DbPool::AcquireDone done) {
    std::uint64_t id = 0;
    {
      std::lock_guard lock(mu);
      if (!closed) {
        id = next_waiter++;
        waiters.push_back(Waiter{id, std::move(done), std::nullopt});
      }
    }
    if (id == 0) {
      done(fail(std::string(kPoolClosed)));
      return;
    }
    std::weak_ptr<Shared> weak = weak_from_this();
    const TimerId timer = scheduler->call_after(options.acquire_timeout, [weak, id] {
      if (auto self = weak.lock()) self->time_out(id);
    });
    bool stored = false;
    {
      // The waiter was queued before its timer existed, so another thread may have served it, or
      // the time-out may have fired, in between. The id is therefore looked up again; if it is
      // gone, the timer has no owner left to cancel it.
      std::lock_guard lock(mu);
      for (auto& w : waiters) {
        if (w.id == id) {
          w.timer = timer;
          stored = true;
          break;
        }
      }
    }
    if (!stored) scheduler->cancel(timer);  // already served or failed
    // Comes last so that the time-out already covers a slow ping or open, and whoever serves the
    // waiter can cancel its timer.
    pump();
  }
};

PooledConnection::PooledConnection(std::shared_ptr<Shared> pool, std::unique_ptr<Connection> connection)
    : pool_(std::move(pool)), connection_(std::move(connection)) {}

PooledConnection::PooledConnection(PooledConnection&& other) noexcept = default;

PooledConnection& PooledConnection::operator=(PooledConnection&& other) noexcept {
  if (this != &other) {
    release();
    pool_ = std::move(other.pool_);
    connection_ = std::move(other.connection_);
  }
  return *this;
}

PooledConnection::~PooledConnection() { release(); }

void PooledConnection::release() {
  // pool_ is reset only after give_back returns, because this may be the last reference to the
  // pool. The call can run other callers' completions on this thread. A second release, or one on
  // a moved-from loan, does nothing.
  if (pool_ && connection_) pool_->give_back(std::move(connection_));
  connection_.reset();
  pool_.reset();
}

Result<DbPool> DbPool::create(DbPoolOptions options) {
  auto shared = std::make_shared<PooledConnection::Shared>(std::move(options));
  KESTRO_TRY(auto first, shared->open_connection());
  shared->idle.push_back(std::move(first));
  shared->open = 1;
  return DbPool(std::move(shared));
}

Result<PooledConnection> DbPool::acquire() const {
  expect_may_block("DbPool::acquire");
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Result<PooledConnection>> result;
  };
  // Shared with the completion, which may still be unlocking the slot's mutex on another thread
  // when this function returns. The completion may also run inline, before the wait begins; the
  // predicate then holds at once.
  auto slot = std::make_shared<Slot>();
  shared_->acquire([slot](Result<PooledConnection> r) {
    std::lock_guard lock(slot->mu);
    slot->result.emplace(std::move(r));
    slot->cv.notify_all();
  });
  std::unique_lock lock(slot->mu);
  slot->cv.wait(lock, [&] { return slot->result.has_value(); });
  return std::move(*slot->result);
}

void DbPool::acquire_async(AcquireDone done) const { shared_->acquire(std::move(done)); }

Status DbPool::execute_batch(std::string_view sql) const {
  KESTRO_TRY(auto connection, acquire());
  return connection->execute_batch(sql);
}

Status DbPool::write_copy(const std::filesystem::path& path) const {
  ConnectionOptions destination = shared_->options.connection;
  destination.path = path;
  // A failure of the new file is the copy's own, not damage to this pool's.
  destination.on_damage = nullptr;
  KESTRO_TRY(auto connection, acquire());
  return copy_database(*connection, destination);
}
VaultDamage& DbPool::damage() const { return *shared_->damage; }

std::size_t DbPool::size() const {
  std::lock_guard lock(shared_->mu);
  return shared_->open;
}

std::size_t DbPool::idle() const {
  std::lock_guard lock(shared_->mu);
  return shared_->idle.size();
}

std::size_t DbPool::waiting() const {
  std::lock_guard lock(shared_->mu);
  return shared_->waiters.size();
}

bool DbPool::closed() const {
  std::lock_guard lock(shared_->mu);
  return shared_->closed;
}

void DbPool::close() const {
  std::deque<PooledConnection::Shared::Waiter> waiters;
  std::vector<std::unique_ptr<Connection>> idle;
  {
    std::lock_guard lock(shared_->mu);
    // Set in the same lock hold that empties the queue. Since acquire checks the flag under mu
    // before queueing, no caller can slip in afterwards and be left unanswered.
    shared_->closed = true;
    waiters.swap(shared_->waiters);
    idle.swap(shared_->idle);
  }
  for (auto& waiter : waiters) shared_->give_up(std::move(waiter), Error(std::string(kPoolClosed)));
  const std::size_t closing = idle.size();
  for (auto& connection : idle) shared_->retire(std::move(connection));
  idle.clear();
  std::unique_lock lock(shared_->mu);
  // What remains is loans and connections being pinged or opened: with 5 open and 3 idle, open
  // becomes 2 and the wait ends when both are gone. A thread must not call this while holding a
  // loan that only it would release.
  shared_->open -= closing;
  shared_->all_returned.wait(lock, [&] { return shared_->open == 0; });
}

}  // namespace kestro::db
