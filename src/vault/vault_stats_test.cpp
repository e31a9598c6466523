// vault_get_stats through the real dispatcher on a test vault with the
// vector table, and on one without it.
#include "vault/vault_stats.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>

#include "base/runtime.h"
#include "shell/app_handle.h"
#include "tests/support/command_harness.h"
#include "tests/support/index_test_db.h"
#include "vault/vault_views.h"

namespace kestro::vault {
namespace {

// Commands on an IndexDb (sqlite-vec loaded, the vector table made).
class VaultViewsOnIndex {
 public:
  // The commands get their own handle to the pool of db_, so rows a test adds through db() are the
  // rows the commands count.
  VaultViewsOnIndex() {
    app_.state().manage(std::make_shared<db::DbPool>(db_.pool()));
    EXPECT_TRUE(register_vault_view_commands(app_.commands()));
  }
  // The arguments must be valid JSON, since the parse result is dereferenced unchecked. The call
  // blocks until the command has answered, and the shared promise stays alive for as long as the
  // callback does.
  std::string answer(const std::string& name, const std::string& args = "{}") {
    auto promise = std::make_shared<std::promise<shell::Reply>>();
    auto future = promise->get_future();
    shell::deliver_command(app_, shell::Invocation{name, *json::parse(args),
                                                   [promise](shell::Reply r) { promise->set_value(std::move(r)); }});
    auto reply = future.get();
    return reply ? reply->dump() : "ERR: " + reply.error().message;
  }
  testing::IndexDb& db() { return db_; }

 private:
  // Declared before the runtime and the app so that the database is destroyed after them.
  testing::IndexDb db_;
  Runtime runtime_;
  shell::AppHandle app_{runtime_};
};

// ASSERT_TRUE returns from this helper only; the calling test records the failure and carries on.
void set_size(testing::IndexDb& db, std::int64_t doc, std::int64_t size) {
  ASSERT_TRUE(db.connection()->execute("UPDATE documents SET size_bytes = ?1 WHERE id = ?2", size, doc));
}

TEST(VaultStats, CountsOnlyLiveDocumentsAndTheirVectors) {
  VaultViewsOnIndex views;
  EXPECT_EQ(views.answer("vault_get_stats"),
            R"({"total_documents":0,"total_chunks":0,"total_size_bytes":0,"indexed_count":0,"vec_available":true})");

  auto& db = views.db();
  // One vector for each of the three embedded chunks: two in a live document, one in a deleted
  // one.
  const auto vectors = testing::clustered_vectors(3, 1, 7);
  const std::int64_t live = db.add_document();
  set_size(db, live, 1000);
  db.add_chunk(live, "embedded one", vectors[0]);
  db.add_chunk(live, "embedded two", vectors[1]);
  db.add_chunk(live, "waiting for its vector", std::nullopt);
  // A live document without chunks still counts as a document and adds its size.
  const std::int64_t other = db.add_document();
  set_size(db, other, 24);
  // Anything counted from this document would show: the size would be 6024, the chunks five and
  // the vectors three.
  const std::int64_t deleted = db.add_document(/*deleted=*/true);
  set_size(db, deleted, 5000);
  db.add_chunk(deleted, "deleted and embedded", vectors[2]);
  db.add_chunk(deleted, "deleted", std::nullopt);

  // Two live documents of 1000 and 24 bytes give 1024; of their three chunks, two have a vector.
  EXPECT_EQ(views.answer("vault_get_stats"),
            R"({"total_documents":2,"total_chunks":3,"total_size_bytes":1024,"indexed_count":2,"vec_available":true})");
}

TEST(VaultStats, WithoutTheVectorTableCountsNoVectorsAndStillSucceeds) {
  testing::CommandHarness harness;  // migrated, no vector table
  ASSERT_TRUE(register_vault_view_commands(harness.commands()));
  // This connection stays checked out while the commands run, so they work on another one from the
  // pool.
  auto c = harness.pool().acquire();
  ASSERT_TRUE(c);
  ASSERT_TRUE((*c)->execute("INSERT INTO documents (source_path, filename, size_bytes) VALUES ('/a', 'a', 7)"));
  // The row id is read before this insert runs, so it is still the id of the document added just
  // above.
  ASSERT_TRUE((*c)->execute("INSERT INTO document_chunks (doc_id, chunk_index, content) VALUES (?1, 0, 'x')",
                            (*c)->last_insert_rowid()));
  EXPECT_EQ(harness.answer("vault_get_stats", "{}"),
            R"({"total_documents":1,"total_chunks":1,"total_size_bytes":7,"indexed_count":0,"vec_available":false})");

  // A failure of the live counts is the database error's own text.
  ASSERT_TRUE((*c)->execute_batch("DROP TABLE document_chunks"));
  // The documents are counted first and still succeed; the chunk count then fails and ends the
  // command, so no partial counts are returned.
  EXPECT_EQ(harness.answer("vault_get_stats", "{}"), "ERR: no such table: document_chunks");
}

// The three sources have 3, 2 and 1 documents, with no ties, so the expected order is fully
// determined. They are inserted in a different order to show that the sorting is done by the
// query.
TEST(VaultStats, ConnectorSourcesAreCountedMostDocumentsFirst) {
  testing::CommandHarness harness;
  auto c = harness.pool().acquire();
  ASSERT_TRUE(c);
  EXPECT_TRUE(vault_source_counts(harness.pool()).empty());
  ASSERT_TRUE((*c)->execute_batch(
      "INSERT INTO vault_documents (source, external_id, title) VALUES ('mail', '1', 't'), "
      "('connector:drive', '1', 't'), ('connector:drive', '2', 't'), ('connector:drive', '3', 't'), "
      "('notes', '1', 't'), ('notes', '2', 't')"));
  EXPECT_EQ(vault_source_counts(harness.pool()),
            (std::vector<SourceCount>{{"connector:drive", 3}, {"notes", 2}, {"mail", 1}}));

  ASSERT_TRUE((*c)->execute_batch("DROP TABLE vault_documents"));
  // A missing table gives the same empty list as the empty table at the start, so callers cannot
  // tell the two apart.
  EXPECT_TRUE(vault_source_counts(harness.pool()).empty());
}

}  // namespace
}  // namespace kestro::vault
