/*
 * Exercises the vault's node id, its document upserts and its row readers against migrated
 * databases in temporary directories. The node id tests compare the vault's answer with the
 * start-up's and with the config table, across reopening, an empty stored value, concurrent first
 * calls and a missing table. The upsert tests write through the public functions and then read
 * back both by raw SQL and by the vault's own readers. The last test builds rows by hand, so it
 * can give the readers shapes a query would not return.
 */
#include "vault/vault_documents.h"

#include <latch>
#include <regex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/config_table.h"
#include "peer_sync/node_id.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_db.h"

namespace kestro::vault {
namespace {

// regex_match must cover the whole text, so extra characters at either end fail. The third group
// has to start with 4 and the fourth with 8, 9, a or b, the version and variant marks of a random
// UUID; uppercase digits are refused.
bool is_uuid_v4(const std::string& text) {
  static const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  return std::regex_match(text, form);
}

// The query must name its count column n. A value that cannot be read as an integer becomes -1,
// which no real count can equal, so the caller's comparison fails.
std::int64_t count_of(const db::DbPool& pool, std::string_view sql) {
  auto connection = pool.acquire();
  EXPECT_TRUE(connection);
  auto row = connection->get().query_one(sql);
  EXPECT_TRUE(row && *row);
  return (**row).integer("n").value_or(-1);
}

// A failed read and an absent row both come back as nullopt, so a comparison with an expected id
// fails in either case.
std::optional<std::string> stored_node_id(const db::DbPool& pool) {
  auto row = config::read_config_row(pool, peer_sync::kNodeIdKey);
  return row ? *row : std::nullopt;
}

TEST(NodeIdForTheVault, IsMadeOnceAndKeptAcrossCallsAndRestarts) {
  testing::TempDir dir;
  const auto path = dir.path() / "vault.db";
  std::string first;
  {
    // The inner scope destroys this pool before the same file is opened again, so the id checked
    // afterwards has to come from disk and not from state held by the pool.
    auto pool = testing::migrated_test_pool(path);
    ASSERT_TRUE(pool);
    auto made = get_or_create_node_id(*pool);
    ASSERT_TRUE(made) << made.error().message;
    first = *made;
    // 32 hex digits and 4 hyphens make 36 characters.
    EXPECT_EQ(first.size(), 36u);
    EXPECT_TRUE(is_uuid_v4(first)) << first;
    EXPECT_EQ(get_or_create_node_id(*pool), first);
    // The start-up's reader answers the same identity.
    EXPECT_EQ(peer_sync::ensure_stable_node_id(*pool), first);
  }
  auto reopened = testing::migrated_test_pool(path);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(get_or_create_node_id(*reopened), first);
  EXPECT_EQ(peer_sync::ensure_stable_node_id(*reopened), first);
  // A matching answer alone would not show a duplicate row, so the rows are counted too.
  EXPECT_EQ(count_of(*reopened, "SELECT COUNT(*) AS n FROM config WHERE key = 'node_id'"), 1);
}

TEST(NodeIdForTheVault, AStoredEmptyValueIsReplacedOnceAndThenKept) {
  testing::TempDir dir;
  auto pool = testing::migrated_test_pool(dir.path() / "vault.db");
  ASSERT_TRUE(pool);
  // The row exists but holds an empty text, which is a different starting point from having no row
  // at all.
  ASSERT_TRUE(config::write_config_row(*pool, peer_sync::kNodeIdKey, ""));
  auto made = get_or_create_node_id(*pool);
  ASSERT_TRUE(made);
  EXPECT_TRUE(is_uuid_v4(*made));
  // The returned id must be the one written, otherwise the next call would answer something else.
  EXPECT_EQ(stored_node_id(*pool), *made);
  EXPECT_EQ(get_or_create_node_id(*pool), *made);
  EXPECT_EQ(peer_sync::ensure_stable_node_id(*pool), *made);

  // A value of any other form is the identity and is never overwritten.
  ASSERT_TRUE(config::write_config_row(*pool, peer_sync::kNodeIdKey, "not-a-uuid"));
  EXPECT_EQ(get_or_create_node_id(*pool), "not-a-uuid");
}

TEST(NodeIdForTheVault, SixteenConcurrentFirstCallersAgreeOnOneStoredId) {
  testing::TempDir dir;
  auto pool = testing::migrated_test_pool(dir.path() / "vault.db");
  ASSERT_TRUE(pool);
  constexpr int kCallers = 16;
  std::vector<std::string> answers(kCallers);
  // The latch counts all 16 threads and releases them together, so the first calls overlap as much
  // as possible instead of running one after another.
  std::latch start(kCallers);
  {
    // Each jthread joins when the vector is destroyed at the end of this scope, so the answers are
    // complete before they are compared. Each thread writes only its own element, so the vector
    // needs no lock.
    std::vector<std::jthread> callers;
    for (int i = 0; i < kCallers; ++i) {
      callers.emplace_back([&, i] {
        start.arrive_and_wait();
        // Half come through the vault, half through the start-up's form.
        if (i % 2 == 0) {
          auto id = get_or_create_node_id(*pool);
          // The prefix keeps the error text in the answers, so a failed call shows up as a
          // mismatch with its cause.
          answers[i] = id ? *id : "ERR: " + id.error().message;
        } else {
          answers[i] = peer_sync::ensure_stable_node_id(*pool);
        }
      });
    }
  }
  // Checking the form first matters: 16 equal error texts would pass the equality loop below.
  EXPECT_TRUE(is_uuid_v4(answers[0])) << answers[0];
  for (const auto& answer : answers) EXPECT_EQ(answer, answers[0]);
  EXPECT_EQ(stored_node_id(*pool), answers[0]);
  EXPECT_EQ(count_of(*pool, "SELECT COUNT(*) AS n FROM config WHERE key = 'node_id'"), 1);
}

TEST(NodeIdForTheVault, AFailedReadAnswersTheDatabaseError) {
  testing::TempDir dir;
  auto pool = testing::migrated_test_pool(dir.path() / "vault.db");
  ASSERT_TRUE(pool);
  {
    // The borrowed connection ends with this scope, before the call under test acquires one.
    auto connection = pool->acquire();
    ASSERT_TRUE(connection);
    ASSERT_TRUE(connection->get().execute("DROP TABLE config"));
  }
  // With the table gone the read itself fails, which must not be mistaken for an id that was never
  // stored.
  auto id = get_or_create_node_id(*pool);
  ASSERT_FALSE(id);
  EXPECT_THAT(id.error().message, ::testing::HasSubstr("no such table: config"));
  // The start-up keeps going with an unstored id.
  EXPECT_TRUE(is_uuid_v4(peer_sync::ensure_stable_node_id(*pool)));
}

// Source and external id are fixed, so two documents from here land on the same row unless a test
// changes external_id. The content is built from d.title because the title parameter has already
// been moved from. entity_id and updated_at_ms are filled in although the upsert does not bind
// them.
peer_sync::RemoteDocument document(std::string title, std::optional<std::uint64_t> size,
                                   std::optional<std::string> digest, std::string node) {
  peer_sync::RemoteDocument d;
  d.node_id = std::move(node);
  d.entity_id = "entity-not-stored";
  d.updated_at_ms = 1700000000000;
  d.size_bytes = size;
  d.hash_blake3 = std::move(digest);
  d.source = "connector:gdrive";
  d.external_id = "file-1";
  d.title = std::move(title);
  d.content = d.title + " body";
  return d;
}

constexpr std::string_view kExportSql =
    "SELECT source, external_id, title, content, size_bytes, hash_blake3, updated_at FROM vault_documents "
    "ORDER BY updated_at DESC";

TEST(UpsertVaultDocument, ASecondWriteReplacesTheContentAndKeepsIndexedAt) {
  testing::TempDir dir;
  auto pool = testing::migrated_test_pool(dir.path() / "vault.db");
  ASSERT_TRUE(pool);
  ASSERT_TRUE(upsert_vault_document(*pool, document("First", 10, "aa", "node-a")));
  // This connection stays borrowed until the test ends, while the later upserts acquire their own
  // from the same pool.
  auto connection = pool->acquire();
  ASSERT_TRUE(connection);
  db::Connection& db = connection->get();
  // Make the first write's times old, so a second write's times show.
  ASSERT_TRUE(
      db.execute("UPDATE vault_documents SET indexed_at = '2020-01-01 00:00:00', "
                 "updated_at = '2020-01-01 00:00:00'"));

  // The missing size and digest must overwrite 10 and "aa" with NULL; keeping them would describe
  // the old content.
  ASSERT_TRUE(upsert_vault_document(*pool, document("Second", std::nullopt, std::nullopt, "node-b")));
  auto rows = db.query(
      "SELECT title, content, size_bytes, hash_blake3, indexed_by_node_id, indexed_at, "
      "updated_at FROM vault_documents");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  const db::Row& row = rows->front();
  EXPECT_EQ(row.text("title"), "Second");
  EXPECT_EQ(row.text("content"), "Second body");
  EXPECT_EQ(row.optional_integer("size_bytes").value(), std::optional<std::int64_t>());
  EXPECT_EQ(row.optional_text("hash_blake3").value(), std::optional<std::string>());
  EXPECT_EQ(row.text("indexed_by_node_id"), "node-b");
  // The backdated 2020 value survives the conflict here, while updated_at below has to move away
  // from it.
  EXPECT_EQ(row.text("indexed_at"), "2020-01-01 00:00:00");
  EXPECT_NE(row.text("updated_at"), "2020-01-01 00:00:00");

  // The export's and the receive's readers.
  auto exported = db.query(kExportSql);
  ASSERT_TRUE(exported);
  auto read = db::map_rows_strict(*exported, vault_document_from_row);
  ASSERT_TRUE(read) << read.error().message;
  ASSERT_EQ(read->size(), 1u);
  EXPECT_EQ((*read)[0].title, "Second");
  EXPECT_EQ((*read)[0].size_bytes, std::nullopt);
  auto version_row = db.query_one(
      "SELECT size_bytes, hash_blake3, updated_at FROM vault_documents "
      "WHERE source = ?1 AND external_id = ?2",
      "connector:gdrive", "file-1");
  ASSERT_TRUE(version_row && *version_row);
  auto version = vault_document_version_from_row(**version_row);
  ASSERT_TRUE(version);
  // Both readers saw the same row, so their times must agree even though the exact clock value is
  // unknown to the test.
  EXPECT_EQ(version->updated_at, (*read)[0].updated_at);

  // A size SQLite cannot hold is refused, nothing written.
  auto huge = document("Huge", std::uint64_t{1} << 63, "bb", "node-c");
  // 1 << 63 is 9223372036854775808, one more than the largest signed 64-bit integer.
  EXPECT_FALSE(upsert_vault_document(*pool, huge));
}

TEST(UpsertVaultDocument, AReceivedVersionKeepsItsTimeAndIsFoundAndListedByIt) {
  testing::TempDir dir;
  auto pool = testing::migrated_test_pool(dir.path() / "vault.db");
  ASSERT_TRUE(pool);
  auto hashed = document("Hashed", 10, "aa", "node-a");
  hashed.external_id = "hashed";
  auto unhashed = document("Unhashed", std::nullopt, std::nullopt, "node-b");
  unhashed.external_id = "unhashed";
  // Hashed starts out older than Unhashed and remains so after its second version, so the listing
  // order follows from the supplied times and not from the order of writing.
  ASSERT_TRUE(upsert_vault_document_at(*pool, hashed, "2024-05-01 10:00:00.101"));
  ASSERT_TRUE(upsert_vault_document_at(*pool, unhashed, "2024-06-01 00:00:00.000"));
  // A second version replaces the time as well.
  hashed.title = "Hashed again";
  ASSERT_TRUE(upsert_vault_document_at(*pool, hashed, "2024-05-02 00:00:00.000"));

  auto found = find_vault_document_version(*pool, "connector:gdrive", "hashed");
  ASSERT_TRUE(found && *found) << (found ? "no row" : found.error().message);
  // The time is that of the second write, 2024-05-02, and not the first write's 2024-05-01.
  EXPECT_EQ((**found).version, (VaultDocumentVersion{10, "aa", "2024-05-02 00:00:00.000"}));
  EXPECT_EQ((**found).unhashed_content, std::nullopt);  // a stored digest needs no content
  found = find_vault_document_version(*pool, "connector:gdrive", "unhashed");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((**found).unhashed_content, "Unhashed body");
  // The external id exists, but under another source: the key is the pair, so this is a successful
  // lookup with no row.
  found = find_vault_document_version(*pool, "connector:other", "hashed");
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, std::nullopt);

  auto listed = list_vault_documents(*pool);
  ASSERT_TRUE(listed) << listed.error().message;
  ASSERT_EQ(listed->size(), 2u);
  // "2024-06-01" sorts above "2024-05-02", so Unhashed leads although Hashed was written last.
  EXPECT_EQ((*listed)[0].external_id, "unhashed");
  EXPECT_EQ((*listed)[1].title, "Hashed again");
  EXPECT_EQ((*listed)[1].updated_at, "2024-05-02 00:00:00.000");
}

TEST(VaultDocumentRows, AreReadStrictlyByColumnName) {
  using db::Null;
  // The columns stand in the reverse of the order the reader asks for them, so reading by position
  // would fail here.
  const db::Row good{{"updated_at", std::string("2026-01-01 00:00:00")},
                     {"hash_blake3", Null{}},
                     {"size_bytes", std::int64_t{5}},
                     {"content", std::string("c")},
                     {"title", std::string("t")},
                     {"external_id", std::string("e")},
                     {"source", std::string("s")}};
  auto read = vault_document_from_row(good);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(*read, (VaultDocumentRow{"s", "e", "t", "c", 5, std::nullopt, "2026-01-01 00:00:00"}));
  // The version reader accepts the same row and ignores the columns it does not need.
  EXPECT_EQ(vault_document_version_from_row(good), (VaultDocumentVersion{5, std::nullopt, "2026-01-01 00:00:00"}));

  struct Case {
    db::Row row;
    std::string error;
  };
  // Each row has one broken column, so the expected message can name exactly that column:
  // updated_at absent, size_bytes as text even though "12" looks numeric, and updated_at present
  // but NULL. The NULL digests and the NULL size are allowed and must not be the ones reported.
  const std::vector<Case> cases = {
      {db::Row{{"size_bytes", std::int64_t{1}}, {"hash_blake3", Null{}}}, "no column \"updated_at\" in the result"},
      {db::Row{{"size_bytes", std::string("12")}, {"hash_blake3", Null{}}, {"updated_at", std::string("x")}},
       "column \"size_bytes\": expected INTEGER, found TEXT"},
      {db::Row{{"size_bytes", Null{}}, {"hash_blake3", Null{}}, {"updated_at", Null{}}},
       "column \"updated_at\": expected TEXT, found NULL"},
  };
  for (const auto& c : cases) {
    auto version = vault_document_version_from_row(c.row);
    ASSERT_FALSE(version) << c.error;
    EXPECT_EQ(version.error().message, c.error);
  }
  // size_bytes and hash_blake3 are NULL as well, yet the error has to name title, the one NULL
  // that is not permitted.
  db::Row no_title{{"source", std::string("s")},
                   {"external_id", std::string("e")},
                   {"title", Null{}},
                   {"content", std::string("c")},
                   {"size_bytes", Null{}},
                   {"hash_blake3", Null{}},
                   {"updated_at", std::string("u")}};
  auto missing = vault_document_from_row(no_title);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "column \"title\": expected TEXT, found NULL");
}

}  // namespace
}  // namespace kestro::vault
