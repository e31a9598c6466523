/*
 * Opens encrypted test databases, singly through TestDb or as a pool with the program's schema.
 * Both routes run quiet_sqlcipher_log first and take their settings from test_db_options, so
 * connections to one file agree on passphrase and key-derivation rounds. TestDb throws when it
 * cannot open, while migrated_test_pool records a test failure and returns null.
 */
#include "tests/support/test_db.h"

#include "base/json/record.h"

#include <mutex>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include "db/migrations.h"

namespace kestro::testing {

void quiet_sqlcipher_log() {
  static std::once_flag once;
  // If the function throws, the flag stays unset and the next caller tries again.
  std::call_once(once, [] {
    db::ConnectionOptions options;
    options.path = ":memory:";
    options.wal = false;
    auto connection = db::Connection::open(options);
    if (!connection) throw std::runtime_error("cannot open an in-memory database: " + connection.error().message);
    // Both settings are process-wide; any connection sets them. Test files
    // derive their page key with far fewer rounds than real ones (the
    // passphrase path is the same), so a suite of many small databases stays
    // quick. Every connection the test process opens uses the same count.
    (void)connection->execute_batch("PRAGMA cipher_log_level = NONE");
    (void)connection->execute_batch("PRAGMA cipher_default_kdf_iter = 64");
  });
}

db::ConnectionOptions test_db_options(const std::filesystem::path& path) {
  db::ConnectionOptions options;
  options.path = path;
  options.key = std::string(kTestDbPassphrase);
  return options;
}

TestDb::TestDb() : path_(dir_ / "test.db") {
  // Must come before the first open: the round count goes into the page key, so a file made under
  // another count would not open later with this one.
  quiet_sqlcipher_log();
  connection_.emplace(open_another());
}

db::Connection TestDb::open_another() const {
  auto connection = db::Connection::open(test_db_options(path_));
  if (!connection) throw std::runtime_error("cannot open the test database: " + connection.error().message);
  return std::move(*connection);
}

std::shared_ptr<db::DbPool> migrated_test_pool(const std::filesystem::path& path,
                                               const std::function<void(db::DbPoolOptions&)>& adjust) {
  quiet_sqlcipher_log();
  db::DbPoolOptions options;
  options.connection = test_db_options(path);
  if (adjust) adjust(options);
  auto pool = db::DbPool::create(std::move(options));
  if (!pool) {
    ADD_FAILURE() << pool.error().message;
    return nullptr;
  }
  {
    // The inner block gives the connection up before the pool is moved into the shared pointer
    // below.
    auto connection = pool->acquire();
    if (!connection || !db::run_schema_migrations(**connection)) {
      ADD_FAILURE() << "the schema was not made";
      return nullptr;
    }
  }
  return std::make_shared<db::DbPool>(std::move(*pool));
}

std::vector<std::string> column_texts(const db::DbPool& pool, std::string_view sql) {
  auto connection = pool.acquire();
  if (!connection) return {"no connection: " + connection.error().message};
  auto rows = (*connection)->query(sql);
  if (!rows) return {"failed: " + rows.error().message};
  std::vector<std::string> out;
  for (const auto& row : *rows) {
    auto value = row.value(row.columns().front());
    // A row whose first column cannot be read adds no line, so the result can be shorter than the
    // row count.
    if (!value) continue;
    if (const auto* text = std::get_if<std::string>(&*value)) {
      out.push_back(*text);
    } else if (const auto* integer = std::get_if<std::int64_t>(&*value)) {
      out.push_back(std::to_string(*integer));
    } else if (const auto* real = std::get_if<double>(&*value)) {
      // Written by the JSON dumper because std::to_string would cut a real to six decimals.
      out.push_back(json::Value(*real).dump());
    } else {
      out.push_back("NULL");
    }
  }
  return out;
}

}  // namespace kestro::testing
