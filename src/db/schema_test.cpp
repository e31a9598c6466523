// The schema after every migration, checked against the intended tables
// written out here by hand (columns with their declared types, NOT NULL,
// defaults and keys; indexes; unique constraints; foreign keys; triggers), so
// an edit of a migration that changes the schema shows up as a difference.
#include "db/migrations.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/support/test_db.h"

namespace kestro::db {
namespace {

using testing::TestDb;

struct Column {
  std::string name;
  std::string type;
  bool not_null = false;
  // The default as SQLite reports it (the expression's text); nullopt: none.
  std::optional<std::string> dflt;
  int pk = 0;  // position in the primary key, 0 when not part of it
};

struct Table {
  std::string name;
  bool autoincrement;
  // Order counts: the test compares position by position in the table's own column order. ALTER
  // TABLE ADD COLUMN appends, so a column added that way belongs at the end of its entry.
  std::vector<Column> columns;
};

// Shorthands for the table below.
const std::nullopt_t none = std::nullopt;
// Defaults are compared as text, not by value. CURRENT_TIMESTAMP and datetime('now') produce the
// same kind of UTC text, yet they are different defaults here, and swapping one for the other in a
// migration fails the column test.
const std::string kNow = "CURRENT_TIMESTAMP";
const std::string kDatetimeNow = "datetime('now')";
// strftime returns text. The columns with this default are declared INTEGER, whose affinity turns
// the digits into an integer when the row is stored; the last test checks this on sync_peers.
const std::string kUnixNow = "strftime('%s','now')";
// Kept apart from "0": a column declared DEFAULT FALSE reports the word, so is_deleted expects
// FALSE while whitelisted expects 0, although both store the integer 0.
const std::string kFalse = "FALSE";

// The last parameter is for a key column that also has a default, which key() cannot express. The
// generation column of pq_codes uses it: default "0" and first place in the primary key.
Column col(std::string name, std::string type, bool not_null = false, std::optional<std::string> dflt = none,
           int pk = 0) {
  return Column{std::move(name), std::move(type), not_null, std::move(dflt), pk};
}
// NOT NULL is off unless asked for, because SQLite does not report it for a primary key column of
// an ordinary rowid table that was declared without it. Composite keys pass their place
// explicitly, counted from 1: in vault_documents, source is 1 and external_id is 2.
Column key(std::string name, std::string type, int pk = 1, bool not_null = false) {
  return Column{std::move(name), std::move(type), not_null, none, pk};
}

const std::vector<Table>& expected_tables() {
  // Built on the first call, which comes from a running test, so the string constants above are
  // already initialised. The reference handed out stays valid for the rest of the run, and the
  // order of the tables does not matter to the tests.
  static const std::vector<Table> tables = {
      {"documents",
       true,
       {key("id", "INTEGER"), col("source_path", "TEXT", true), col("filename", "TEXT", true),
        col("size_bytes", "INTEGER"), col("hash_blake3", "TEXT"),
        col("embedding_model_version", "TEXT", true, "'all-minilm:v2'"), col("is_deleted", "BOOLEAN", true, kFalse),
        col("access_count", "INTEGER", true, "0"), col("created_at", "DATETIME", false, kNow),
        col("updated_at", "DATETIME", false, kNow), col("indexed_by_node_id", "TEXT"), col("ocr_status", "TEXT"),
        col("ocr_language", "TEXT"), col("ocr_error", "TEXT"), col("ocr_next_page", "INTEGER"),
        col("ocr_page_count", "INTEGER")}},
      {"document_chunks",
       true,
       {key("id", "INTEGER"), col("doc_id", "INTEGER", true), col("content", "TEXT", true),
        col("chunk_index", "INTEGER", true, "0"), col("embedding_model_version", "TEXT", true, "'all-minilm:v2'"),
        col("reindex_required", "BOOLEAN", true, kFalse), col("page", "INTEGER"), col("page_starts", "TEXT")}},
      {"pq_codes",
       false,
       {key("chunk_id", "INTEGER", 2, true), col("codes", "BLOB", true), col("cell_id", "INTEGER"),
        col("generation", "INTEGER", true, "0", 1)}},
      {"chunk_vectors", false, {key("chunk_id", "INTEGER"), col("embedding", "BLOB", true)}},
      {"pq_index_state",
       false,
       {key("id", "INTEGER"), col("current_generation", "INTEGER", true), col("version", "INTEGER", true, "0"),
        col("instance", "INTEGER", true, "0")}},
      {"fulltext_index_state",
       false,
       {key("id", "INTEGER"), col("instance", "INTEGER", true), col("removals", "INTEGER", true, "0")}},
      {"indexed_folders", false, {key("path", "TEXT"), col("created_at", "DATETIME", false, kNow)}},
      {"vault_documents",
       false,
       {key("source", "TEXT", 1, true), key("external_id", "TEXT", 2, true), col("title", "TEXT", true, "''"),
        col("content", "TEXT", true, "''"), col("size_bytes", "INTEGER"), col("hash_blake3", "TEXT"),
        col("indexed_at", "DATETIME", true, kDatetimeNow), col("updated_at", "DATETIME", true, kDatetimeNow),
        col("indexed_by_node_id", "TEXT")}},
      {"chat_messages",
       true,
       {key("id", "INTEGER"), col("session_id", "TEXT"), col("role", "TEXT", true), col("content", "TEXT", true),
        col("model_used", "TEXT"), col("is_archived", "BOOLEAN", false, kFalse),
        col("created_at", "DATETIME", false, kNow), col("updated_at", "DATETIME", false, kNow),
        col("citations_json", "TEXT")}},
      {"chat_session_meta",
       false,
       {key("session_id", "TEXT"), col("name", "TEXT"), col("is_pinned", "BOOLEAN", true, kFalse),
        col("is_archived", "BOOLEAN", true, kFalse), col("updated_at", "DATETIME", true, kNow),
        col("session_type", "TEXT", true, "'chat'")}},
      {"chat_summaries",
       true,
       {key("id", "INTEGER"), col("session_id", "TEXT", true), col("summary", "TEXT", true),
        col("turn_count", "INTEGER", true, "0"), col("model_used", "TEXT"), col("created_at", "DATETIME", true, kNow),
        col("embedding", "BLOB")}},
      {"agent_facts",
       true,
       {key("id", "INTEGER"), col("category", "TEXT", true), col("key", "TEXT", true), col("value", "TEXT", true),
        col("confidence", "REAL", true, "1.0"), col("source_session_id", "TEXT"),
        col("created_at", "DATETIME", true, kNow), col("updated_at", "DATETIME", true, kNow)}},
      {"intent_memory",
       true,
       {key("id", "INTEGER"), col("query_text", "TEXT", true), col("embedding", "BLOB", true),
        col("intent", "TEXT", true), col("source", "TEXT", true, "'llm'"), col("confidence", "REAL", true, "1.0"),
        col("hit_count", "INTEGER", true, "0"), col("last_used_at", "TEXT"),
        col("created_at", "TEXT", true, kDatetimeNow)}},
      {"learning_events",
       true,
       {key("id", "INTEGER"), col("kind", "TEXT", true), col("occurred_at", "TEXT", true, kDatetimeNow)}},
      {"user_dictionary",
       false,
       {key("word", "TEXT"), col("session_count", "INTEGER", true, "1"), col("whitelisted", "INTEGER", true, "0"),
        col("last_session_id", "TEXT", true, "''"), col("first_seen", "TEXT", true, kDatetimeNow),
        col("last_seen", "TEXT", true, kDatetimeNow)}},
      {"overlays",
       false,
       {key("id", "TEXT"), col("name", "TEXT", true), col("system_prompt", "TEXT", true),
        col("is_active", "BOOLEAN", false, kFalse), col("created_at", "DATETIME", false, kNow),
        col("updated_at", "DATETIME", false, kNow), col("temperature", "REAL"), col("allowed_tools", "TEXT"),
        col("rag_weight_bias", "TEXT")}},
      {"task_queue",
       false,
       {key("id", "TEXT"), col("task_type", "TEXT", true), col("payload", "TEXT"),
        col("status", "TEXT", true, "'PENDING'"), col("priority", "INTEGER", true, "0"),
        col("step_index", "INTEGER", true, "0"), col("max_steps", "INTEGER", true, "10"),
        col("retry_count", "INTEGER", true, "0"), col("dead_letter_reason", "TEXT"), col("scheduled_at", "DATETIME"),
        col("started_at", "DATETIME"), col("completed_at", "DATETIME"), col("error_msg", "TEXT"),
        col("failure_log", "TEXT"), col("cron_expr", "TEXT"), col("created_at", "DATETIME", false, kNow)}},
      {"config", false, {key("key", "TEXT"), col("value", "TEXT", true), col("updated_at", "DATETIME", false, kNow)}},
      {"traces",
       false,
       {key("trace_id", "TEXT"), col("session_id", "TEXT", true), col("intent", "TEXT", true),
        col("model_id", "TEXT", true), col("status", "TEXT", true, "'RUNNING'"),
        col("started_at", "DATETIME", true, kNow), col("completed_at", "DATETIME"), col("total_ms", "INTEGER"),
        col("input_tokens", "INTEGER"), col("output_tokens", "INTEGER")}},
      {"trace_hops",
       true,
       {key("hop_id", "INTEGER"), col("trace_id", "TEXT", true), col("hop_seq", "INTEGER", true),
        col("hop_type", "TEXT", true), col("payload", "TEXT", true), col("elapsed_ms", "INTEGER"),
        col("created_at", "DATETIME", true, kNow)}},
      {"prompt_audit",
       true,
       {key("audit_id", "INTEGER"), col("trace_id", "TEXT", true), col("role", "TEXT", true),
        col("content_hash", "TEXT", true), col("token_count", "INTEGER"), col("rag_chunk_ids", "TEXT"),
        col("tool_calls", "TEXT"), col("created_at", "DATETIME", true, kNow)}},
      {"observability_config", false, {key("key", "TEXT"), col("value", "TEXT", true)}},
      {"web_search_cache",
       false,
       {key("query_hash", "TEXT"), col("query_text", "TEXT", true), col("results_json", "TEXT", true),
        col("created_at", "DATETIME", true, kNow), col("expires_at", "DATETIME", true)}},
      {"semantic_cache",
       true,
       {key("id", "INTEGER"), col("query_hash", "TEXT", true), col("query_embedding", "TEXT", true),
        col("query_text", "TEXT", true), col("response", "TEXT", true), col("model_used", "TEXT"),
        col("hit_count", "INTEGER", true, "0"), col("created_at", "DATETIME", true, kNow),
        col("last_hit_at", "DATETIME")}},
      {"sync_journal",
       false,
       {key("id", "TEXT"), col("table_name", "TEXT", true), col("row_id", "TEXT", true), col("operation", "TEXT", true),
        col("payload", "TEXT"), col("synced", "BOOLEAN", false, kFalse), col("created_at", "DATETIME", false, kNow)}},
      {"sync_conflict_log",
       true,
       {key("id", "INTEGER"), col("data_type", "TEXT", true), col("entity_id", "TEXT", true),
        col("kept_node_id", "TEXT", true), col("discarded_node_id", "TEXT", true),
        col("kept_updated_at_ms", "INTEGER", true), col("disc_updated_at_ms", "INTEGER", true),
        col("resolution_stage", "INTEGER", true), col("resolution_rule", "TEXT", true),
        col("discarded_payload", "TEXT"), col("reviewed", "BOOLEAN", true, kFalse),
        col("created_at", "DATETIME", true, kNow)}},
      {"offline_queue",
       true,
       {key("id", "INTEGER"), col("operation", "TEXT", true), col("op_type", "TEXT", true),
        col("created_at", "TEXT", true, kDatetimeNow), col("retry_count", "INTEGER", true, "0")}},
      {"connectors",
       false,
       {key("id", "TEXT"), col("connector_type", "TEXT", true), col("display_name", "TEXT", true),
        col("credentials_json", "TEXT"), col("root_path", "TEXT", true), col("sync_status", "TEXT", true, "'PENDING'"),
        col("last_full_sync_at", "TEXT"), col("last_sync_error", "TEXT"), col("retry_count", "INTEGER", true, "0"),
        col("next_retry_at", "TEXT"), col("created_at", "DATETIME", true, kNow),
        col("updated_at", "DATETIME", true, kNow)}},
      {"sync_peers",
       false,
       {key("node_id", "TEXT", 1, true), col("org_id", "TEXT", true), col("display_name", "TEXT"),
        col("host_addr", "TEXT"), col("port", "INTEGER"), col("last_seen_at", "INTEGER", true, kUnixNow),
        col("is_self", "BOOLEAN", true, kFalse)}},
      {"sync_vector_clock",
       false,
       {key("table_name", "TEXT", 1, true), key("node_id", "TEXT", 2, true), col("seq", "INTEGER", true, "0"),
        col("updated_at", "INTEGER", true, kUnixNow)}},
      {"crdt_activation_log",
       false,
       {key("table_name", "TEXT", 1, true), col("activated_at", "INTEGER", true, kUnixNow)}},
      {"schema_migrations",
       false,
       {key("version", "BIGINT"), col("description", "TEXT", true), col("installed_on", "TIMESTAMP", true, kNow),
        col("success", "BOOLEAN", true), col("checksum", "BLOB", true), col("execution_time", "BIGINT", true)}},
  };
  return tables;
}

// The name pragma_index_xinfo leaves NULL for a column that is an expression.
constexpr const char* kExpression = "(expression)";

// The defaulted comparison covers name and direction, so two column lists are equal only with the
// same columns, in the same order, sorted the same way.
struct IndexColumn {
  std::string name;
  bool desc = false;
  friend bool operator==(const IndexColumn&, const IndexColumn&) = default;
};

struct Index {
  std::string name;
  std::string table;
  std::vector<IndexColumn> columns;
  // Says only that the index has a WHERE condition. The condition itself is tested by the INDEXED
  // BY queries of the last test.
  bool partial = false;
};

const std::vector<Index>& expected_indexes() {
  // Holds the indexes made by CREATE INDEX. Those SQLite creates by itself for UNIQUE and PRIMARY
  // KEY clauses do not belong here; the UNIQUE ones are covered by the list that follows. None of
  // these may be a unique index, as the test expects that flag to be false for every entry. The
  // order of entries is free, the order of columns within one is not.
  static const std::vector<Index> indexes = {
      {"idx_pq_codes_cell", "pq_codes", {{"generation"}, {"cell_id"}}},
      {"idx_vault_documents_source", "vault_documents", {{"source"}}},
      {"idx_session_meta_type", "chat_session_meta", {{"session_type"}}},
      {"idx_summaries_created", "chat_summaries", {{"created_at", true}}},
      {"idx_agent_facts_category", "agent_facts", {{"category"}}},
      {"idx_intent_memory_confidence", "intent_memory", {{"confidence"}}},
      {"idx_intent_memory_source", "intent_memory", {{"source"}}},
      {"idx_intent_memory_created", "intent_memory", {{"created_at"}}},
      {"idx_learning_events_time", "learning_events", {{"occurred_at"}}},
      {"idx_user_dictionary_whitelisted", "user_dictionary", {{"whitelisted"}}},
      {"idx_semantic_cache_created", "semantic_cache", {{"created_at", true}}},
      {"idx_conflict_log_unreviewed", "sync_conflict_log", {{"reviewed"}, {"created_at", true}}},
      {"idx_offline_queue_fifo", "offline_queue", {{"id"}}},
      {"idx_connectors_retry", "connectors", {{"next_retry_at"}}, true},
      {"idx_connectors_syncing", "connectors", {{"sync_status"}}, true},
      {"idx_sync_peers_org", "sync_peers", {{"org_id"}}},
      {"idx_trace_hops_trace", "trace_hops", {{"trace_id"}}},
      {"idx_prompt_audit_trace", "prompt_audit", {{"trace_id"}}},
      {"idx_traces_started", "traces", {{kExpression}}},
  };
  return indexes;
}

// UNIQUE constraints (not primary keys) as (table, columns).
const std::vector<std::pair<std::string, std::vector<std::string>>>& expected_uniques() {
  // Entries may stand in any order, since both sides are sorted before the comparison, but the
  // columns must follow the order of the constraint. The pair (source, external_id) of
  // vault_documents is missing on purpose: it is a primary key and is checked with the columns.
  static const std::vector<std::pair<std::string, std::vector<std::string>>> uniques = {
      {"documents", {"hash_blake3"}},
      {"agent_facts", {"category", "key"}},
      {"semantic_cache", {"query_hash"}},
  };
  return uniques;
}

// Entries are filled by position from five strings, so the compiler does not notice two swapped
// fields. The order is child table, child column, parent table, parent column, action.
struct ForeignKey {
  std::string table;
  std::string from;
  std::string parent;
  std::string to;
  std::string on_delete;
  friend bool operator==(const ForeignKey&, const ForeignKey&) = default;
};

const std::vector<ForeignKey>& expected_foreign_keys() {
  static const std::vector<ForeignKey> keys = {
      {"document_chunks", "doc_id", "documents", "id", "CASCADE"},
      {"trace_hops", "trace_id", "traces", "trace_id", "CASCADE"},
      {"prompt_audit", "trace_id", "traces", "trace_id", "CASCADE"},
  };
  return keys;
}

class SchemaTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. The pointer is set before the migrations run, so
  // the teardown can free the database even when the assertion fails and returns early.
  static void SetUpTestSuite() {
    db_ = new TestDb();
    auto run = run_schema_migrations(db_->connection());
    ASSERT_TRUE(run) << run.error().message;
  }
  static void TearDownTestSuite() {
    delete db_;
    // Cleared so that no dangling pointer remains; a repeated run in the same process gets a new
    // database from the setup.
    db_ = nullptr;
  }
  Connection& c() { return db_->connection(); }

  std::vector<Row> rows(std::string_view sql, std::string_view arg) {
    auto result = c().query(sql, arg);
    EXPECT_TRUE(result) << sql << ": " << (result ? "" : result.error().message);
    return result ? std::move(*result) : std::vector<Row>();
  }

  // Static because googletest creates a new fixture object for every test, while the database has
  // to outlive them all.
  static TestDb* db_;
};

TestDb* SchemaTest::db_ = nullptr;

TEST_F(SchemaTest, ExactlyTheIntendedTables) {
  // An underscore is a wildcard in LIKE, so it is escaped to match literally. The first filter
  // drops SQLite's own tables, such as sqlite_sequence, which exists as soon as a table uses
  // AUTOINCREMENT. The second drops the full-text index's helper tables, for example
  // fts_chunks_data, but keeps fts_chunks itself, which has no underscore after its name.
  constexpr std::string_view kTablesSql =
      "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' "
      "AND name NOT LIKE 'fts\\_chunks\\_%' ESCAPE '\\' ORDER BY name";
  auto found = c().query(kTablesSql);
  ASSERT_TRUE(found);
  std::set<std::string> actual;
  for (const auto& row : *found) actual.insert(row.text("name").value());
  std::set<std::string> expected = {"fts_chunks"};
  for (const auto& t : expected_tables()) expected.insert(t.name);
  // Guards the hand-written list: a name entered twice collapses in the set and makes the count
  // too small. A migration that adds a table needs a new entry and a higher number here.
  EXPECT_EQ(expected.size(), 31u + 2u);  // 31 tables, the bookkeeping table, the full-text index
  EXPECT_EQ(actual, expected);
}

TEST_F(SchemaTest, ColumnsWithTypesConstraintsAndDefaults) {
  // NOTNULL is an SQL keyword in SQLite, hence the quotes and the alias. Ordering by cid gives the
  // columns in table order, which the comparison by position relies on.
  constexpr std::string_view kColumnsSql =
      "SELECT name, type, \"notnull\" AS not_null, dflt_value, pk FROM pragma_table_info(?) ORDER BY cid";
  // instr returns a position counted from 1, or 0 when the word is absent, and upper makes the
  // spelling's case irrelevant. The whole stored statement is searched, so the word would also
  // count inside an SQL comment there.
  constexpr std::string_view kAutoincrementSql =
      "SELECT instr(upper(sql), 'AUTOINCREMENT') > 0 AS has_autoincrement FROM sqlite_master WHERE name = ?";
  for (const auto& table : expected_tables()) {
    SCOPED_TRACE(table.name);
    const auto actual = rows(kColumnsSql, table.name);
    // Must stop the test rather than just record a failure: the loop uses the same index for both
    // lists and would run past the end of the shorter one.
    ASSERT_EQ(actual.size(), table.columns.size());
    for (std::size_t i = 0; i < actual.size(); ++i) {
      const Column& want = table.columns[i];
      const Row& got = actual[i];
      SCOPED_TRACE(want.name);
      EXPECT_EQ(got.text("name").value(), want.name);
      EXPECT_EQ(got.text("type").value(), want.type);
      EXPECT_EQ(got.boolean("not_null").value(), want.not_null);
      // A missing default is NULL and reads as nullopt, while an empty-string default reads as the
      // two quote characters, as for the title of vault_documents. The optional reader keeps the
      // two cases apart.
      EXPECT_EQ(got.optional_text("dflt_value").value(), want.dflt);
      // The place in the key is independent of the place in the table: in pq_codes, chunk_id is
      // the first column but second in the key, and generation is the last column but first in the
      // key.
      EXPECT_EQ(got.integer("pk").value(), want.pk);
    }
    const auto autoinc = rows(kAutoincrementSql, table.name);
    ASSERT_EQ(autoinc.size(), 1u);
    EXPECT_EQ(autoinc[0].boolean("has_autoincrement").value(), table.autoincrement);
  }
}

TEST_F(SchemaTest, IndexesUniqueConstraintsAndForeignKeys) {
  // SQLite stores no SQL text for the indexes it creates itself for UNIQUE and PRIMARY KEY, so
  // this condition leaves the ones written as CREATE INDEX.
  constexpr std::string_view kNamedIndexesSql =
      "SELECT name, tbl_name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL ORDER BY name";
  auto named = c().query(kNamedIndexesSql);
  ASSERT_TRUE(named);
  std::map<std::string, std::string> actual_names;
  for (const auto& row : *named) actual_names[row.text("name").value()] = row.text("tbl_name").value();
  std::map<std::string, std::string> expected_names;
  for (const auto& index : expected_indexes()) expected_names[index.name] = index.table;
  EXPECT_EQ(actual_names, expected_names);

  constexpr std::string_view kIndexColumnsSql =
      "SELECT name, \"desc\" AS descending FROM pragma_index_xinfo(?) WHERE key = 1 ORDER BY seqno";
  constexpr std::string_view kIndexListSql =
      "SELECT name, \"unique\" AS is_unique, origin, partial FROM pragma_index_list(?)";
  // Serves both the named indexes and the automatic ones behind UNIQUE constraints. An expression
  // has no column name, so it is replaced by the placeholder; idx_traces_started is thus compared
  // as one ascending expression, without the expression's text.
  auto index_columns = [&](const std::string& index) {
    std::vector<IndexColumn> out;
    for (const auto& row : rows(kIndexColumnsSql, index)) {
      out.push_back({row.optional_text("name").value().value_or(kExpression), row.boolean("descending").value()});
    }
    return out;
  };
  for (const auto& index : expected_indexes()) {
    SCOPED_TRACE(index.name);
    EXPECT_EQ(index_columns(index.name), index.columns);
    bool seen = false;
    for (const auto& row : rows(kIndexListSql, index.table)) {
      if (row.text("name").value() != index.name) continue;
      seen = true;
      EXPECT_EQ(row.boolean("partial").value(), index.partial);
      EXPECT_EQ(row.boolean("is_unique").value(), false);
    }
    EXPECT_TRUE(seen);
  }

  // The UNIQUE constraints of each table, and no others.
  std::set<std::string> tables;
  for (const auto& t : expected_tables()) tables.insert(t.name);
  std::vector<std::pair<std::string, std::vector<std::string>>> actual_uniques;
  for (const auto& table : tables) {
    for (const auto& row : rows(kIndexListSql, table)) {
      // The origin is "u" for a UNIQUE constraint, "pk" for a primary key and "c" for CREATE
      // INDEX. The automatic index has a generated name, so the constraint is identified by its
      // table and columns.
      if (row.text("origin").value() != "u") continue;
      std::vector<std::string> cols;
      for (const auto& ic : index_columns(row.text("name").value())) cols.push_back(ic.name);
      actual_uniques.emplace_back(table, cols);
    }
  }
  // A copy, because the shared list is const and sorting works in place.
  auto expected_u = expected_uniques();
  std::sort(expected_u.begin(), expected_u.end());
  std::sort(actual_uniques.begin(), actual_uniques.end());
  EXPECT_EQ(actual_uniques, expected_u);

  // The column names are SQL keywords and need quotes. A REFERENCES clause that names no parent
  // column reports NULL for "to", which text() turns into an empty string, so it would differ from
  // the expected "id".
  constexpr std::string_view kForeignKeysSql =
      "SELECT \"table\" AS parent, \"from\" AS from_column, \"to\" AS to_column, on_delete "
      "FROM pragma_foreign_key_list(?)";
  std::vector<ForeignKey> actual_keys;
  for (const auto& table : tables) {
    for (const auto& row : rows(kForeignKeysSql, table)) {
      actual_keys.push_back({table, row.text("from_column").value(), row.text("parent").value(),
                             row.text("to_column").value(), row.text("on_delete").value()});
    }
  }
  // Compares the table name alone, which is enough while no table has more than one foreign key.
  // With two on one table their relative order would be unspecified, and the comparison would need
  // further fields.
  auto by_table = [](const ForeignKey& a, const ForeignKey& b) { return a.table < b.table; };
  auto expected_k = expected_foreign_keys();
  std::sort(expected_k.begin(), expected_k.end(), by_table);
  std::sort(actual_keys.begin(), actual_keys.end(), by_table);
  EXPECT_EQ(actual_keys, expected_k);
}

TEST_F(SchemaTest, FullTextIndexAndItsTriggers) {
  constexpr std::string_view kTriggersSql =
      "SELECT name, tbl_name FROM sqlite_master WHERE type = 'trigger' ORDER BY name";
  auto triggers = c().query(kTriggersSql);
  ASSERT_TRUE(triggers);
  std::vector<std::pair<std::string, std::string>> actual;
  for (const auto& row : *triggers) actual.emplace_back(row.text("name").value(), row.text("tbl_name").value());
  // Both sides are ordered lists, so a new trigger goes in at its place by name. Names and tables
  // are compared, not trigger bodies. The parentheses around the vector keep the macro from
  // splitting it at the commas.
  EXPECT_EQ(actual,
            (std::vector<std::pair<std::string, std::string>>{{"chunk_vectors_chunk_deleted", "document_chunks"},
                                                              {"fts_chunks_ad", "document_chunks"},
                                                              {"fts_chunks_ai", "document_chunks"},
                                                              {"fts_chunks_au", "document_chunks"},
                                                              {"fulltext_removals_chunk_changed", "document_chunks"},
                                                              {"fulltext_removals_chunk_deleted", "document_chunks"},
                                                              {"index_settings_deleted_version", "config"},
                                                              {"index_settings_inserted_version", "config"},
                                                              {"index_settings_updated_version", "config"},
                                                              {"pq_codes_deleted_version", "pq_codes"},
                                                              {"pq_codes_inserted_version", "pq_codes"},
                                                              {"pq_codes_updated_version", "pq_codes"}}));
  // An external-content index: no content table of its own.
  for (const char* shadow : {"fts_chunks_data", "fts_chunks_idx", "fts_chunks_docsize", "fts_chunks_config"}) {
    // The table-list test filters these names out, so their presence is checked here.
    EXPECT_EQ(rows("SELECT name FROM sqlite_master WHERE name = ?", shadow).size(), 1u) << shadow;
  }
  // FTS5 creates this helper table when it keeps its own copy of the indexed text, so its absence
  // shows that the text is not stored twice.
  EXPECT_TRUE(rows("SELECT name FROM sqlite_master WHERE name = ?", "fts_chunks_content").empty());
  constexpr std::string_view kColumnsSql = "SELECT name FROM pragma_table_info(?)";
  const auto columns = rows(kColumnsSql, "fts_chunks");
  ASSERT_EQ(columns.size(), 1u);
  EXPECT_EQ(columns[0].text("name").value(), "content");
}

// Constraints that only show in behaviour: CHECK lists, UNIQUE, cascades,
// defaults filled in, and the predicates of the partial indexes.
TEST_F(SchemaTest, ConstraintsHoldOnWrites) {
  // The database is shared with the other tests, so the writes below happen inside a savepoint
  // that the last statement undoes.
  ASSERT_TRUE(c().execute_batch("SAVEPOINT constraints"));
  struct Write {
    const char* what;
    const char* sql;
    bool accepted;
  };
  // Order matters, because a refused row often conflicts with one accepted earlier: hash 'abc' is
  // stored for /a and then refused for /b. A refused statement undoes only itself, so earlier rows
  // stay. The connector of a wrong type has the new id 'c2', so the primary key cannot be what
  // refuses it. Two documents without a hash both pass, since UNIQUE treats NULLs as distinct. The
  // chunk of a missing document is refused only while foreign keys are enforced, which SQLite sets
  // per connection.
  const Write writes[] = {
      {"connector",
       "INSERT INTO connectors (id, connector_type, display_name, root_path) VALUES ('c1', 'gdrive', 'D', 'root')",
       true},
      {"connector type outside list",
       "INSERT INTO connectors (id, connector_type, display_name, root_path) VALUES ('c2', 'dropbox', 'D', 'root')",
       false},
      {"sync status outside list",
       "INSERT INTO connectors (id, connector_type, display_name, root_path, sync_status) VALUES ('c3', 'nas_smb', "
       "'D', 'r', 'DONE')",
       false},
      {"offline op", "INSERT INTO offline_queue (operation, op_type) VALUES ('{}', 'chat_write')", true},
      {"offline op outside list", "INSERT INTO offline_queue (operation, op_type) VALUES ('{}', 'delete_all')", false},
      {"vault document", "INSERT INTO vault_documents (source, external_id, title) VALUES ('connector:c1', 'f1', 'T')",
       true},
      {"same source and external id",
       "INSERT INTO vault_documents (source, external_id, title) VALUES ('connector:c1', 'f1', 'T2')", false},
      {"fact", "INSERT INTO agent_facts (category, key, value) VALUES ('preference', 'tone', 'brief')", true},
      {"same category and key", "INSERT INTO agent_facts (category, key, value) VALUES ('preference', 'tone', 'long')",
       false},
      {"cache entry",
       "INSERT INTO semantic_cache (query_hash, query_embedding, query_text, response) VALUES ('h', '[]', 'q', 'r')",
       true},
      {"same query hash",
       "INSERT INTO semantic_cache (query_hash, query_embedding, query_text, response) VALUES ('h', '[]', 'q2', 'r2')",
       false},
      {"document", "INSERT INTO documents (source_path, filename, hash_blake3) VALUES ('/a', 'a', 'abc')", true},
      {"same hash", "INSERT INTO documents (source_path, filename, hash_blake3) VALUES ('/b', 'b', 'abc')", false},
      {"two documents without hash", "INSERT INTO documents (source_path, filename) VALUES ('/c', 'c'), ('/d', 'd')",
       true},
      {"chunk of a missing document", "INSERT INTO document_chunks (doc_id, content) VALUES (9999, 'x')", false},
  };
  for (const auto& w : writes) {
    auto result = c().execute(w.sql);
    EXPECT_EQ(result.has_value(), w.accepted) << w.what << (result ? "" : ": " + result.error().message);
  }

  ASSERT_TRUE(c().execute("INSERT INTO user_dictionary (word) VALUES ('kestro')"));
  // The clock may tick between the insert and this query, so a few seconds are allowed. With an
  // insert at 12:00:00 and a query at 12:00:01 the equality fails, but 12:00:00 is not before
  // 11:59:56, so the row is fresh. Comparing the texts works because the format sorts by time.
  auto word = c().query_one(
      "SELECT session_count, whitelisted, last_session_id, first_seen, last_seen, "
      "first_seen = datetime('now') OR first_seen >= datetime('now', '-5 seconds') AS fresh "
      "FROM user_dictionary WHERE word = 'kestro'");
  ASSERT_TRUE(word && *word);
  EXPECT_EQ((*word)->integer("session_count").value(), 1);
  EXPECT_EQ((*word)->integer("whitelisted").value(), 0);
  // text() gives an empty string for NULL too; that the column cannot be NULL is checked by the
  // column test.
  EXPECT_EQ((*word)->text("last_session_id").value(), "");
  EXPECT_EQ((*word)->boolean("fresh").value(), true);
  // SQLite keeps 'now' fixed while one statement step runs, so the two defaults agree even if the
  // second changes during the insert.
  EXPECT_EQ((*word)->text("first_seen").value(), (*word)->text("last_seen").value());

  ASSERT_TRUE(c().execute("INSERT INTO sync_peers (node_id, org_id) VALUES ('n', 'o')"));
  auto peer = c().query_one("SELECT typeof(last_seen_at) AS kind, is_self FROM sync_peers WHERE node_id = 'n'");
  ASSERT_TRUE(peer && *peer);
  EXPECT_EQ((*peer)->text("kind").value(), "integer");  // Unix seconds, not text
  EXPECT_EQ((*peer)->boolean("is_self").value(), false);

  // Deleting a trace deletes its hops and audit rows.
  ASSERT_TRUE(
      c().execute_batch("INSERT INTO traces (trace_id, session_id, intent, model_id) VALUES ('t1', 's', 'Chat', 'm');"
                        "INSERT INTO trace_hops (trace_id, hop_seq, hop_type, payload) VALUES ('t1', 0, 'X', '{}');"
                        "INSERT INTO prompt_audit (trace_id, role, content_hash) VALUES ('t1', 'user', 'h');"
                        "DELETE FROM traces WHERE trace_id = 't1'"));
  // Neither count can be negative, so a sum of 0 means both tables are empty. It counts whole
  // tables, which works because no other write in these tests leaves rows in them.
  auto left = c().query_one("SELECT (SELECT count(*) FROM trace_hops) + (SELECT count(*) FROM prompt_audit) AS n");
  EXPECT_EQ((*left)->integer("n").value(), 0);

  // A partial index serves only queries whose condition implies its own.
  EXPECT_TRUE(c().query("SELECT id FROM connectors INDEXED BY idx_connectors_syncing WHERE sync_status = 'SYNCING'"));
  // INDEXED BY turns an index that cannot serve the query into an error instead of a table scan,
  // so success or failure reveals the index's condition. Rows with status FAILED are not covered
  // by this index, so the query must fail.
  EXPECT_FALSE(c().query("SELECT id FROM connectors INDEXED BY idx_connectors_syncing WHERE sync_status = 'FAILED'"));
  EXPECT_TRUE(
      c().query("SELECT id FROM connectors INDEXED BY idx_connectors_retry "
                "WHERE sync_status IN ('INCOMPLETE', 'FAILED') AND next_retry_at < 'z'"));
  // One status more than the query before: rows in SYNCING are not in the retry index, so using it
  // would lose results and SQLite refuses.
  EXPECT_FALSE(
      c().query("SELECT id FROM connectors INDEXED BY idx_connectors_retry "
                "WHERE sync_status IN ('INCOMPLETE', 'FAILED', 'SYNCING') AND next_retry_at < 'z'"));
  EXPECT_FALSE(c().query("SELECT id FROM connectors INDEXED BY idx_connectors_retry WHERE next_retry_at < 'z'"));

  // AUTOINCREMENT never hands a number out twice.
  ASSERT_TRUE(c().execute("INSERT INTO learning_events (kind) VALUES ('cache_hit')"));
  const std::int64_t first = c().last_insert_rowid();
  // Emptying the table is what makes the difference visible. Without AUTOINCREMENT SQLite takes
  // the largest existing rowid plus one, so an empty table starts again at 1; with it the highest
  // number used is remembered, and a first id of 1 is followed by 2.
  ASSERT_TRUE(c().execute("DELETE FROM learning_events"));
  ASSERT_TRUE(c().execute("INSERT INTO learning_events (kind) VALUES ('cache_miss')"));
  EXPECT_GT(c().last_insert_rowid(), first);

  // ROLLBACK TO undoes the writes but leaves the savepoint open, so RELEASE has to follow to end
  // it. RELEASE alone would keep the rows.
  ASSERT_TRUE(c().execute_batch("ROLLBACK TO constraints; RELEASE constraints"));
}

}  // namespace
}  // namespace kestro::db
