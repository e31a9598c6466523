/*
 * Exercises the SQLite wrapper through real statements: typed column reads, strict and lenient row
 * mapping, UTF-8 checking, parameter binding, statement caching, transactions and the opening of
 * encrypted files. Each test that needs a database makes its own, so tests share no rows or
 * connections. Failures arrive as result values instead of exceptions, which is why a result is
 * asserted before its value or error is read. Many expectations compare exact error texts, so
 * rewording a message in the wrapper or upgrading SQLite can break them.
 */
#include "db/sqlite.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/test_db.h"

namespace kestro::db {
namespace {

using testing::TestDb;

// One row holding every storage class under a telling name.
constexpr std::string_view kSampleRowSql =
    "SELECT 'hello' AS t, 42 AS i, 0 AS zero, 2.5 AS r, x'00ff' AS b, NULL AS n, "
    "'12' AS text_number, CAST(x'c328' AS TEXT) AS bad_utf8, x'6869' AS blob_hi";

Row sample_row(Connection& connection) {
  auto row = connection.query_one(kSampleRowSql);
  // Two layers are checked: the result is false when the query failed, and the optional inside it
  // is empty when no row came back. The error text is read only in the failed case.
  EXPECT_TRUE(row && *row) << (row ? "" : row.error().message);
  return **row;
}

// The storage-class rules of typed reads, as a table: which reads accept which
// stored value, what NULL gives, and what a lenient mapping makes of a refusal.
TEST(RowReadsTest, StorageClassRulesByColumnName) {
  TestDb db;
  const Row row = sample_row(db.connection());

  EXPECT_EQ(row.text("t").value(), "hello");
  EXPECT_EQ(row.integer("i").value(), 42);
  // Any non-zero integer reads as true, so the same 42 serves both the integer and the boolean
  // read.
  EXPECT_EQ(row.boolean("i").value(), true);
  EXPECT_EQ(row.boolean("zero").value(), false);
  EXPECT_EQ(row.real("r").value(), 2.5);
  EXPECT_EQ(row.bytes("b").value(), (Blob{0x00, 0xff}));
  EXPECT_EQ(row.bytes("t").value(), (Blob{'h', 'e', 'l', 'l', 'o'}));  // TEXT read as bytes

  // NULL as required gives the empty value, as optional gives nothing.
  EXPECT_EQ(row.text("n").value(), "");
  EXPECT_EQ(row.integer("n").value(), 0);
  EXPECT_EQ(row.boolean("n").value(), false);
  EXPECT_EQ(row.real("n").value(), 0.0);
  EXPECT_EQ(row.bytes("n").value(), Blob{});
  EXPECT_EQ(row.optional_text("n").value(), std::nullopt);
  EXPECT_EQ(row.optional_integer("n").value(), std::nullopt);
  EXPECT_EQ(row.optional_boolean("n").value(), std::nullopt);
  EXPECT_EQ(row.optional_real("n").value(), std::nullopt);
  EXPECT_EQ(row.optional_bytes("n").value(), std::nullopt);
  EXPECT_EQ(row.optional_text("t").value(), "hello");

  // Holds a Status instead of the typed result, so that reads of text, integers, reals and bytes
  // fit in one array.
  struct Refusal {
    const char* what;
    Status read;
    const char* message;
  };
  // Drops the value and keeps only success or the error, whatever type the read returns.
  auto status = [](const auto& result) -> Status {
    if (result) return ok();
    return fail(result.error());
  };
  const Refusal refusals[] = {
      {"TEXT read as integer", status(row.integer("text_number")),
       "column \"text_number\": expected INTEGER, found TEXT"},
      {"TEXT read as boolean", status(row.boolean("t")), "column \"t\": expected INTEGER, found TEXT"},
      {"INTEGER read as text", status(row.text("i")), "column \"i\": expected TEXT, found INTEGER"},
      {"INTEGER read as real", status(row.real("i")), "column \"i\": expected REAL, found INTEGER"},
      {"REAL read as integer", status(row.integer("r")), "column \"r\": expected INTEGER, found REAL"},
      {"BLOB read as text", status(row.text("blob_hi")), "column \"blob_hi\": expected TEXT, found BLOB"},
      {"INTEGER read as bytes", status(row.bytes("i")), "column \"i\": expected BLOB or TEXT, found INTEGER"},
      {"invalid UTF-8", status(row.text("bad_utf8")), "column \"bad_utf8\": text is not valid UTF-8"},
      {"invalid UTF-8, optional", status(row.optional_text("bad_utf8")),
       "column \"bad_utf8\": text is not valid UTF-8"},
      {"missing column", status(row.text("nope")), "no column \"nope\" in the result"},
  };
  for (const auto& r : refusals) {
    // Must be an ASSERT: the next line takes the error, which exists only when the read was
    // refused.
    ASSERT_FALSE(r.read) << r.what;
    EXPECT_EQ(r.read.error().message, r.message) << r.what;
  }
  // The bytes of invalid UTF-8 text are still readable as bytes.
  EXPECT_EQ(row.bytes("bad_utf8").value(), (Blob{0xc3, 0x28}));
}

// A strict mapping abandons the whole result on one unreadable column; a
// lenient one gives that column's NULL value.
struct Item {
  std::int64_t id = 0;
  std::string name;
};

// Stops at the first column that cannot be read and hands its error to map_rows_strict, so a bad
// id means name is never looked at.
Result<Item> item_strict(const Row& row) {
  Item item;
  KESTRO_TRY(item.id, row.integer("id"));
  KESTRO_TRY(item.name, row.text("name"));
  return item;
}

// Each column falls back on its own: a refused id becomes 0, the value NULL also gives, and name
// is still read.
Item item_lenient(const Row& row) { return Item{row.integer("id").value_or(0), row.text("name").value_or("")}; }

TEST(RowReadsTest, StrictMappingFailsWholeResultLenientGivesNull) {
  TestDb db;
  ASSERT_TRUE(db->execute_batch("CREATE TABLE items (id INTEGER, name TEXT)"));
  // An INTEGER column with TEXT affinity-proof content: 'abc' cannot become a
  // number, so it stays TEXT.
  constexpr std::string_view kInsertSql = "INSERT INTO items (id, name) VALUES (?, ?)";
  ASSERT_TRUE(db->execute(kInsertSql, 1, "one"));
  // The bound text is stored unchanged despite the column's declared type, which makes this the
  // one row whose id cannot be read as an integer.
  ASSERT_TRUE(db->execute(kInsertSql, "abc", "two"));
  // Ordering by rowid keeps insertion order, so index 0 is the good row and index 1 the bad one in
  // the checks below.
  constexpr std::string_view kListSql = "SELECT id, name FROM items ORDER BY rowid";
  auto rows = db->query(kListSql);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);

  auto strict = map_rows_strict(*rows, item_strict);
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().message, "column \"id\": expected INTEGER, found TEXT");
  // The good row alone maps without trouble, which shows that the failure above came from the
  // second row and not from the mapping.
  auto first_only = map_rows_strict(std::vector<Row>{(*rows)[0]}, item_strict);
  ASSERT_TRUE(first_only);
  EXPECT_EQ(first_only->at(0).name, "one");

  const std::vector<Item> lenient = map_rows(*rows, item_lenient);
  ASSERT_EQ(lenient.size(), 2u);
  EXPECT_EQ(lenient[0].id, 1);
  // The stored 'abc' turns into 0 here, while the name beside it survives.
  EXPECT_EQ(lenient[1].id, 0);
  EXPECT_EQ(lenient[1].name, "two");
}

TEST(RowReadsTest, RowsBuiltInMemoryFollowTheSameRules) {
  // A Row can be built without a database, and its reads refuse a wrong storage class in the same
  // way as rows from a query.
  const Row row{{"id", std::int64_t{7}}, {"name", std::string("x")}, {"gone", Null{}}};
  EXPECT_EQ(row.integer("id").value(), 7);
  EXPECT_FALSE(row.text("id"));
  EXPECT_EQ(row.optional_text("gone").value(), std::nullopt);
  EXPECT_EQ(row.columns(), (std::vector<std::string>{"id", "name", "gone"}));
}

TEST(Utf8Test, AcceptsWellFormedRefusesMalformed) {
  struct Case {
    std::string text;
    bool valid;
  };
  // The refused sequences sit just past a limit or hide a shorter form: C0 AF and E0 80 AF would
  // both decode to 2F, ED A0 80 to D800, the first surrogate, and F4 90 80 80 to 110000, one above
  // the highest code point.
  const Case cases[] = {
      {"", true},
      {"plain", true},
      {"\xc3\xa9t\xc3\xa9", true},  // été
      {"\xe2\x82\xac", true},       // €
      {"\xf0\x9f\x98\x80", true},   // emoji
      {"\xf4\x8f\xbf\xbf", true},   // U+10FFFF
      {"\xc3", false},              // truncated
      {"\xc0\xaf", false},          // overlong '/'
      {"\xe0\x80\xaf", false},      // overlong, 3 bytes
      {"\xed\xa0\x80", false},      // surrogate
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"\xff", false},
      {"a\x80", false},  // lone continuation
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.text;
}

TEST(StatementTest, BindsEveryValueKindByIndexAndName) {
  TestDb db;
  ASSERT_TRUE(db->execute_batch("CREATE TABLE v (k TEXT, i INTEGER, r REAL, b BLOB, n TEXT, o INTEGER)"));
  constexpr std::string_view kInsertSql = "INSERT INTO v (k, i, r, b, n, o) VALUES (:k, :i, :r, :b, :n, :o)";
  auto stmt = db->prepare(kInsertSql);
  ASSERT_TRUE(stmt);
  // The quote and the SQL after it travel as a bound value and are never parsed, so the text reads
  // back unchanged and the table still exists.
  ASSERT_TRUE(stmt->bind(":k", std::string("it's; DROP TABLE v; --")));
  ASSERT_TRUE(stmt->bind(":i", true));
  // 0.25 is exact in binary, so widening the float to a double loses nothing and the later
  // equality check can be exact.
  ASSERT_TRUE(stmt->bind(":r", 0.25f));
  ASSERT_TRUE(stmt->bind(":b", Blob{1, 2, 3}));
  ASSERT_TRUE(stmt->bind(":n", std::optional<std::string>()));
  // SQLite numbers named parameters in order of first appearance, so :o is index 6. The value is
  // above 2147483647 and would not survive a 32-bit signed bind.
  ASSERT_TRUE(stmt->bind(6, std::optional<std::uint32_t>(4000000000u)));
  // An unknown name and an index past the sixth parameter are both refused, and neither disturbs
  // the earlier bindings: the run below still inserts its row.
  EXPECT_FALSE(stmt->bind(":missing", 1));
  EXPECT_FALSE(stmt->bind(7, 1));
  ASSERT_EQ(stmt->run().value(), 1);

  constexpr std::string_view kReadSql = "SELECT k, i, r, b, n, o FROM v";
  auto row = db->query_one(kReadSql);
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->text("k").value(), "it's; DROP TABLE v; --");
  EXPECT_EQ((*row)->boolean("i").value(), true);
  EXPECT_EQ((*row)->real("r").value(), 0.25);
  EXPECT_EQ((*row)->bytes("b").value(), (Blob{1, 2, 3}));
  EXPECT_EQ((*row)->optional_text("n").value(), std::nullopt);
  EXPECT_EQ((*row)->integer("o").value(), 4000000000);

  // The empty text and the empty blob are values, not NULL.
  constexpr std::string_view kEmptySql = "SELECT typeof(?) AS a, typeof(?) AS b";
  // SQLite binds NULL when given a null data pointer, which a default string_view has. Here typeof
  // would then answer "null" instead of "text" or "blob".
  auto empties = db->query_one(kEmptySql, std::string_view(), Blob{});
  ASSERT_TRUE(empties && *empties);
  EXPECT_EQ((*empties)->text("a").value(), "text");
  EXPECT_EQ((*empties)->text("b").value(), "blob");
  // An unsigned value above the signed range is refused, not wrapped.
  constexpr std::string_view kEchoSql = "SELECT ? AS x";
  // Wrapping would turn UINT64_MAX into -1, a plausible but wrong value.
  EXPECT_FALSE(db->query_one(kEchoSql, UINT64_MAX));
}

TEST(StatementTest, CachesPreparedStatementsAndGivesNestedUsersTheirOwn) {
  testing::quiet_sqlcipher_log();
  testing::TempDir dir;
  auto options = testing::test_db_options(dir / "cache.db");
  // Room for two statements against three query texts, so the cache has to evict.
  options.statement_cache_capacity = 2;
  auto connection = Connection::open(options);
  ASSERT_TRUE(connection) << connection.error().message;
  Connection& c = *connection;
  // Opening may already have left statements in the cache, so the later lower bound is relative to
  // this count.
  const size_t base = c.cached_statement_count();

  constexpr std::string_view kA = "SELECT 1 AS v";
  constexpr std::string_view kB = "SELECT 2 AS v";
  constexpr std::string_view kC = "SELECT 3 AS v";
  {
    // The inner scope hands this statement back before the queries below start filling the cache.
    auto outer = c.prepare(kA);
    ASSERT_TRUE(outer);
    // Stepping to a row keeps the statement busy. Resetting it for the nested query would lose the
    // outer row, which is read again afterwards.
    ASSERT_TRUE(outer->step().value());
    // The same text while the cached statement is in use: a separate one.
    auto inner = c.query_one(kA);
    ASSERT_TRUE(inner && *inner);
    EXPECT_EQ((*inner)->integer("v").value(), 1);
    EXPECT_EQ(outer->row().integer("v").value(), 1);
  }
  ASSERT_TRUE(c.query(kB));
  ASSERT_TRUE(c.query(kC));  // evicts the least recently used
  EXPECT_LE(c.cached_statement_count(), 2u);
  EXPECT_GE(c.cached_statement_count(), base);
  // Whether kA was evicted or not must make no difference to the result, on the first round or on
  // later ones.
  for (int i = 0; i < 3; ++i) {
    auto again = c.query_one(kA);
    ASSERT_TRUE(again && *again);
    EXPECT_EQ((*again)->integer("v").value(), 1);
  }
  c.clear_statement_cache();
  EXPECT_EQ(c.cached_statement_count(), 0u);
  // Several statements in one text are refused: only fixed single statements
  // are prepared.
  EXPECT_FALSE(c.prepare("SELECT 1; SELECT 2"));
  // A trailing semicolon does not count as a second statement.
  EXPECT_TRUE(c.prepare("SELECT 1;"));
}

TEST(TransactionTest, RollsBackUnlessCommitted) {
  TestDb db;
  ASSERT_TRUE(db->execute_batch("CREATE TABLE t (x INTEGER)"));
  constexpr std::string_view kInsertSql = "INSERT INTO t (x) VALUES (?)";
  constexpr std::string_view kCountSql = "SELECT count(*) AS n FROM t";
  {
    // Leaving this scope without commit() is what rolls the insert back.
    auto tx = Transaction::begin(db.connection());
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db->execute(kInsertSql, 1));
    EXPECT_TRUE(db->in_transaction());
  }
  EXPECT_FALSE(db->in_transaction());
  EXPECT_EQ(db->query_one(kCountSql).value()->integer("n").value(), 0);
  {
    auto tx = Transaction::begin(db.connection(), Transaction::Mode::kImmediate);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db->execute(kInsertSql, 2));
    ASSERT_TRUE(tx->commit());
  }
  // Only the committed 2 is counted; the 1 from the first scope is gone.
  EXPECT_EQ(db->query_one(kCountSql).value()->integer("n").value(), 1);
  // A second BEGIN inside a transaction is SQLite's error, not a silent nest.
  auto outer = Transaction::begin(db.connection());
  ASSERT_TRUE(outer);
  auto nested = Transaction::begin(db.connection());
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().message, "cannot start a transaction within a transaction");
}

TEST(ConnectionTest, EncryptedFileNeedsItsKey) {
  TestDb db;
  ASSERT_TRUE(db->execute_batch("CREATE TABLE t (x INTEGER)"));
  auto mode = db->query_one("PRAGMA journal_mode");
  ASSERT_TRUE(mode && *mode);
  EXPECT_EQ((*mode)->text("journal_mode").value(), "wal");
  auto fk = db->query_one("PRAGMA foreign_keys");
  EXPECT_EQ((*fk)->integer("foreign_keys").value(), 1);
  // No page cache size asked: SQLite's own.
  EXPECT_EQ(db->query_one("PRAGMA cache_size").value()->integer("cache_size").value(), -2000);
  EXPECT_TRUE(db->ping());
  // The file on disk is encrypted: no plain SQLite header.
  const std::string head = testing::read_file(db.path()).substr(0, 16);
  // Without this, a short or empty file would pass the inequality below without proving anything.
  ASSERT_EQ(head.size(), 16u);
  // The length is given because the header ends in a NUL byte. Built from the bare literal, the
  // string would have 15 characters and differ from any 16-byte head.
  EXPECT_NE(head, std::string("SQLite format 3\0", 16));

  auto wrong = testing::test_db_options(db.path());
  // SQLCipher accepts any key when it is set and notices a wrong one only on reading a page, so
  // the error must come from a read made during open.
  wrong.key = "not the key";
  auto opened = Connection::open(wrong);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message, "file is not a database");

  auto without = testing::test_db_options(db.path());
  without.key.reset();
  auto plain = Connection::open(without);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().message, "file is not a database");

  // A passphrase with a quote is taken as it is.
  testing::TempDir dir;
  auto quoted = testing::test_db_options(dir / "q.db");
  quoted.key = "it's a key";
  // The first open creates the file under the quoted key and closes it at the end of the
  // statement; the second proves that the same key opens it again.
  ASSERT_TRUE(Connection::open(quoted));
  EXPECT_TRUE(Connection::open(quoted));

  auto missing = testing::test_db_options(dir / "absent.db");
  missing.create_if_missing = false;
  EXPECT_FALSE(Connection::open(missing));
}

TEST(ConnectionTest, BusyDatabaseIsTransient) {
  TestDb db;
  ASSERT_TRUE(db->execute_batch("CREATE TABLE t (x INTEGER)"));
  auto options = testing::test_db_options(db.path());
  // With no wait allowed, the blocked insert fails at once instead of holding up the test.
  options.busy_timeout = std::chrono::milliseconds(0);
  auto other = Connection::open(options);
  ASSERT_TRUE(other);
  // Immediate mode takes the write lock at BEGIN, so the other connection is blocked although
  // nothing has been written yet.
  auto tx = Transaction::begin(db.connection(), Transaction::Mode::kImmediate);
  ASSERT_TRUE(tx);
  auto blocked = other->execute("INSERT INTO t (x) VALUES (1)");
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().transient()) << blocked.error().message;
}

}  // namespace
}  // namespace kestro::db
