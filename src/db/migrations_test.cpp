/*
 * Runs the real migration list, and a few small made-up ones, against fresh test databases. Most
 * tests of a single schema change follow one path: migrate to the version just before it, insert
 * rows in the old shape, run the rest, then read the rows back. Since these runs go on to the end
 * of the list, they also show that later migrations leave the result intact. The other tests cover
 * the runner itself: its bookkeeping, its refusals and its rollback.
 */
#include "db/migrations.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/test_db.h"

namespace kestro::db {
namespace {

using testing::TestDb;

// Takes a prefix by count, which ends at the wanted version only because versions start at 1
// without gaps. The version must not exceed the length of the list.
std::span<const Migration> up_to(std::int64_t version) {
  return schema_migrations().first(static_cast<std::size_t>(version));
}

// The query has to name its single column "n". A failed query, or one without a row, is reported
// here and gives -1, which no count can equal, so the caller's comparison fails too.
std::int64_t scalar(Connection& c, std::string_view sql) {
  auto row = c.query_one(sql);
  EXPECT_TRUE(row && *row) << sql;
  if (!row || !*row) return -1;
  return (*row)->integer("n").value_or(-1);
}

// sqlite_master lists indexes and triggers as well as tables, so any object of that name counts. A
// failed query reads as absent.
bool table_exists(Connection& c, std::string_view name) {
  constexpr std::string_view kSql = "SELECT count(*) AS n FROM sqlite_master WHERE name = ?";
  auto row = c.query_one(kSql, name);
  return row && *row && (*row)->integer("n").value_or(0) == 1;
}

// The coalesce turns the null that max gives for an empty table into 0.
std::int64_t highest_version(Connection& c) {
  return scalar(c, "SELECT coalesce(max(version), 0) AS n FROM schema_migrations");
}

TEST(MigrationsTest, EmptyDatabaseGetsAllMigrationsOnceWithBookkeeping) {
  TestDb db;
  // The statements here and in the runner spell the table name out, so the public constant has to
  // agree with them.
  ASSERT_EQ(kMigrationsTable, "schema_migrations");
  auto run = run_schema_migrations(db.connection());
  ASSERT_TRUE(run) << run.error().message;

  // The stored descriptions, in version order.
  const std::vector<std::string> expected = {"init",
                                             "observability",
                                             "overlay temperature",
                                             "episodic memory",
                                             "overlay tool gating",
                                             "semantic cache",
                                             "episodic embedding",
                                             "sync conflict log",
                                             "offline queue",
                                             "connectors",
                                             "vault documents",
                                             "chat session meta",
                                             "session type",
                                             "indexed folders",
                                             "user dictionary",
                                             "fts5 chunks",
                                             "sync peers",
                                             "crdt tables",
                                             "vault node origin",
                                             "agent facts",
                                             "intent memory",
                                             "ivf cells",
                                             "learning metrics",
                                             "intent memory purge llm labels",
                                             "chat message citations",
                                             "document chunk page",
                                             "document ocr",
                                             "pq code generations",
                                             "pq index version",
                                             "chunk vectors",
                                             "fulltext removals",
                                             "trace indexes",
                                             "chunk page starts",
                                             "vault documents keyed"};
  constexpr std::string_view kRowsSql =
      "SELECT version, description, installed_on, success, checksum, execution_time "
      "FROM schema_migrations ORDER BY version";
  auto rows = db->query(kRowsSql);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 34u);
  // Row i must be version i + 1, and its description is checked both in the database and in the
  // built-in list, so neither can drift from the expected names alone.
  for (std::size_t i = 0; i < rows->size(); ++i) {
    const Row& row = (*rows)[i];
    const Migration& m = schema_migrations()[i];
    EXPECT_EQ(row.integer("version").value(), static_cast<std::int64_t>(i + 1));
    EXPECT_EQ(row.text("description").value(), expected[i]);
    EXPECT_EQ(m.description, expected[i]);
    EXPECT_EQ(row.boolean("success").value(), true);
    const Blob checksum = row.bytes("checksum").value();
    EXPECT_EQ(checksum.size(), 48u);
    EXPECT_EQ(checksum, migration_checksum(m.script));
    // The row is first written with -1, so a value of zero or more shows that the measured time
    // was stored after the commit.
    EXPECT_GE(row.integer("execution_time").value(), 0);
    EXPECT_EQ(row.text("installed_on").value().size(), 19u);  // "YYYY-MM-DD HH:MM:SS"
  }

  // These two rows are inserted by the migrations themselves, which shows that the scripts' data
  // statements ran and not just their table definitions.
  constexpr std::string_view kSeedsSql = "SELECT key, value FROM observability_config ORDER BY key";
  auto seeds = db->query(kSeedsSql);
  ASSERT_TRUE(seeds);
  ASSERT_EQ(seeds->size(), 2u);
  EXPECT_EQ((*seeds)[0].text("key").value(), "audit_enabled");
  EXPECT_EQ((*seeds)[0].text("value").value(), "true");
  EXPECT_EQ((*seeds)[1].text("key").value(), "trace_retention_days");
  EXPECT_EQ((*seeds)[1].text("value").value(), "30");

  // A second run only checks: the bookkeeping rows stay exactly as they are.
  ASSERT_TRUE(db->execute("UPDATE schema_migrations SET execution_time = 7"));
  auto again = run_schema_migrations(db.connection());
  ASSERT_TRUE(again) << again.error().message;
  // The number 7 works as a mark: a migration recorded again would carry its own measured time,
  // and the count would fall below 34.
  EXPECT_EQ(scalar(db.connection(), "SELECT count(*) AS n FROM schema_migrations WHERE execution_time = 7"), 34);
}

TEST(MigrationsTest, SHA384OfTheExactScriptBytes) {
  // The digest of "abc" from FIPS 180-2.
  const Blob digest = migration_checksum("abc");
  const Blob expected = {0xcb, 0x00, 0x75, 0x3f, 0x45, 0xa3, 0x5e, 0x8b, 0xb5, 0xa0, 0x3d, 0x69,
                         0x9a, 0xc6, 0x50, 0x07, 0x27, 0x2c, 0x32, 0xab, 0x0e, 0xde, 0xd1, 0x63,
                         0x1a, 0x8b, 0x60, 0x5a, 0x43, 0xff, 0x5b, 0xed, 0x80, 0x86, 0x07, 0x2b,
                         0xa1, 0xe7, 0xcc, 0x23, 0x58, 0xba, 0xec, 0xa1, 0x34, 0xc8, 0x25, 0xa7};
  EXPECT_EQ(digest, expected);
  // One trailing space is enough to change the digest; nothing is trimmed before hashing.
  EXPECT_NE(migration_checksum("abc "), digest);
}

// Each refusal is found before any later migration runs: a file at version 10
// with one bookkeeping fault stays at version 10.
TEST(MigrationsTest, RefusesTamperedUnknownOrPartlyAppliedRecordsBeforeApplyingMore) {
  // The tamper statement plants exactly one kind of fault in otherwise good bookkeeping, and the
  // message is compared in full, so each case also proves which check refused it.
  struct Case {
    const char* what;
    const char* tamper;
    const char* message;
  };
  // The zero blob has the right length and wrong content, while the 47-byte digest has the right
  // content and wrong length. In the last case versions 4 and 7 are both marked as failed, and the
  // error must name 4, the lower one.
  const Case cases[] = {
      {"changed checksum", "UPDATE schema_migrations SET checksum = zeroblob(48) WHERE version = 5",
       "migration 5 was applied to this database but has been modified since"},
      {"checksum of another length",
       "UPDATE schema_migrations SET checksum = substr(checksum, 1, 47) WHERE version = 3",
       "migration 3 was applied to this database but has been modified since"},
      {"unknown version",
       "INSERT INTO schema_migrations (version, description, success, checksum, execution_time) "
       "VALUES (9999, 'from a newer build', TRUE, zeroblob(48), 1)",
       "migration 9999 was applied to this database but is missing from this program (a file from a newer version?)"},
      {"partly applied", "UPDATE schema_migrations SET success = FALSE WHERE version IN (4, 7)",
       "migration 4 was left partly applied; the database needs repair before it can be migrated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TestDb db;
    // Each case gets its own database, stopped at 10 so that the full run below would have work to
    // do if it were not refused.
    ASSERT_TRUE(run_migrations(db.connection(), up_to(10)));
    ASSERT_TRUE(db->execute_batch(c.tamper));
    auto run = run_schema_migrations(db.connection());
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().message, c.message);
    // The range leaves out the planted row 9999, so the count is 10 in every case.
    EXPECT_EQ(scalar(db.connection(), "SELECT count(*) AS n FROM schema_migrations WHERE version BETWEEN 1 AND 10"),
              10);
    EXPECT_EQ(scalar(db.connection(), "SELECT count(*) AS n FROM schema_migrations WHERE version BETWEEN 11 AND 30"),
              0);
    // Looks at the schema itself and not only at the bookkeeping, so a script that ran without
    // being recorded would show up as well.
    EXPECT_FALSE(table_exists(db.connection(), "vault_documents"));  // created by 11
  }
}

// The third script creates a table and then inserts into one that does not exist, so it fails with
// part of its work done.
TEST(MigrationsTest, FailingScriptLeavesNoTraceAndKeepsEarlierMigrations) {
  const Migration list[] = {
      {1, "one", "CREATE TABLE IF NOT EXISTS one (x INTEGER)"},
      {2, "two", "CREATE TABLE IF NOT EXISTS two (x INTEGER); INSERT INTO two (x) VALUES (2)"},
      {3, "three", "CREATE TABLE IF NOT EXISTS three (x INTEGER); INSERT INTO missing (x) VALUES (3)"},
      {4, "four", "CREATE TABLE IF NOT EXISTS four (x INTEGER)"},
  };
  TestDb db;
  auto run = run_migrations(db.connection(), list);
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().message, "migration 3 (three) failed: no such table: missing");
  // Migrations 1 and 2 committed on their own before 3 began, so its failure cannot take them
  // back.
  EXPECT_EQ(highest_version(db.connection()), 2);
  EXPECT_TRUE(table_exists(db.connection(), "two"));
  // Its CREATE TABLE had succeeded, so only the rollback explains why the table is absent.
  EXPECT_FALSE(table_exists(db.connection(), "three"));
  // The run stopped at 3 and never reached this script, which would have worked.
  EXPECT_FALSE(table_exists(db.connection(), "four"));
  // A transaction left open here would get in the way of the one the next run begins.
  EXPECT_FALSE(db->in_transaction());

  // Repaired, the next run starts at the failed migration.
  const Migration repaired[] = {
      list[0], list[1], {3, "three", "CREATE TABLE IF NOT EXISTS three (x INTEGER)"}, list[3]};
  // The new text of script 3 is accepted because the failed attempt left no digest to compare
  // with. Scripts 1 and 2 are recorded, so they have to be passed unchanged.
  ASSERT_TRUE(run_migrations(db.connection(), repaired));
  EXPECT_EQ(highest_version(db.connection()), 4);
  // IF NOT EXISTS would hide a second run of script 2, but its INSERT would not: a repeat would
  // leave two rows.
  EXPECT_EQ(scalar(db.connection(), "SELECT count(*) AS n FROM two"), 1);
}

// Chunks stored before the full-text index existed are searchable after the
// migration that adds it, and the triggers keep the index equal to the table.
TEST(MigrationsTest, ChunksFromBeforeTheFullTextIndexAreSearchableAndKeptInStep) {
  TestDb db;
  Connection& c = db.connection();
  // Stops one version before "fts5 chunks", which is 16, so the chunks below are written while
  // there is no index to receive them.
  ASSERT_TRUE(run_migrations(c, up_to(15)));
  ASSERT_FALSE(table_exists(c, "fts_chunks"));
  constexpr std::string_view kDocSql = "INSERT INTO documents (source_path, filename) VALUES (?, ?)";
  constexpr std::string_view kChunkSql = "INSERT INTO document_chunks (doc_id, content, chunk_index) VALUES (?, ?, ?)";
  ASSERT_TRUE(c.execute(kDocSql, "/notes/a.txt", "a.txt"));
  // Has to be read straight after the insert, because the chunk inserts that follow change the
  // last row id.
  const std::int64_t doc = c.last_insert_rowid();
  ASSERT_TRUE(c.execute(kChunkSql, doc, "The quarterly invoices were running late", 0));
  ASSERT_TRUE(c.execute(kChunkSql, doc, "Penguins live in the southern hemisphere", 1));

  auto run = run_schema_migrations(c);
  ASSERT_TRUE(run) << run.error().message;

  constexpr std::string_view kSearchSql =
      "SELECT rowid AS id, content FROM fts_chunks WHERE fts_chunks MATCH ? ORDER BY rowid";
  // Returns the row ids that match, which are the chunk ids. A failed query also gives an empty
  // list, but the EXPECT reports it first, so the checks for no match cannot pass because of an
  // error.
  auto ids = [&](std::string_view query) {
    std::vector<std::int64_t> out;
    auto rows = c.query(kSearchSql, query);
    EXPECT_TRUE(rows) << (rows ? "" : rows.error().message);
    if (rows) {
      for (const auto& row : *rows) out.push_back(row.integer("id").value());
    }
    return out;
  };
  // FTS5 takes an insert into the column named after the table as a command. This one returns an
  // error when the index is found to be inconsistent, so a successful execute is the check.
  constexpr std::string_view kIntegritySql = "INSERT INTO fts_chunks (fts_chunks) VALUES ('integrity-check')";
  ASSERT_TRUE(c.execute(kIntegritySql));
  // Neither chunk was written while the index existed, so a match here means the migration filled
  // it from the stored rows.
  EXPECT_EQ(ids("invoice").size(), 1u);  // porter stemming: invoices -> invoic
  EXPECT_EQ(ids("penguin").size(), 1u);

  ASSERT_TRUE(c.execute(kChunkSql, doc, "A third chunk about penguins", 2));
  const std::int64_t third = c.last_insert_rowid();
  // The new chunk is found without anything being written to the index directly, so the insert
  // trigger did it.
  EXPECT_EQ(ids("penguin").size(), 2u);

  constexpr std::string_view kUpdateSql = "UPDATE document_chunks SET content = ? WHERE id = ?";
  ASSERT_TRUE(c.execute(kUpdateSql, "A third chunk about a walrus colony", third));
  // An update has to take the old words out as well as put the new ones in. "penguin" falls from 2
  // matches back to 1, and "walrus" finds just this chunk.
  EXPECT_EQ(ids("penguin").size(), 1u);
  EXPECT_EQ(ids("walrus"), std::vector<std::int64_t>{third});

  constexpr std::string_view kDeleteSql = "DELETE FROM document_chunks WHERE id = ?";
  ASSERT_TRUE(c.execute(kDeleteSql, third));
  EXPECT_TRUE(ids("walrus").empty());
  // Repeated after the insert, update and delete, since a trigger that removed the wrong terms
  // could leave damage that the searches above do not meet.
  ASSERT_TRUE(c.execute(kIntegritySql));

  // Deleting the document removes its chunks and, through them, their entries.
  constexpr std::string_view kDeleteDocSql = "DELETE FROM documents WHERE id = ?";
  // Only the document is deleted here. The chunks follow through the schema, and their index
  // entries have to follow the chunks.
  ASSERT_TRUE(c.execute(kDeleteDocSql, doc));
  EXPECT_EQ(scalar(c, "SELECT count(*) AS n FROM document_chunks"), 0);
  EXPECT_TRUE(ids("penguin").empty());
  EXPECT_TRUE(ids("invoice").empty());
  ASSERT_TRUE(c.execute(kIntegritySql));
}

TEST(MigrationsTest, PeersSurviveTheRebuildWithoutServiceName) {
  TestDb db;
  Connection& c = db.connection();
  // Stops at the version where sync_peers still has its service_name column, which the insert
  // below fills.
  ASSERT_TRUE(run_migrations(c, up_to(17)));
  constexpr std::string_view kPeerSql =
      "INSERT INTO sync_peers (node_id, org_id, display_name, service_name, host_addr, port, last_seen_at, is_self) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?)";
  // The first peer has a value in every column and the second has nulls where the table allows
  // them, so the copy is checked for both.
  ASSERT_TRUE(c.execute(kPeerSql, "node-a", "org-1", "Desk A", "_kestro._tcp", "10.0.0.2", 7420, 1700000000, true));
  ASSERT_TRUE(c.execute(kPeerSql, "node-b", "org-1", nullptr, "_kestro._tcp", nullptr, nullptr, 1700000001, false));

  ASSERT_TRUE(run_schema_migrations(c));

  // Naming the columns makes the query fail if one was lost, and ordering by node id fixes which
  // row is which.
  constexpr std::string_view kPeersSql =
      "SELECT node_id, org_id, display_name, host_addr, port, last_seen_at, is_self FROM sync_peers ORDER BY node_id";
  auto rows = c.query(kPeersSql);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  const Row& a = (*rows)[0];
  EXPECT_EQ(a.text("node_id").value(), "node-a");
  EXPECT_EQ(a.text("org_id").value(), "org-1");
  EXPECT_EQ(a.text("display_name").value(), "Desk A");
  EXPECT_EQ(a.text("host_addr").value(), "10.0.0.2");
  EXPECT_EQ(a.integer("port").value(), 7420);
  EXPECT_EQ(a.integer("last_seen_at").value(), 1700000000);
  EXPECT_EQ(a.boolean("is_self").value(), true);
  const Row& b = (*rows)[1];
  // Nulls have to arrive as nulls; an empty name or a port of 0 would be a different statement
  // about the peer.
  EXPECT_EQ(b.optional_text("display_name").value(), std::nullopt);
  EXPECT_EQ(b.optional_integer("port").value(), std::nullopt);
  EXPECT_EQ(b.boolean("is_self").value(), false);

  EXPECT_EQ(scalar(c, "SELECT count(*) AS n FROM pragma_table_info('sync_peers') WHERE name = 'service_name'"), 0);
  // SQLite drops the indexes of a table together with the table, so a rebuild has to create this
  // one again. Checking tbl_name makes sure that it belongs to the table under its final name.
  EXPECT_EQ(scalar(c,
                   "SELECT count(*) AS n FROM sqlite_master WHERE type = 'index' AND name = 'idx_sync_peers_org' "
                   "AND tbl_name = 'sync_peers'"),
            1);
  // The name used during the rebuild must not remain beside the finished table.
  EXPECT_FALSE(table_exists(c, "sync_peers_v2"));
}

TEST(MigrationsTest, PurgeKeepsOnlySeedAndConfirmedSearchAndChatLabels) {
  TestDb db;
  Connection& c = db.connection();
  // Version 24 is the purge, so 23 is the last state in which all of these labels can coexist.
  ASSERT_TRUE(run_migrations(c, up_to(23)));
  // The embedding is a single byte that only fills the column; nothing in this test reads it.
  constexpr std::string_view kInsertSql =
      "INSERT INTO intent_memory (query_text, embedding, intent, source) VALUES (?, x'00', ?, ?)";
  struct Label {
    const char* query;
    const char* intent;
    const char* source;
  };
  // The rows vary source and intent separately. Both "llm" rows go because of their source and
  // both "Action" rows because of their intent, even though those were seeded or confirmed, so 4
  // of the 8 remain.
  const Label labels[] = {
      {"llm search", "Search", "llm"},         {"llm chat", "Chat", "llm"},         {"seed action", "Action", "seed"},
      {"thumb action", "Action", "thumbs_up"}, {"seed search", "Search", "seed"},   {"seed chat", "Chat", "seed"},
      {"thumb search", "Search", "thumbs_up"}, {"thumb chat", "Chat", "thumbs_up"},
  };
  for (const auto& l : labels) ASSERT_TRUE(c.execute(kInsertSql, l.query, l.intent, l.source));

  ASSERT_TRUE(run_schema_migrations(c));

  // Ordering by id keeps the order of insertion, so the survivors can be compared as one list.
  constexpr std::string_view kLeftSql = "SELECT query_text FROM intent_memory ORDER BY id";
  auto rows = c.query(kLeftSql);
  ASSERT_TRUE(rows);
  std::vector<std::string> left;
  for (const auto& row : *rows) left.push_back(row.text("query_text").value());
  EXPECT_EQ(left, (std::vector<std::string>{"seed search", "seed chat", "thumb search", "thumb chat"}));
}

TEST(MigrationsTest, StoredCodesBecomeTheCurrentGenerationOfTheIndex) {
  TestDb db;
  Connection& c = db.connection();
  // Version 28 brings in generations, so at 27 a code row consists of a chunk, its codes and an
  // optional cell.
  ASSERT_TRUE(run_migrations(c, up_to(27)));
  constexpr std::string_view kCodeSql = "INSERT INTO pq_codes (chunk_id, codes, cell_id) VALUES (?, ?, ?)";
  // The two blobs have the same length but different bytes, so codes attached to the wrong chunk
  // would be noticed. One row has a cell and the other has none.
  ASSERT_TRUE(c.execute(kCodeSql, 5, Blob(16, 1), 3));
  ASSERT_TRUE(c.execute(kCodeSql, 9, Blob(16, 2), nullptr));

  ASSERT_TRUE(run_schema_migrations(c));

  auto rows = c.query("SELECT generation, chunk_id, codes, cell_id FROM pq_codes ORDER BY chunk_id");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  // Existing codes are given generation 0, and the index state read further down names 0 as
  // current. The two have to agree, or the stored codes would not belong to the current
  // generation.
  EXPECT_EQ((*rows)[0].integer("generation").value(), 0);
  EXPECT_EQ((*rows)[0].bytes("codes").value(), Blob(16, 1));
  EXPECT_EQ((*rows)[0].optional_integer("cell_id").value(), 3);
  EXPECT_EQ((*rows)[1].integer("chunk_id").value(), 9);
  EXPECT_EQ((*rows)[1].optional_integer("cell_id").value(), std::nullopt);
  EXPECT_EQ(scalar(c, "SELECT current_generation AS n FROM pq_index_state WHERE id = 1"), 0);
  // One row per chunk and generation.
  EXPECT_FALSE(c.execute(kCodeSql, 5, Blob(16, 7), 1));
}

}  // namespace
}  // namespace kestro::db

namespace kestro::db {
namespace {

// Every row of vault_documents as SQL literals, in key order.
std::vector<std::string> vault_document_rows(Connection& c) {
  // quote writes a null as NULL and an empty text as '', so the two stay distinct, and it keeps
  // one null from turning the whole joined line into null. typeof also records how the size is
  // stored, which a copy between tables could change.
  auto rows = c.query(
      "SELECT quote(source) || ',' || quote(external_id) || ',' || quote(title) || ',' || quote(content) || ',' || "
      "quote(size_bytes) || ',' || typeof(size_bytes) || ',' || quote(hash_blake3) || ',' || quote(indexed_at) || "
      "',' || quote(updated_at) || ',' || quote(indexed_by_node_id) AS line FROM vault_documents "
      "ORDER BY source, external_id");
  std::vector<std::string> lines;
  // A failed query becomes a single readable line, so the comparison in the test fails and shows
  // the reason.
  if (!rows) return {"query failed: " + rows.error().message};
  for (const auto& row : *rows) lines.push_back(row.text("line").value_or("?"));
  return lines;
}

TEST(MigrationsTest, VaultDocumentsAreKeyedBySourceAndExternalIdWithEveryRowKept) {
  // The migration is found by its description, so the test does not depend on its number.
  const auto keyed = std::find_if(schema_migrations().begin(), schema_migrations().end(),
                                  [](const Migration& m) { return m.description == "vault documents keyed"; });
  // Must be an ASSERT, because the iterator is dereferenced below.
  ASSERT_NE(keyed, schema_migrations().end());
  TestDb db;
  Connection& c = db.connection();
  // Stops just before the rebuild: the migration is version 34, so the first 33 are applied.
  ASSERT_TRUE(run_migrations(c, up_to(keyed->version - 1)));
  constexpr std::string_view kInsertSql =
      "INSERT INTO vault_documents (source, external_id, title, content, size_bytes, hash_blake3, indexed_at, "
      "updated_at, indexed_by_node_id) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)";
  // The three rows carry what a copy could damage: text outside ASCII, nulls beside an empty
  // content, and a size of 0, which must not be confused with no size. Two of them share the
  // external id "f-1" under different sources, so a key on the external id alone would lose one.
  ASSERT_TRUE(c.execute(kInsertSql, "connector:gdrive", "f-1", "Überblick – 概要", "Grüße, 世界", 1234, "ab12",
                        "2024-01-02 03:04:05", "2024-05-06 07:08:09", "node-a"));
  ASSERT_TRUE(c.execute(kInsertSql, "connector:gdrive", "f-2", "No size", "", nullptr, nullptr, "2023-01-01 00:00:00",
                        "2023-02-01 00:00:00", nullptr));
  ASSERT_TRUE(c.execute(kInsertSql, "connector:nas", "f-1", "Same id, other source", "x", 0, "cd",
                        "2022-01-01 00:00:00", "2022-01-01 00:00:00", "node-b"));
  const auto before = vault_document_rows(c);
  // Also guards the comparison below: if the query failed both times, the two lists could be
  // equal, but each would hold one line and not three.
  ASSERT_EQ(before.size(), 3u);

  ASSERT_TRUE(run_schema_migrations(c));
  EXPECT_EQ(vault_document_rows(c), before);
  // The natural key is the primary key, and the only unique index.
  EXPECT_EQ(scalar(c, "SELECT count(*) AS n FROM pragma_table_info('vault_documents') WHERE pk > 0"), 2);
  // The old surrogate column has to be gone, not merely unused.
  EXPECT_EQ(scalar(c, "SELECT count(*) AS n FROM pragma_table_info('vault_documents') WHERE name = 'id'"), 0);
  // SQLite marks the index behind a primary key with the origin "pk"; any other unique index would
  // be a left-over rule on the same table.
  EXPECT_EQ(
      scalar(c, "SELECT count(*) AS n FROM pragma_index_list('vault_documents') WHERE \"unique\" AND origin <> 'pk'"),
      0);
  EXPECT_FALSE(table_exists(c, "vault_documents_keyed"));
  // A row written without a title gets the empty one; the key still refuses a twin.
  ASSERT_TRUE(c.execute("INSERT INTO vault_documents (source, external_id) VALUES ('connector:nas', 'f-9')"));
  EXPECT_EQ(scalar(c, "SELECT count(*) AS n FROM vault_documents WHERE external_id = 'f-9' AND title = ''"), 1);
  // Repeats the same source and external id, so it has to fail on the key; the insert before it
  // shows that the statement itself is valid.
  EXPECT_FALSE(c.execute("INSERT INTO vault_documents (source, external_id) VALUES ('connector:nas', 'f-9')"));
}

}  // namespace
}  // namespace kestro::db
