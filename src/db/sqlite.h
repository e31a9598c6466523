// The SQL toolkit every module uses on the application database (SQLite with
// SQLCipher page encryption, compiled into the program).
//
//   Connection   one open database connection with its settings applied and a
//                cache of prepared statements. One caller at a time: the pool
//                hands a connection to one task, which may use it from any
//                thread but never from two at once.
//   Statement    a prepared statement borrowed from the connection's cache;
//                values are always bound, never spliced into the SQL text.
//                It must not outlive its connection.
//   Row          one result row, owned (copied out of SQLite), read column by
//                column BY NAME with the storage-class rules below.
//   Transaction  BEGIN on construction, ROLLBACK on destruction unless
//                commit() succeeded.
//
// Failures are Result errors whose text is SQLite's own message (for example
// "file is not a database" for a wrong key); a busy or locked database is
// reported as a transient error so a caller that retries can tell it apart.
// A statement of an open connection that meets a damaged file (SQLITE_CORRUPT,
// SQLITE_NOTADB, or a page that fails SQLCipher's authentication, which
// SQLite reports as SQLITE_NOMEM, or a virtual table as its own error; the
// cipher's status on the connection tells it apart) fails with kVaultDamaged
// instead, marked so is_damage() tells it apart, and the connection's damage
// hook runs.
//
// Typed reads: a text read accepts only a TEXT value (valid UTF-8); an integer
// or boolean read only an INTEGER value (0 is false); a real read only a REAL
// value; a bytes read a BLOB or a TEXT value. NULL read as required gives "",
// 0, false, 0.0 or no bytes; read through the optional_* form it gives
// std::nullopt. A column the row lacks, a value of another storage class or
// text that is not UTF-8 is an error. A strict mapping propagates that error
// (KESTRO_TRY); a lenient one takes the NULL value instead, e.g.
//   row.integer("x").value_or(0)   row.optional_text("y").value_or(std::nullopt)
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace kestro::db {

namespace detail {
struct StatementCache;
struct CachedStatement;
}  // namespace detail

// The answer of a read that met a damaged database file.
inline constexpr std::string_view kVaultDamaged =
    "VAULT_DAMAGED: the vault file is damaged; restore a backup or run the integrity check";
// Error::kind of that answer.
inline constexpr int kDamageErrorKind = 0x44414d;

// The error a read that met damage fails with, and whether `error` is one.
Error damage_error();
bool is_damage(const Error& error);
// `prefix` + the error's text, except for damage, whose text stays as it is
// so the page sees the code it starts with.
Error prefixed_error(std::string_view prefix, const Error& error);

using Blob = std::vector<std::uint8_t>;
using Null = std::monostate;

// One SQLite value, its alternative being its storage class:
// NULL, INTEGER, REAL, TEXT, BLOB.
using Value = std::variant<Null, std::int64_t, double, std::string, Blob>;

// The storage class names as SQLite spells them ("NULL", "INTEGER", ...).
std::string_view storage_class_name(const Value& value);

// Whether `text` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool is_valid_utf8(std::string_view text);

class Row {
 public:
  Row() = default;
  // For tests and generic code: a row from (column name, value) pairs.
  Row(std::initializer_list<std::pair<std::string, Value>> columns);
  Row(std::shared_ptr<const std::vector<std::string>> names, std::vector<Value> values);

  // Required reads: NULL gives the empty / zero value.
  Result<std::string> text(std::string_view column) const;
  Result<std::int64_t> integer(std::string_view column) const;
  Result<bool> boolean(std::string_view column) const;
  Result<double> real(std::string_view column) const;
  Result<Blob> bytes(std::string_view column) const;

  // Optional reads: NULL gives std::nullopt.
  Result<std::optional<std::string>> optional_text(std::string_view column) const;
  Result<std::optional<std::int64_t>> optional_integer(std::string_view column) const;
  Result<std::optional<bool>> optional_boolean(std::string_view column) const;
  Result<std::optional<double>> optional_real(std::string_view column) const;
  Result<std::optional<Blob>> optional_bytes(std::string_view column) const;

  // The raw value of a column (for mappings into generic objects).
  Result<Value> value(std::string_view column) const;
  bool has_column(std::string_view column) const;
  // Column names in result order (duplicates possible; reads take the first).
  const std::vector<std::string>& columns() const;
  std::size_t size() const { return values_.size(); }

 private:
  Result<const Value*> find(std::string_view column) const;

  std::shared_ptr<const std::vector<std::string>> names_;
  std::vector<Value> values_;
};

// Rows to records. A strict mapping (Row -> Result<T>) abandons the whole
// list at the first row it cannot read; a lenient one (Row -> T) never fails.
template <class F>
auto map_rows_strict(const std::vector<Row>& rows, F&& map)
    -> Result<std::vector<typename std::invoke_result_t<F&, const Row&>::value_type>> {
  std::vector<typename std::invoke_result_t<F&, const Row&>::value_type> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    auto record = map(row);
    if (!record) return fail(std::move(record).error());
    out.push_back(std::move(*record));
  }
  return out;
}

template <class F>
auto map_rows(const std::vector<Row>& rows, F&& map) -> std::vector<std::invoke_result_t<F&, const Row&>> {
  std::vector<std::invoke_result_t<F&, const Row&>> out;
  out.reserve(rows.size());
  for (const auto& row : rows) out.push_back(map(row));
  return out;
}

class Connection;

class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  // Resets the statement and clears its bindings; a cached statement goes
  // back to the cache.
  ~Statement();

  // Binds a value to a 1-based parameter index or to a named parameter
  // (":name", "@name" or "$name", written with its prefix). Accepts any
  // integer type, bool, float/double, text (std::string, std::string_view,
  // const char*), bytes (Blob, std::span<const std::uint8_t>), Value,
  // std::nullopt / nullptr (NULL) and std::optional of any of these.
  template <class T>
  Status bind(int index, const T& value);
  template <class T>
  Status bind(std::string_view name, const T& value);
  // Binds the values to parameters 1..N in order.
  template <class... A>
  Status bind_all(const A&... values);

  // Steps once: true when a row is available through row(), false when done.
  Result<bool> step();
  // The current row (after step() answered true).
  Row row() const;
  // Steps to the end and collects every row.
  Result<std::vector<Row>> all();
  // The first row, if any; the statement is reset afterwards.
  Result<std::optional<Row>> first();
  // Steps to the end, ignoring rows; gives the number of rows the statement
  // changed (meaningful for INSERT, UPDATE and DELETE).
  Result<std::int64_t> run();
  // Rewinds for another execution and clears the bindings.
  void reset();

  std::string_view sql() const;
  int parameter_count() const;

 private:
  friend class Connection;
  Statement(sqlite3_stmt* stmt, detail::CachedStatement* entry);

  Status bind_null(int index);
  Status bind_int64(int index, std::int64_t value);
  Status bind_double(int index, double value);
  Status bind_text(int index, std::string_view value);
  Status bind_blob(int index, std::span<const std::uint8_t> value);
  Status bind_value(int index, const Value& value);
  Result<int> parameter_index(std::string_view name) const;
  Status bind_error(int index, std::string_view why) const;
  void release() noexcept;

  sqlite3_stmt* stmt_ = nullptr;
  detail::CachedStatement* entry_ = nullptr;  // null: not cached, finalized on release
  mutable std::shared_ptr<const std::vector<std::string>> names_;
};

struct ConnectionOptions {
  std::filesystem::path path;
  // The SQLCipher passphrase; when set, the key pragma is the first statement
  // on the connection. Never logged.
  std::optional<std::string> key;
  bool create_if_missing = true;
  // Write-ahead logging (set after the key).
  bool wal = true;
  // Foreign-key enforcement (set after the journal mode).
  bool foreign_keys = true;
  // A statement that finds the database locked tries again every millisecond
  // or two for this long (0: it fails at once).
  std::chrono::milliseconds busy_timeout{5000};
  std::size_t statement_cache_capacity = 100;
  // The connection's page cache in KiB (0: SQLite's own size, 2 MiB). Each
  // connection has its own.
  std::size_t page_cache_kib = 0;
  // Runs on the calling thread when a statement of the connection meets a
  // damaged file, with the statement's SQL text (never with bound values).
  std::function<void(std::string_view sql, const Error& cause)> on_damage = nullptr;
};

class Connection {
 public:
  // Opens the file and applies the settings in order: key pragma, journal
  // mode, foreign keys, page cache. A wrong or missing key on an encrypted file fails
  // here with "file is not a database".
  static Result<Connection> open(const ConnectionOptions& options);

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // A statement prepared from fixed SQL (a named constant), taken from the
  // cache when an idle one for the same text is there.
  Result<Statement> prepare(std::string_view sql);

  // Prepare, bind the values to parameters 1..N, and run to the end.
  // execute gives the number of changed rows; query every row; query_one the
  // first row or std::nullopt.
  template <class... A>
  Result<std::int64_t> execute(std::string_view sql, const A&... values);
  template <class... A>
  Result<std::vector<Row>> query(std::string_view sql, const A&... values);
  template <class... A>
  Result<std::optional<Row>> query_one(std::string_view sql, const A&... values);

  // Runs fixed SQL of one or more statements separated by ";" with no bound
  // values (schema scripts, pragmas). Never pass text from outside.
  Status execute_batch(std::string_view sql);

  // A cheap round trip that tells whether the connection still works.
  Status ping();

  std::int64_t last_insert_rowid() const;
  bool in_transaction() const;
  std::size_t cached_statement_count() const;
  // Finalizes every idle cached statement.
  void clear_statement_cache();

  // The raw handle, for extension loading and modules that need the C API.
  sqlite3* handle() const;
  const std::filesystem::path& path() const;

  // Closes the connection (also done by the destructor). Statements borrowed
  // from it must be gone by then.
  void close();

  // The error for the connection's last failed call: SQLite's message, and
  // transient when the database was busy or locked.
  Error last_error() const;

  // The error of a statement of `sql` that this connection stepped through
  // SQLite's own interface and that returned `rc`: told apart and recorded as
  // damage exactly as a failure of Statement::step, so that a reader on the
  // C interface for speed still reports a damaged file as damaged.
  Error step_error(int rc, std::string_view sql) const;

  // Whether a statement of this connection has met a damaged file. SQLCipher
  // keeps such a connection in its error state for good, so the pool closes
  // it instead of handing it out again.
  bool met_damage() const;

 private:
  friend class Statement;
  struct Impl;

  explicit Connection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Writes the whole database of `source` into a new file at
// `destination.path`, opened with `destination`'s key (none: plain), through
// SQLite's online backup API in one step: the copy holds every row committed
// before the step began, those still in the write-ahead log included, and
// writers on other connections go on meanwhile. An existing file there is an
// error, and a failed copy removes what it wrote.
Status copy_database(Connection& source, const ConnectionOptions& destination);

class Transaction {
 public:
  enum class Mode { kDeferred, kImmediate };
  static Result<Transaction> begin(Connection& connection, Mode mode = Mode::kDeferred);

  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  // Rolls back unless committed.
  ~Transaction();

  Status commit();
  Status rollback();
  Connection& connection() const { return *connection_; }

 private:
  explicit Transaction(Connection& connection) : connection_(&connection) {}
  Connection* connection_;
  bool open_ = true;
};

// ---- template definitions ----

namespace detail {
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
}  // namespace detail

template <class T>
Status Statement::bind(int index, const T& value) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, bool>) {
    return bind_int64(index, value ? 1 : 0);
  } else if constexpr (std::is_same_v<U, std::nullptr_t> || std::is_same_v<U, std::nullopt_t> ||
                       std::is_same_v<U, Null>) {
    return bind_null(index);
  } else if constexpr (detail::IsOptional<U>::value) {
    if (!value) return bind_null(index);
    return bind(index, *value);
  } else if constexpr (std::is_same_v<U, Value>) {
    return bind_value(index, value);
  } else if constexpr (std::is_integral_v<U>) {
    if constexpr (std::is_unsigned_v<U> && sizeof(U) >= sizeof(std::int64_t)) {
      if (value > static_cast<U>(INT64_MAX)) return bind_error(index, "integer out of range");
    }
    return bind_int64(index, static_cast<std::int64_t>(value));
  } else if constexpr (std::is_floating_point_v<U>) {
    return bind_double(index, static_cast<double>(value));
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return bind_text(index, std::string_view(value));
  } else if constexpr (std::is_convertible_v<const T&, std::span<const std::uint8_t>>) {
    return bind_blob(index, std::span<const std::uint8_t>(value));
  } else {
    static_assert(sizeof(U) == 0, "no SQLite value kind for this type");
  }
}

template <class T>
Status Statement::bind(std::string_view name, const T& value) {
  KESTRO_TRY(int index, parameter_index(name));
  return bind(index, value);
}

template <class... A>
Status Statement::bind_all(const A&... values) {
  [[maybe_unused]] int index = 0;
  Status status = ok();
  // Stops at the first failure.
  ((status ? (status = bind(++index, values), 0) : 0), ...);
  return status;
}

template <class... A>
Result<std::int64_t> Connection::execute(std::string_view sql, const A&... values) {
  KESTRO_TRY(Statement stmt, prepare(sql));
  KESTRO_TRY_STATUS(stmt.bind_all(values...));
  return stmt.run();
}

template <class... A>
Result<std::vector<Row>> Connection::query(std::string_view sql, const A&... values) {
  KESTRO_TRY(Statement stmt, prepare(sql));
  KESTRO_TRY_STATUS(stmt.bind_all(values...));
  return stmt.all();
}

template <class... A>
Result<std::optional<Row>> Connection::query_one(std::string_view sql, const A&... values) {
  KESTRO_TRY(Statement stmt, prepare(sql));
  KESTRO_TRY_STATUS(stmt.bind_all(values...));
  return stmt.first();
}

}  // namespace kestro::db
