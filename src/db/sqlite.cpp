#include "db/sqlite.h"

#include <sqlite3.h>

#include <chrono>
#include <list>
#include <string>
#include <thread>
#include <unordered_map>

#include <fmt/core.h>

#include "base/runtime.h"
#include "base/utf8.h"

namespace kestro::db {

namespace detail {

struct CachedStatement {
  std::string sql;
  sqlite3_stmt* stmt = nullptr;
  bool in_use = false;
};

// Least recently used first at the back. Entries handed out are never
// evicted, so a Statement's pointer to its entry stays valid.
struct StatementCache {
  std::size_t capacity = 0;
  std::list<CachedStatement> entries;
  std::unordered_map<std::string_view, std::list<CachedStatement>::iterator> by_sql;

  void clear_idle() {
    for (auto it = entries.begin(); it != entries.end();) {
      if (it->in_use) {
        ++it;
        continue;
      }
      by_sql.erase(it->sql);
      sqlite3_finalize(it->stmt);
      it = entries.erase(it);
    }
  }
};

}  // namespace detail

namespace {

bool is_transient(int rc) {
  const int primary = rc & 0xff;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

Error sqlite_error(sqlite3* db, int rc) {
  std::string message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return Error(std::move(message), is_transient(rc) ? ErrorClass::kTransient : ErrorClass::kPermanent);
}

// The key under which a connection's handle carries its Impl.
constexpr const char* kConnectionClientData = "kestro.connection";

// SQLCipher reports a page whose authentication code does not match as
// SQLITE_NOMEM and from then on keeps the connection's cipher context in an
// error state, which "PRAGMA cipher_status" answers as 0 (1 while all is
// well). A real shortage of memory leaves the status at 1.
bool cipher_failed(sqlite3* db) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "PRAGMA cipher_status", -1, &stmt, nullptr) != SQLITE_OK || stmt == nullptr) {
    sqlite3_finalize(stmt);
    return false;
  }
  bool failed = false;
  if (sqlite3_step(stmt) == SQLITE_ROW) {
    const auto* status = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    failed = status != nullptr && std::string_view(status) == "0";
  }
  sqlite3_finalize(stmt);
  return failed;
}

// Whether a failure of a statement on an open connection comes from a
// damaged file rather than from the statement or the machine. A virtual
// table (the vectors') that meets the cipher's failure in its own reads
// reports it as its own error, so on an encrypted connection every failure
// asks the cipher.
bool is_damage_code(sqlite3* db, int rc, bool encrypted) {
  const int primary = rc & 0xff;
  if (primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB) return true;
  return encrypted && cipher_failed(db);
}

bool only_separators(const char* begin, const char* end) {
  for (const char* p = begin; p < end; ++p) {
    const char c = *p;
    if (c != ';' && c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
  }
  return true;
}

std::string_view class_name(const Value& value) {
  switch (value.index()) {
    case 0:
      return "NULL";
    case 1:
      return "INTEGER";
    case 2:
      return "REAL";
    case 3:
      return "TEXT";
    default:
      return "BLOB";
  }
}

Error mismatch(std::string_view column, std::string_view wanted, const Value& found) {
  return Error(fmt::format("column \"{}\": expected {}, found {}", column, wanted, class_name(found)));
}

}  // namespace

std::string_view storage_class_name(const Value& value) { return class_name(value); }

Error damage_error() {
  Error error{std::string(kVaultDamaged)};
  error.kind = kDamageErrorKind;
  return error;
}

bool is_damage(const Error& error) { return error.kind == kDamageErrorKind; }

Error prefixed_error(std::string_view prefix, const Error& error) {
  if (is_damage(error)) return error;
  Error out = error;
  out.message = std::string(prefix) + error.message;
  return out;
}

bool is_valid_utf8(std::string_view text) { return utf8::is_valid(text); }

// ---------------------------------------------------------------- Row

Row::Row(std::initializer_list<std::pair<std::string, Value>> columns) {
  auto names = std::make_shared<std::vector<std::string>>();
  for (const auto& [name, value] : columns) {
    names->push_back(name);
    values_.push_back(value);
  }
  names_ = std::move(names);
}

Row::Row(std::shared_ptr<const std::vector<std::string>> names, std::vector<Value> values)
    : names_(std::move(names)), values_(std::move(values)) {}

const std::vector<std::string>& Row::columns() const {
  static const std::vector<std::string> kNone;
  return names_ ? *names_ : kNone;
}

bool Row::has_column(std::string_view column) const {
  for (const auto& name : columns()) {
    if (name == column) return true;
  }
  return false;
}

Result<const Value*> Row::find(std::string_view column) const {
  const auto& names = columns();
  for (std::size_t i = 0; i < names.size() && i < values_.size(); ++i) {
    if (names[i] == column) return &values_[i];
  }
  return fail(fmt::format("no column \"{}\" in the result", column));
}

Result<std::optional<std::string>> Row::optional_text(std::string_view column) const {
  KESTRO_TRY(const Value* v, find(column));
  if (std::holds_alternative<Null>(*v)) return std::optional<std::string>();
  const auto* text = std::get_if<std::string>(v);
  if (text == nullptr) return fail(mismatch(column, "TEXT", *v));
  if (!is_valid_utf8(*text)) return fail(fmt::format("column \"{}\": text is not valid UTF-8", column));
  return std::optional<std::string>(*text);
}

Result<std::optional<std::int64_t>> Row::optional_integer(std::string_view column) const {
  KESTRO_TRY(const Value* v, find(column));
  if (std::holds_alternative<Null>(*v)) return std::optional<std::int64_t>();
  const auto* number = std::get_if<std::int64_t>(v);
  if (number == nullptr) return fail(mismatch(column, "INTEGER", *v));
  return std::optional<std::int64_t>(*number);
}

Result<std::optional<bool>> Row::optional_boolean(std::string_view column) const {
  KESTRO_TRY(auto number, optional_integer(column));
  if (!number) return std::optional<bool>();
  return std::optional<bool>(*number != 0);
}

Result<std::optional<double>> Row::optional_real(std::string_view column) const {
  KESTRO_TRY(const Value* v, find(column));
  if (std::holds_alternative<Null>(*v)) return std::optional<double>();
  const auto* number = std::get_if<double>(v);
  if (number == nullptr) return fail(mismatch(column, "REAL", *v));
  return std::optional<double>(*number);
}

Result<std::optional<Blob>> Row::optional_bytes(std::string_view column) const {
  KESTRO_TRY(const Value* v, find(column));
  if (std::holds_alternative<Null>(*v)) return std::optional<Blob>();
  if (const auto* blob = std::get_if<Blob>(v)) return std::optional<Blob>(*blob);
  if (const auto* text = std::get_if<std::string>(v)) {
    return std::optional<Blob>(Blob(text->begin(), text->end()));
  }
  return fail(mismatch(column, "BLOB or TEXT", *v));
}

Result<std::string> Row::text(std::string_view column) const {
  KESTRO_TRY(auto v, optional_text(column));
  return v ? std::move(*v) : std::string();
}

Result<std::int64_t> Row::integer(std::string_view column) const {
  KESTRO_TRY(auto v, optional_integer(column));
  return v.value_or(0);
}

Result<bool> Row::boolean(std::string_view column) const {
  KESTRO_TRY(auto v, optional_boolean(column));
  return v.value_or(false);
}

Result<double> Row::real(std::string_view column) const {
  KESTRO_TRY(auto v, optional_real(column));
  return v.value_or(0.0);
}

Result<Blob> Row::bytes(std::string_view column) const {
  KESTRO_TRY(auto v, optional_bytes(column));
  return v ? std::move(*v) : Blob();
}

Result<Value> Row::value(std::string_view column) const {
  KESTRO_TRY(const Value* v, find(column));
  return *v;
}

namespace detail {

// What a connection knows of damage; its handle carries a pointer to it.
struct DamageHook {
  // Set once the settings are applied: a wrong key fails the open with
  // "file is not a database", which only later counts as damage.
  bool opened = false;
  // Keyed: only then does the cipher's status mean anything.
  bool encrypted = false;
  bool met = false;
  std::function<void(std::string_view, const Error&)> on_damage;
};

}  // namespace detail

namespace {

using detail::DamageHook;

// The failure of a statement on `db`: damage_error() when the file is
// damaged (recorded on the connection, whose hook runs), else SQLite's own.
Error statement_error(sqlite3* db, int rc, std::string_view sql) {
  auto* hook = db != nullptr ? static_cast<DamageHook*>(sqlite3_get_clientdata(db, kConnectionClientData)) : nullptr;
  // The cause first: the cipher's status query replaces the handle's message.
  Error cause = sqlite_error(db, rc);
  if (hook == nullptr) return cause;
  // While the settings are applied only a malformed file is damage: a wrong
  // key also reads as "file is not a database" and must stay that.
  const bool damaged = hook->opened ? is_damage_code(db, rc, hook->encrypted) : (rc & 0xff) == SQLITE_CORRUPT;
  if (!damaged) return cause;
  hook->met = true;
  if (hook->on_damage) hook->on_damage(sql, cause);
  return damage_error();
}

}  // namespace

// ---------------------------------------------------------------- Statement

Statement::Statement(sqlite3_stmt* stmt, detail::CachedStatement* entry) : stmt_(stmt), entry_(entry) {}

Statement::Statement(Statement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)),
      entry_(std::exchange(other.entry_, nullptr)),
      names_(std::move(other.names_)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    release();
    stmt_ = std::exchange(other.stmt_, nullptr);
    entry_ = std::exchange(other.entry_, nullptr);
    names_ = std::move(other.names_);
  }
  return *this;
}

Statement::~Statement() { release(); }

void Statement::release() noexcept {
  if (stmt_ == nullptr) return;
  if (entry_ != nullptr) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    entry_->in_use = false;
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
  entry_ = nullptr;
}

std::string_view Statement::sql() const {
  const char* text = stmt_ != nullptr ? sqlite3_sql(stmt_) : nullptr;
  return text != nullptr ? std::string_view(text) : std::string_view();
}

int Statement::parameter_count() const { return sqlite3_bind_parameter_count(stmt_); }

Status Statement::bind_error(int index, std::string_view why) const {
  return fail(fmt::format("cannot bind parameter {}: {}", index, why));
}

namespace {
Status bind_result(sqlite3_stmt* stmt, int rc) {
  if (rc == SQLITE_OK) return ok();
  return fail(sqlite_error(sqlite3_db_handle(stmt), rc));
}
}  // namespace

Status Statement::bind_null(int index) { return bind_result(stmt_, sqlite3_bind_null(stmt_, index)); }

Status Statement::bind_int64(int index, std::int64_t value) {
  return bind_result(stmt_, sqlite3_bind_int64(stmt_, index, value));
}

Status Statement::bind_double(int index, double value) {
  return bind_result(stmt_, sqlite3_bind_double(stmt_, index, value));
}

Status Statement::bind_text(int index, std::string_view value) {
  // A non-null pointer even for the empty text, so it binds as '' and not NULL.
  const char* data = value.data() != nullptr ? value.data() : "";
  return bind_result(stmt_, sqlite3_bind_text64(stmt_, index, data, value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

Status Statement::bind_blob(int index, std::span<const std::uint8_t> value) {
  if (value.empty()) return bind_result(stmt_, sqlite3_bind_zeroblob(stmt_, index, 0));
  return bind_result(stmt_, sqlite3_bind_blob64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT));
}

Status Statement::bind_value(int index, const Value& value) {
  return std::visit(
      [&](const auto& v) -> Status {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, Null>) {
          return bind_null(index);
        } else if constexpr (std::is_same_v<V, std::int64_t>) {
          return bind_int64(index, v);
        } else if constexpr (std::is_same_v<V, double>) {
          return bind_double(index, v);
        } else if constexpr (std::is_same_v<V, std::string>) {
          return bind_text(index, v);
        } else {
          return bind_blob(index, std::span<const std::uint8_t>(v));
        }
      },
      value);
}

Result<int> Statement::parameter_index(std::string_view name) const {
  const std::string key(name);
  const int index = sqlite3_bind_parameter_index(stmt_, key.c_str());
  if (index == 0) return fail(fmt::format("no parameter named \"{}\" in the statement", name));
  return index;
}

Result<bool> Statement::step() {
  expect_may_block("a SQLite statement");
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(statement_error(sqlite3_db_handle(stmt_), rc, sql()));
}

Row Statement::row() const {
  const int count = sqlite3_column_count(stmt_);
  if (!names_) {
    auto names = std::make_shared<std::vector<std::string>>();
    names->reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
      const char* name = sqlite3_column_name(stmt_, i);
      names->emplace_back(name != nullptr ? name : "");
    }
    names_ = std::move(names);
  }
  std::vector<Value> values;
  values.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    switch (sqlite3_column_type(stmt_, i)) {
      case SQLITE_INTEGER:
        values.emplace_back(static_cast<std::int64_t>(sqlite3_column_int64(stmt_, i)));
        break;
      case SQLITE_FLOAT:
        values.emplace_back(sqlite3_column_double(stmt_, i));
        break;
      case SQLITE_TEXT: {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
        const int size = sqlite3_column_bytes(stmt_, i);
        values.emplace_back(std::string(text != nullptr ? text : "", static_cast<std::size_t>(size)));
        break;
      }
      case SQLITE_BLOB: {
        const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, i));
        const int size = sqlite3_column_bytes(stmt_, i);
        values.emplace_back(data != nullptr ? Blob(data, data + size) : Blob());
        break;
      }
      default:
        values.emplace_back(Null{});
        break;
    }
  }
  return Row(names_, std::move(values));
}

Result<std::vector<Row>> Statement::all() {
  std::vector<Row> rows;
  for (;;) {
    KESTRO_TRY(bool has_row, step());
    if (!has_row) break;
    rows.push_back(row());
  }
  sqlite3_reset(stmt_);
  return rows;
}

Result<std::optional<Row>> Statement::first() {
  auto has_row = step();
  std::optional<Row> result;
  if (has_row && *has_row) result = row();
  sqlite3_reset(stmt_);
  if (!has_row) return fail(std::move(has_row).error());
  return result;
}

Result<std::int64_t> Statement::run() {
  for (;;) {
    KESTRO_TRY(bool has_row, step());
    if (!has_row) break;
  }
  const std::int64_t changed = sqlite3_changes64(sqlite3_db_handle(stmt_));
  sqlite3_reset(stmt_);
  return changed;
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

// ---------------------------------------------------------------- Connection

// Waits for a busy database in even steps of a millisecond or two, up to
// the busy time-out. SQLite's own handler backs off to 100 ms between
// tries, so a waiter can keep missing the short pauses that a long write
// (the vector index's) leaves between its transactions, and fail after the
// time-out although the lock was free many times.
struct BusyWait {
  std::chrono::milliseconds timeout{0};
  std::chrono::steady_clock::time_point first_try;

  // `tries` is 0 at the first busy answer of a statement.
  static int on_busy(void* context, int tries) {
    auto* wait = static_cast<BusyWait*>(context);
    const auto now = std::chrono::steady_clock::now();
    if (tries == 0) wait->first_try = now;
    if (now - wait->first_try >= wait->timeout) return 0;
    std::this_thread::sleep_for(tries < 8 ? std::chrono::microseconds(500) : std::chrono::milliseconds(2));
    return 1;
  }
};

struct Connection::Impl {
  sqlite3* db = nullptr;
  std::filesystem::path path;
  BusyWait busy;
  detail::DamageHook damage;
  // Heap-held so statements keep a stable pointer across moves.
  detail::StatementCache cache;

  ~Impl() { close(); }

  void close() {
    for (auto& entry : cache.entries) sqlite3_finalize(entry.stmt);
    cache.entries.clear();
    cache.by_sql.clear();
    if (db != nullptr) {
      sqlite3_close_v2(db);
      db = nullptr;
    }
  }
};

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Connection::Connection(Connection&& other) noexcept = default;
Connection& Connection::operator=(Connection&& other) noexcept = default;
Connection::~Connection() = default;

Result<Connection> Connection::open(const ConnectionOptions& options) {
  auto impl = std::make_unique<Impl>();
  impl->path = options.path;
  impl->cache.capacity = options.statement_cache_capacity;

  int flags = SQLITE_OPEN_READWRITE;
  if (options.create_if_missing) flags |= SQLITE_OPEN_CREATE;
  const std::string path = options.path.string();
  int rc = sqlite3_open_v2(path.c_str(), &impl->db, flags, nullptr);
  if (rc != SQLITE_OK) {
    Error error = sqlite_error(impl->db, rc);
    return fail(std::move(error));  // Impl's destructor closes the handle
  }
  sqlite3_set_clientdata(impl->db, kConnectionClientData, &impl->damage, nullptr);
  impl->damage.on_damage = options.on_damage;
  impl->damage.encrypted = options.key.has_value();
  impl->busy.timeout = options.busy_timeout;
  if (options.busy_timeout.count() > 0) sqlite3_busy_handler(impl->db, &BusyWait::on_busy, &impl->busy);

  Connection connection(std::move(impl));
  if (options.key) {
    // The C form of the key pragma: the passphrase goes to SQLCipher as it
    // is, with no SQL literal to quote.
    rc = sqlite3_key(connection.impl_->db, options.key->data(), static_cast<int>(options.key->size()));
    if (rc != SQLITE_OK) return fail(sqlite_error(connection.impl_->db, rc));
  }
  // The journal-mode pragma is the first statement that reads the file, so a
  // wrong key fails here with "file is not a database".
  if (options.wal) {
    KESTRO_TRY_STATUS(connection.execute_batch("PRAGMA journal_mode = WAL"));
  } else {
    KESTRO_TRY_STATUS(connection.execute_batch("SELECT count(*) FROM sqlite_master"));
  }
  KESTRO_TRY_STATUS(
      connection.execute_batch(options.foreign_keys ? "PRAGMA foreign_keys = ON" : "PRAGMA foreign_keys = OFF"));
  if (options.page_cache_kib > 0) {
    // A negative size is in KiB; the text holds only the number.
    KESTRO_TRY_STATUS(connection.execute_batch(fmt::format("PRAGMA cache_size = -{}", options.page_cache_kib)));
  }
  connection.impl_->damage.opened = true;
  return connection;
}

void Connection::close() {
  if (impl_) impl_->close();
}

sqlite3* Connection::handle() const { return impl_ ? impl_->db : nullptr; }

const std::filesystem::path& Connection::path() const { return impl_->path; }

bool Connection::met_damage() const { return impl_ && impl_->damage.met; }

Error Connection::last_error() const {
  sqlite3* db = handle();
  return sqlite_error(db, db != nullptr ? sqlite3_errcode(db) : SQLITE_MISUSE);
}

Error Connection::step_error(int rc, std::string_view sql) const { return statement_error(handle(), rc, sql); }

Result<Statement> Connection::prepare(std::string_view sql) {
  if (!impl_ || impl_->db == nullptr) return fail("the database connection is closed");
  auto& cache = impl_->cache;
  const auto found = cache.by_sql.find(sql);
  if (found != cache.by_sql.end() && !found->second->in_use) {
    cache.entries.splice(cache.entries.begin(), cache.entries, found->second);
    found->second->in_use = true;
    return Statement(found->second->stmt, &*found->second);
  }

  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  const int rc =
      sqlite3_prepare_v3(impl_->db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt, &tail);
  // Preparing reads the schema, which a damaged page can make unreadable.
  if (rc != SQLITE_OK) return fail(statement_error(impl_->db, rc, sql));
  if (stmt == nullptr) return fail("no SQL statement to prepare");
  if (tail != nullptr && !only_separators(tail, sql.data() + sql.size())) {
    sqlite3_finalize(stmt);
    return fail("only one SQL statement can be prepared at a time");
  }

  // A second user of the same text while the cached one is busy (a nested
  // query) gets a statement of its own.
  if (found != cache.by_sql.end() || cache.capacity == 0) return Statement(stmt, nullptr);
  if (cache.entries.size() >= cache.capacity) {
    auto victim = cache.entries.end();
    for (auto it = cache.entries.end(); it != cache.entries.begin();) {
      --it;
      if (!it->in_use) {
        victim = it;
        break;
      }
    }
    if (victim == cache.entries.end()) return Statement(stmt, nullptr);
    cache.by_sql.erase(victim->sql);
    sqlite3_finalize(victim->stmt);
    cache.entries.erase(victim);
  }
  cache.entries.push_front(detail::CachedStatement{std::string(sql), stmt, true});
  cache.by_sql.emplace(cache.entries.front().sql, cache.entries.begin());
  return Statement(stmt, &cache.entries.front());
}

Status Connection::execute_batch(std::string_view sql) {
  if (!impl_ || impl_->db == nullptr) return fail("the database connection is closed");
  const std::string text(sql);
  char* message = nullptr;
  const int rc = sqlite3_exec(impl_->db, text.c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return ok();
  std::string why = message != nullptr ? message : sqlite3_errstr(rc);
  sqlite3_free(message);
  Error error = statement_error(impl_->db, rc, sql);
  if (is_damage(error)) return fail(std::move(error));
  return fail(Error(std::move(why), is_transient(rc) ? ErrorClass::kTransient : ErrorClass::kPermanent));
}

constexpr std::string_view kPingSql = "SELECT 1";

Status Connection::ping() {
  KESTRO_TRY(Statement stmt, prepare(kPingSql));
  KESTRO_TRY(bool has_row, stmt.step());
  if (!has_row) return fail("the database did not answer");
  return ok();
}

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(handle()); }

bool Connection::in_transaction() const { return handle() != nullptr && sqlite3_get_autocommit(handle()) == 0; }

std::size_t Connection::cached_statement_count() const { return impl_ ? impl_->cache.entries.size() : 0; }

void Connection::clear_statement_cache() {
  if (impl_) impl_->cache.clear_idle();
}

Status copy_database(Connection& source, const ConnectionOptions& destination) {
  std::error_code ec;
  if (std::filesystem::symlink_status(destination.path, ec).type() != std::filesystem::file_type::not_found) {
    return fail("the copy's file already exists: " + destination.path.string());
  }
  ConnectionOptions options = destination;
  options.create_if_missing = true;
  // The copy takes the source's journal mode from the pages it receives.
  options.wal = false;
  Status copied = [&]() -> Status {
    KESTRO_TRY(Connection target, Connection::open(options));
    sqlite3_backup* backup = sqlite3_backup_init(target.handle(), "main", source.handle(), "main");
    if (backup == nullptr) return fail(target.last_error());
    const int step = sqlite3_backup_step(backup, -1);
    const int finished = sqlite3_backup_finish(backup);
    if (step != SQLITE_DONE) return fail(sqlite_error(target.handle(), step));
    if (finished != SQLITE_OK) return fail(sqlite_error(target.handle(), finished));
    return ok();
  }();
  if (!copied) {
    std::filesystem::remove(destination.path, ec);
    std::filesystem::remove(destination.path.string() + "-journal", ec);
  }
  return copied;
}

// ---------------------------------------------------------------- Transaction

constexpr std::string_view kBeginSql = "BEGIN";
constexpr std::string_view kBeginImmediateSql = "BEGIN IMMEDIATE";

Result<Transaction> Transaction::begin(Connection& connection, Mode mode) {
  KESTRO_TRY_STATUS(connection.execute_batch(mode == Mode::kImmediate ? kBeginImmediateSql : kBeginSql));
  return Transaction(connection);
}

Transaction::Transaction(Transaction&& other) noexcept
    : connection_(other.connection_), open_(std::exchange(other.open_, false)) {}

Transaction::~Transaction() {
  if (open_) (void)rollback();
}

constexpr std::string_view kCommitSql = "COMMIT";

Status Transaction::commit() {
  if (!open_) return fail("the transaction is no longer open");
  // A failed COMMIT (a busy database) leaves the transaction open, so the
  // destructor still rolls it back.
  KESTRO_TRY_STATUS(connection_->execute_batch(kCommitSql));
  open_ = false;
  return ok();
}

constexpr std::string_view kRollbackSql = "ROLLBACK";

Status Transaction::rollback() {
  if (!open_) return ok();
  open_ = false;
  // Some errors (a full disk, an interrupt) end the transaction inside
  // SQLite already; there is nothing left to undo then.
  if (!connection_->in_transaction()) return ok();
  return connection_->execute_batch(kRollbackSql);
}

}  // namespace kestro::db
