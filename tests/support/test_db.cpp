#include "tests/support/test_db.h"

#include <mutex>
#include <stdexcept>
#include <string>

namespace kestro::testing {

void quiet_sqlcipher_log() {
  static std::once_flag once;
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
  quiet_sqlcipher_log();
  connection_.emplace(open_another());
}

db::Connection TestDb::open_another() const {
  auto connection = db::Connection::open(test_db_options(path_));
  if (!connection) throw std::runtime_error("cannot open the test database: " + connection.error().message);
  return std::move(*connection);
}

}  // namespace kestro::testing
