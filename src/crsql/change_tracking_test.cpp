// Marking the replicated tables and merging change sets, on encrypted test
// databases with the built cr-sqlite extension loaded on every connection.
#include "crsql/change_tracking.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/log.h"
#include "crsql/change_row.h"
#include "db/open_db.h"
#include "peer_sync/sync_reply.h"
#include "tests/support/test_db.h"

namespace kestro::crsql {
namespace {

namespace fs = std::filesystem;

std::string crsqlite_path() { return (testing::build_bin_dir() / "resources" / "crsqlite.so").string(); }

// A migrated database whose connections load cr-sqlite and finalise it
// before they close, as the program's pool does.
std::shared_ptr<db::DbPool> tracked_pool(const fs::path& path) {
  return testing::migrated_test_pool(path, [](db::DbPoolOptions& options) {
    options.after_connect = [](db::Connection& c) { return db::load_crsqlite_on_connect(crsqlite_path(), c); };
    options.before_close = db::finalize_crsqlite;
  });
}

// The search resumes one character after each match, so overlapping occurrences count too: "aa" is
// found twice in "aaa".
std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class ChangeTrackingTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so a missing extension library is
  // reported with its setup hint and not as a pool that fails to open.
  void SetUp() override { ASSERT_TRUE(fs::exists(crsqlite_path())) << "run scripts/setup.sh: " << crsqlite_path(); }

  // Two marked databases: A, whose changes are read, and B, which applies them.
  void make_marked_pair() {
    // The assertion below returns from this helper only, not from the test that called it. Callers
    // therefore wrap the call in ASSERT_NO_FATAL_FAILURE; without that a test would go on and
    // dereference a null pool.
    a_ = tracked_pool(dir_ / "a.db");
    b_ = tracked_pool(dir_ / "b.db");
    ASSERT_TRUE(a_ && b_);
    mark_replicated_tables(*a_);
    mark_replicated_tables(*b_);
  }

  // Declared before the pools on purpose of order: members are destroyed in reverse, so the
  // fixture drops its pools before the directory that holds their files.
  testing::TempDir dir_;
  std::shared_ptr<db::DbPool> a_;
  std::shared_ptr<db::DbPool> b_;
};

TEST_F(ChangeTrackingTest, OnlyVaultDocumentsIsMarkedAndOnlyOnce) {
  auto pool = tracked_pool(dir_ / "a.db");
  ASSERT_TRUE(pool);
  // The sink keeps collecting until the scope ends, so the text read after the second marking also
  // contains the lines of the first. The counts further down are totals over both calls.
  log::CaptureScope capture;
  mark_replicated_tables(*pool);
  EXPECT_EQ(testing::column_texts(*pool, "SELECT table_name FROM crdt_activation_log"),
            std::vector<std::string>{"vault_documents"});
  const std::string first = capture.sink().text();
  EXPECT_EQ(count_of(first, "[crsql] vault_documents marked as CRR"), 1u) << first;
  // Each refusal carries the extension's own words and leaves no row.
  for (const auto& [table, reason] :
       std::vector<std::pair<std::string, std::string>>{{"contacts", "Table contacts has no primary key"},
                                                        {"documents", "Table documents has unique indices"},
                                                        {"document_chunks", "primary key is nullable"}}) {
    const std::string line = "[crsql] crsql_as_crr(" + table + ") failed: ";
    const auto at = first.find(line);
    ASSERT_NE(at, std::string::npos) << first;
    // Cuts out the single log line, so that a reason printed for another table cannot satisfy the
    // check. Were there no newline after it, the huge length would be clamped to the end of the
    // text.
    const std::string rest = first.substr(at, first.find('\n', at) - at);
    EXPECT_NE(rest.find(reason), std::string::npos) << rest;
    EXPECT_TRUE(rest.ends_with("(stub active? install crsqlite.c — see vendor/crsqlite/README.md)")) << rest;
  }

  mark_replicated_tables(*pool);
  const std::string both = capture.sink().text();
  EXPECT_EQ(count_of(both, "[crsql] vault_documents marked as CRR"), 1u);
  EXPECT_EQ(count_of(both, "[crsql] vault_documents already marked as CRR — skipping"), 1u);
  // Two failures per table, one from each call: a refusal writes no row, so the second call tries
  // the table again, while vault_documents is skipped.
  for (const char* table : {"contacts", "documents", "document_chunks"}) {
    EXPECT_EQ(count_of(both, std::string("[crsql] crsql_as_crr(") + table + ") failed: "), 2u) << table;
  }
  EXPECT_EQ(testing::column_texts(*pool, "SELECT count(*) FROM crdt_activation_log"), std::vector<std::string>{"1"});
}

// One text per row, so whole tables compare as lists of strings. The nullable columns go through
// quote(), which turns NULL into the word NULL; joined bare, a single NULL would make the whole
// row NULL. typeof() tells the integer 2048 from the text '2048', and the fixed order makes the
// lists of two databases comparable.
constexpr std::string_view kRowsSql =
    "SELECT source || '|' || external_id || '|' || title || '|' || content || '|' || quote(size_bytes) || '|' || "
    "typeof(size_bytes) || '|' || quote(hash_blake3) || '|' || indexed_at || '|' || updated_at || '|' || "
    "quote(indexed_by_node_id) FROM vault_documents ORDER BY source, external_id";

// "table" is an SQL keyword and has to be quoted as a column name. Ordering by db_version and then
// seq gives the changes in the order they are to be merged.
constexpr std::string_view kChangesSql =
    "SELECT \"table\", pk, cid, val, col_version, db_version, site_id, cl, seq FROM crsql_changes "
    "ORDER BY db_version, seq";

// ASSERT macros need a function returning void, so this one records failures with EXPECT and
// guards each step itself. After a failure it returns an empty list, which callers must not
// mistake for a database without changes.
json::Array changes_of(const db::DbPool& pool) {
  auto connection = pool.acquire();
  EXPECT_TRUE(connection);
  if (!connection) return {};
  auto rows = (*connection)->query(kChangesSql);
  EXPECT_TRUE(rows) << rows.error().message;
  json::Array out;
  if (rows) {
    for (const auto& row : *rows) out.push_back(crsql_change_from_row(row));
  }
  return out;
}

TEST_F(ChangeTrackingTest, AChangeSetMakesThePeerEqualAndAppliesTwiceWithoutChange) {
  ASSERT_NO_FATAL_FAILURE(make_marked_pair());
  auto& a = a_;
  auto& b = b_;
  // Three steps leave two rows on A. The upsert hits the existing f-1 and sets only title, content
  // and updated_at, so its size 2048 and hash 'aa11' must survive; f-2 is deleted again; f-3
  // carries NULLs and non-ASCII text.
  ASSERT_TRUE(a->execute_batch(
      "INSERT INTO vault_documents (source, external_id, title, content, size_bytes, hash_blake3, indexed_at, "
      "updated_at, indexed_by_node_id) VALUES "
      "('connector:gdrive', 'f-1', 'Plan', 'first draft', 2048, 'aa11', '2024-01-01 10:00:00', "
      "'2024-01-01 10:00:00', 'node-a'), "
      "('connector:gdrive', 'f-2', 'Notes', 'to go', 7, 'bb22', '2024-01-01 10:00:00', '2024-01-01 10:00:00', NULL), "
      "('connector:nas', 'f-3', 'Scan', 'größe', NULL, NULL, '2024-01-02 10:00:00', '2024-01-02 10:00:00', 'node-a');"
      "INSERT INTO vault_documents (source, external_id, title, content, indexed_at, updated_at) VALUES "
      "('connector:gdrive', 'f-1', 'Plan v2', 'second draft', '2024-01-01 10:00:00', '2024-03-01 10:00:00') "
      "ON CONFLICT(source, external_id) DO UPDATE SET title = excluded.title, content = excluded.content, "
      "updated_at = excluded.updated_at;"
      "DELETE FROM vault_documents WHERE external_id = 'f-2';"));
  const json::Array changes = changes_of(*a);
  // Needed because an empty set would count as fully applied (0 of 0), and the checks on the
  // counts would pass without testing anything.
  ASSERT_FALSE(changes.empty());

  const AppliedChanges first = apply_changes(*b, changes);
  EXPECT_EQ(first.applied, changes.size());
  EXPECT_TRUE(first.all_applied());
  const auto rows = testing::column_texts(*a, kRowsSql);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(testing::column_texts(*b, kRowsSql), rows);
  // rows[0] is f-1, since 'connector:gdrive' sorts before 'connector:nas'. It must show the
  // updated title and content beside the size and hash of the first insert.
  EXPECT_NE(rows[0].find("|Plan v2|second draft|2048|integer|'aa11'|"), std::string::npos) << rows[0];

  // Merging the same set again leaves the rows as they were, yet the count is full again: it
  // counts inserts that succeeded, not rows that changed.
  const AppliedChanges again = apply_changes(*b, changes);
  EXPECT_EQ(again.applied, changes.size());
  EXPECT_EQ(testing::column_texts(*b, kRowsSql), rows);
  EXPECT_EQ(peer_sync::reply_to_change_set(again.applied, again.total),
            R"({"ok":true,"applied":)" + std::to_string(changes.size()) + "}");
}

TEST_F(ChangeTrackingTest, AChangeOfAnUntrackedTableFailsAloneAndTheReplySaysSo) {
  ASSERT_NO_FATAL_FAILURE(make_marked_pair());
  auto& a = a_;
  auto& b = b_;
  ASSERT_TRUE(a->execute_batch(
      "INSERT INTO vault_documents (source, external_id, title, content) VALUES ('s', 'x', 'X', 'x body'), "
      "('s', 'y', 'Y', 'y body')"));
  json::Array changes = changes_of(*a);
  const std::size_t good = changes.size();
  // A copy of a real change with only the table name replaced, so the table is the one thing that
  // can make it fail.
  json::Value stranger = changes.front();
  stranger.member("table") = "documents";
  // Placed in the middle so that good changes stand on both sides. If the failure stopped the loop
  // or rolled back its neighbours, fewer than `good` would be applied.
  changes.insert(changes.begin() + static_cast<std::ptrdiff_t>(good / 2), stranger);

  log::CaptureScope capture;
  const AppliedChanges outcome = apply_changes(*b, changes);
  EXPECT_EQ(outcome.applied, good);
  EXPECT_EQ(outcome.total, good + 1);
  const std::string text = capture.sink().text();
  // The first count ties the failure to documents; the second shows that no other change failed.
  EXPECT_EQ(count_of(text, "[crsql] apply_changes row failed (documents/"), 1u) << text;
  EXPECT_EQ(count_of(text, "[crsql] apply_changes row failed"), 1u) << text;
  EXPECT_NE(
      text.find("[crsql] apply_changes: " + std::to_string(good) + "/" + std::to_string(good + 1) + " rows applied"),
      std::string::npos)
      << text;
  EXPECT_EQ(testing::column_texts(*b, kRowsSql), testing::column_texts(*a, kRowsSql));
  EXPECT_EQ(
      peer_sync::reply_to_change_set(outcome.applied, outcome.total),
      R"({"ok":false,"reason":"applied )" + std::to_string(good) + " of " + std::to_string(good + 1) + R"( changes"})");
}

TEST_F(ChangeTrackingTest, ALongSetIsAppliedInBoundedTransactions) {
  ASSERT_NO_FATAL_FAILURE(make_marked_pair());
  auto& a = a_;
  auto& b = b_;
  // 300 rows of 7 changed columns: 2,100 changes, three transactions.
  ASSERT_TRUE(
      a->execute_batch("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) "
                       "INSERT INTO vault_documents (source, external_id, title, size_bytes) SELECT 's', 'doc-' || i, "
                       "'T' || i, i FROM n"));
  const json::Array changes = changes_of(*a);
  // More than 2,000 changes force a third, partly filled transaction (1,000 + 1,000 + 100), so the
  // short remainder has to be committed as well.
  ASSERT_GT(changes.size(), 2 * kChangesPerTransaction);
  EXPECT_TRUE(apply_changes(*b, changes).all_applied());
  EXPECT_EQ(testing::column_texts(*b, "SELECT count(*) FROM vault_documents"), std::vector<std::string>{"300"});
}

TEST_F(ChangeTrackingTest, AClosedPoolLeavesNoDescriptorOnTheFile) {
  const fs::path file = dir_ / "a.db";
  {
    auto pool = tracked_pool(file);
    ASSERT_TRUE(pool);
    mark_replicated_tables(*pool);
    // Several connections at once, so more than one is closed.
    auto one = pool->acquire();
    auto two = pool->acquire();
    ASSERT_TRUE(one && two);
    one->release();
    two->release();
    pool->close();
  }
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(entry.path(), ec);
    // An entry whose link cannot be read, for instance because it was closed after being listed,
    // names no file to compare.
    if (ec) continue;
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    // It also catches files named after the database, such as a.db-wal and a.db-shm.
    EXPECT_NE(target.string().rfind(file.string(), 0), 0u) << "still open: " << target;
  }
}

}  // namespace
}  // namespace kestro::crsql
