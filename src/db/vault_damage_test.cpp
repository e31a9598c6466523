#include "db/vault_damage.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <string>
#include <vector>

#include "db/pool.h"
#include "tests/support/test_db.h"

namespace kestro::db {
namespace {

constexpr std::size_t kPageSize = 4096;

// A table `notes` of a few hundred rows, written and checkpointed into the
// main file of an encrypted database at `path`.
void write_notes(const std::filesystem::path& path) {
  auto connection = Connection::open(testing::test_db_options(path));
  ASSERT_TRUE(connection) << connection.error().message;
  ASSERT_TRUE(connection->execute_batch("CREATE TABLE notes(id INTEGER PRIMARY KEY, body TEXT)"));
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(connection->execute("INSERT INTO notes(body) VALUES (?1)", std::string(200, 'a' + i % 26)));
  }
  ASSERT_TRUE(connection->execute_batch("PRAGMA wal_checkpoint(TRUNCATE)"));
}

// The pages of `table`'s b-tree in the main file (the root page first).
std::int64_t root_page(const std::filesystem::path& path, std::string_view table) {
  auto connection = Connection::open(testing::test_db_options(path));
  auto row = connection->query_one("SELECT rootpage FROM sqlite_master WHERE name = ?1", table);
  return row && *row ? (*row)->integer("rootpage").value_or(0) : 0;
}

void flip_byte(const std::filesystem::path& path, std::size_t offset) {
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  file.seekg(static_cast<std::streamoff>(offset));
  char byte = 0;
  file.read(&byte, 1);
  byte = static_cast<char>(byte ^ 0x5a);
  file.seekp(static_cast<std::streamoff>(offset));
  file.write(&byte, 1);
}

// The notes table written, then a byte of its root page flipped.
void damage_notes_root(const std::filesystem::path& path) {
  write_notes(path);
  const std::int64_t root = root_page(path, "notes");
  ASSERT_GT(root, 1);
  flip_byte(path, static_cast<std::size_t>(root - 1) * kPageSize + 200);
}

class VaultDamageTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::quiet_sqlcipher_log(); }

  Result<DbPool> open_pool() {
    DbPoolOptions options;
    options.connection = testing::test_db_options(dir_ / "vault.db");
    options.scheduler = &clock_;
    return DbPool::create(std::move(options));
  }

  testing::TempDir dir_;
  ManualClock clock_;
};

// A page that fails the cipher's authentication comes back from SQLite as
// "out of memory"; the connection tells it apart and answers the damage text,
// the pool records the table once, tells its listener once, and drops the
// connection that met it.
TEST_F(VaultDamageTest, AFlippedPageAnswersDamageNotOutOfMemory) {
  const auto path = dir_ / "vault.db";
  damage_notes_root(path);
  if (HasFatalFailure()) return;

  auto pool = open_pool();
  ASSERT_TRUE(pool) << pool.error().message;
  int told = 0;
  pool->damage().on_first_damage([&told](const std::string&) { ++told; });
  EXPECT_TRUE(pool->damage().intact());

  for (int round = 0; round < 2; ++round) {
    auto connection = pool->acquire();
    ASSERT_TRUE(connection);
    auto rows = (*connection)->query("SELECT id, body FROM notes ORDER BY id");
    ASSERT_FALSE(rows) << "round " << round << ": " << rows->size() << " rows";
    EXPECT_EQ(rows.error().message, kVaultDamaged);
    EXPECT_TRUE(is_damage(rows.error()));
    EXPECT_TRUE((*connection)->met_damage());
  }
  EXPECT_EQ(told, 1);
  EXPECT_TRUE(pool->damage().damaged());
  EXPECT_EQ(pool->damage().damaged_table(), "notes");
  EXPECT_FALSE(pool->damage().background_writes_allowed());
  EXPECT_EQ(pool->damage().intact().error().message, kVaultDamaged);
  // The connections that met the damage were closed when they came back.
  EXPECT_EQ(pool->idle(), 0u);

  // A listener set after the damage runs at once.
  int late = 0;
  pool->damage().on_first_damage([&late](const std::string& table) { late += table == "notes" ? 1 : 100; });
  EXPECT_EQ(late, 1);
}

// SQLCipher zeroes a page that fails its authentication (SQLite then finds the
// page malformed) and keeps the connection failing; every later read on it
// reports "out of memory", which the cipher's status tells apart from a real
// shortage.
TEST_F(VaultDamageTest, TheCiphersLaterOutOfMemoryCountsAsDamageToo) {
  const auto path = dir_ / "vault.db";
  damage_notes_root(path);
  if (HasFatalFailure()) return;

  std::vector<std::string> causes;
  auto options = testing::test_db_options(path);
  options.on_damage = [&causes](std::string_view, const Error& cause) { causes.push_back(cause.message); };
  auto connection = Connection::open(options);
  ASSERT_TRUE(connection) << connection.error().message;
  for (const char* sql : {"SELECT id, body FROM notes ORDER BY id", "SELECT COUNT(*) AS n FROM notes"}) {
    auto rows = connection->query(sql);
    ASSERT_FALSE(rows) << sql;
    EXPECT_EQ(rows.error().message, kVaultDamaged) << sql;
  }
  EXPECT_EQ(causes, (std::vector<std::string>{"database disk image is malformed", "out of memory"}));
}

// Readers that step SQLite's own interface for speed (the full-text lengths,
// the index codes) report a failed step through the connection, and a
// damaged page is then damage there too: recorded by the pool like any other
// read, so a search that kept what it read before the page is not answered.
TEST_F(VaultDamageTest, AStepThroughSqlitesOwnInterfaceIsToldApartToo) {
  const auto path = dir_ / "vault.db";
  damage_notes_root(path);
  if (HasFatalFailure()) return;
  auto pool = open_pool();
  ASSERT_TRUE(pool) << pool.error().message;
  auto connection = pool->acquire();
  ASSERT_TRUE(connection);
  constexpr std::string_view kSql = "SELECT body FROM notes ORDER BY id";
  sqlite3_stmt* raw = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2((*connection)->handle(), kSql.data(), static_cast<int>(kSql.size()), &raw, nullptr),
            SQLITE_OK);
  int rc = SQLITE_ROW;
  while (rc == SQLITE_ROW) rc = sqlite3_step(raw);
  sqlite3_finalize(raw);
  ASSERT_NE(rc, SQLITE_DONE);
  const Error error = (*connection)->step_error(rc, kSql);
  EXPECT_EQ(error.message, kVaultDamaged);
  EXPECT_TRUE(pool->damage().damaged());
  EXPECT_EQ(pool->damage().damaged_table(), "notes");
  EXPECT_TRUE((*connection)->met_damage());
}

// Failures that are not damage keep SQLite's own text and raise nothing;
// a wrong key still fails the open as before.
TEST_F(VaultDamageTest, OtherFailuresAreNotDamage) {
  const auto path = dir_ / "vault.db";
  write_notes(path);
  auto pool = open_pool();
  ASSERT_TRUE(pool) << pool.error().message;
  auto connection = pool->acquire();
  ASSERT_TRUE(connection);
  struct Case {
    const char* sql;
    const char* message;
  } cases[] = {
      {"SELECT * FROM no_such_table", "no such table: no_such_table"},
      {"INSERT INTO notes(id, body) VALUES (1, 'x')", "UNIQUE constraint failed: notes.id"},
  };
  for (const Case& c : cases) {
    auto result = (*connection)->execute(c.sql);
    ASSERT_FALSE(result) << c.sql;
    EXPECT_EQ(result.error().message, c.message);
    EXPECT_FALSE(is_damage(result.error()));
  }
  EXPECT_FALSE(pool->damage().damaged());
  EXPECT_TRUE(pool->damage().background_writes_allowed());

  auto options = testing::test_db_options(path);
  options.key = std::string(64, 'e');
  auto wrong = Connection::open(options);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message, "file is not a database");
  EXPECT_FALSE(is_damage(wrong.error()));
}

// A failed integrity check stops background writes without a damaged read.
TEST(VaultDamageRecordTest, IntegrityCheckOutcomeGatesBackgroundWrites) {
  VaultDamage damage;
  EXPECT_EQ(damage.last_integrity_check(), std::nullopt);
  EXPECT_TRUE(damage.background_writes_allowed());
  damage.record_integrity_check(
      {.passed = false, .problems = 1, .first_problem = "HMAC verification failed for page 7"});
  EXPECT_FALSE(damage.background_writes_allowed());
  EXPECT_TRUE(damage.intact());
  EXPECT_FALSE(damage.damaged());
  damage.record_integrity_check({});
  EXPECT_TRUE(damage.background_writes_allowed());
}

TEST(StatementTableTest, NamesTheTableAStatementReadsOrWrites) {
  struct Case {
    const char* sql;
    const char* table;
  } cases[] = {
      {"SELECT COUNT(*) AS n FROM documents WHERE is_deleted = FALSE", "documents"},
      {"SELECT c.id FROM fts_chunks f JOIN document_chunks c ON f.rowid = c.id", "fts_chunks"},
      {"INSERT INTO vec_embeddings(document_chunk_id, embedding) VALUES (?1, ?2)", "vec_embeddings"},
      {"update documents set is_deleted = TRUE", "documents"},
      {"PRAGMA cipher_integrity_check", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(statement_table(c.sql), c.table) << c.sql;
}

}  // namespace
}  // namespace kestro::db
