// DbPool: the one connection pool of the process on the application
// database. Every module reaches the database through it.
//
// At most `max_connections` connections exist; each is used by one caller at
// a time. Connections are opened on demand, with the connection settings
// applied in order and then the after-connect hook, and kept for the life of
// the pool (never retired for idleness or age, so key derivation is paid once
// per connection). An idle connection is pinged before it is handed out; one
// that fails the ping is dropped and replaced.
//
// Callers that find no free connection wait in arrival order, up to
// `acquire_timeout` on the pool's scheduler (tests use a ManualClock). There
// are two ways to wait:
//   acquire()        blocks the calling thread (start-up, OS threads, the
//                    blocking pool);
//   acquire_async()  does not wait for a free connection: the completion runs
//                    once, on the thread that frees a connection, on the
//                    scheduler's thread when the wait times out, or inline
//                    when a connection is at hand. Handing one out pings it
//                    (and may open a new one), which blocks, so it too is
//                    called off the runtime's task threads.
//
// Damage: every connection reports a statement that meets a damaged file to
// the pool's VaultDamage (damage()); a connection that met damage is closed
// when it comes back instead of being handed out again.
//
// DbPool is a shared handle: copies refer to the same pool, which lives as
// long as any copy or any handed-out connection. Any thread may call any
// member.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/result.h"
#include "db/sqlite.h"
#include "db/vault_damage.h"

namespace kestro::db {

// The failure texts of the pool.
inline constexpr std::string_view kPoolTimedOut = "pool timed out while waiting for an open connection";
inline constexpr std::string_view kPoolClosed = "attempted to acquire a connection on a closed pool";

struct DbPoolOptions {
  ConnectionOptions connection;
  std::size_t max_connections = 5;
  Duration acquire_timeout = std::chrono::seconds(30);
  // Where the acquire time-out runs; the process's real scheduler when null.
  Scheduler* scheduler = nullptr;
  // Runs once on every new connection after its settings, before anyone can
  // get it. A failure closes the connection and fails the acquire.
  std::function<Status(Connection&)> after_connect;
  // Runs on every connection the pool closes, just before it closes (the
  // pool's close, a failed ping, a connection dropped after a failed
  // rollback, the pool's end). Its own failures are its business.
  std::function<void(Connection&)> before_close;
};

class DbPool;

// A connection on loan from the pool; it goes back when this is destroyed
// (or release() is called). Move-only.
class PooledConnection {
 public:
  PooledConnection(PooledConnection&& other) noexcept;
  PooledConnection& operator=(PooledConnection&& other) noexcept;
  PooledConnection(const PooledConnection&) = delete;
  PooledConnection& operator=(const PooledConnection&) = delete;
  ~PooledConnection();

  Connection& operator*() const { return *connection_; }
  Connection* operator->() const { return connection_.get(); }
  Connection& get() const { return *connection_; }

  // Gives the connection back now.
  void release();

 private:
  friend class DbPool;
  struct Shared;
  PooledConnection(std::shared_ptr<Shared> pool, std::unique_ptr<Connection> connection);
  std::shared_ptr<Shared> pool_;
  std::unique_ptr<Connection> connection_;
};

class DbPool {
 public:
  using AcquireDone = std::function<void(Result<PooledConnection>)>;

  // Builds the pool and opens its first connection (creating the file when
  // it is missing), which goes back to the pool idle. Fails with that
  // connection's failure (for a wrong key: "file is not a database").
  static Result<DbPool> create(DbPoolOptions options);

  // Waits for a connection, up to the acquire time-out.
  Result<PooledConnection> acquire() const;
  // Calls `done` exactly once with a connection or the failure.
  void acquire_async(AcquireDone done) const;

  // Runs fixed SQL (one or more statements, nothing bound) on a pooled
  // connection.
  Status execute_batch(std::string_view sql) const;

  // A copy of the database in a new file at `path`, under the pool's own key
  // (plain for a plain database), made by copy_database on one pooled
  // connection; see there.
  Status write_copy(const std::filesystem::path& path) const;
  // What this run knows of damage to the file.
  VaultDamage& damage() const;

  // Connections that exist now (in use, idle, or being opened).
  std::size_t size() const;
  std::size_t idle() const;
  // Callers waiting in the queue now.
  std::size_t waiting() const;

  // Fails every waiting caller, closes the idle connections and waits until
  // the ones in use have come back (they are closed as they return). Later
  // acquires fail with kPoolClosed.
  void close() const;
  bool closed() const;

 private:
  explicit DbPool(std::shared_ptr<PooledConnection::Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<PooledConnection::Shared> shared_;
};

}  // namespace kestro::db
