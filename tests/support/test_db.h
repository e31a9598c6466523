// A test database: an encrypted SQLCipher file in a private temporary folder,
// opened with the settings every connection of the program uses.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/pool.h"
#include "db/sqlite.h"
#include "tests/support/temp_dir.h"

namespace kestro::testing {

// The passphrase of test databases (never a real vault key).
inline constexpr std::string_view kTestDbPassphrase =
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Turns SQLCipher's own diagnostics off for the process, so a test that opens
// a file with the wrong key does not print its page errors, and lowers the
// key-derivation rounds of every database the test process opens afterwards
// (a test database costs milliseconds instead of most of a second). Called by
// TestDb; call it first in a test that opens databases by other means.
void quiet_sqlcipher_log();

// Connection settings for an encrypted test database at `path`.
db::ConnectionOptions test_db_options(const std::filesystem::path& path);

// A pool on a new encrypted test database at `path` with the program's
// schema; fails the current test (and gives null) when it cannot be made.
// `adjust` may add to the pool's settings (its connection hooks) first.
std::shared_ptr<db::DbPool> migrated_test_pool(const std::filesystem::path& path,
                                               const std::function<void(db::DbPoolOptions&)>& adjust = {});

// The first column of each row of `sql` as text: integers in decimal, reals
// as JSON numbers, NULL and blobs as "NULL"; a failure gives one line that
// says so.
std::vector<std::string> column_texts(const db::DbPool& pool, std::string_view sql);

class TestDb {
 public:
  // Creates and opens an empty encrypted database "test.db".
  TestDb();
  TestDb(const TestDb&) = delete;
  TestDb& operator=(const TestDb&) = delete;

  db::Connection& connection() { return *connection_; }
  db::Connection* operator->() { return &*connection_; }
  const std::filesystem::path& path() const { return path_; }
  const TempDir& dir() const { return dir_; }
  // A further connection to the same file (same key and settings).
  db::Connection open_another() const;

 private:
  TempDir dir_;
  std::filesystem::path path_;
  std::optional<db::Connection> connection_;
};

}  // namespace kestro::testing
