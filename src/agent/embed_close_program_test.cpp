// A long embedding through the built program, closed as a service manager
// closes it: `serve` from one private home started four times, each of the
// first three ended with SIGTERM while the document's chunks are being
// embedded (the in-process embedder on the fixture model, both model servers
// at closed ports), the rows read through a pool of the test's own.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "db/open_db.h"
#include "tests/support/eventually.h"
#include "tests/support/served_program.h"
#include "tests/support/temp_dir.h"

namespace kestro::agent {
namespace {

namespace fs = std::filesystem;

const fs::path kFixtureModelDir = fs::path(KESTRO_VAULT_ENGINE_FIXTURES) / "model";
constexpr int kChunks = 6000;

// A bounded wait of up to `minutes` minutes.
template <class Pred>
bool within_minutes(int minutes, Pred pred) {
  for (int i = 0; i < minutes; ++i) {
    if (testing::eventually(pred)) return true;
  }
  return false;
}

std::int64_t number(const db::DbPool& pool, const std::string& sql) {
  auto c = pool.acquire();
  if (!c) return -1;
  auto row = (*c)->query_one(sql);
  if (!row || !*row) return -1;
  return (*row)->integer((*row)->columns().front()).value_or(-1);
}

TEST(EmbedCloseProgram, ThreeClosesMidEmbeddingNeitherFailTheTaskNorLoseAChunk) {
  // The test's own pool reads the vector table.
  ASSERT_TRUE(db::register_sqlite_vec(testing::build_bin_dir()));
  const std::map<std::string, std::string> env = {{"KESTRO_MODEL_DIR", kFixtureModelDir.string()},
                                                  {"OLLAMA_HOST", "http://127.0.0.1:9"},
                                                  {"LLAMA_SERVER_HOST", "http://127.0.0.1:9"}};
  std::shared_ptr<testing::TempDir> home;
  std::string doc;
  auto missing = [&](const db::DbPool& pool) {
    return number(pool, "SELECT COUNT(*) FROM document_chunks c WHERE c.doc_id = " + doc +
                            " AND NOT EXISTS (SELECT 1 FROM vec_embeddings v WHERE v.document_chunk_id = c.id)");
  };
  std::int64_t left_before = kChunks;
  for (int start = 0; start < 4; ++start) {
    SCOPED_TRACE("start " + std::to_string(start + 1));
    testing::ServedProgram program({.env = env, .home = home});
    ASSERT_TRUE(program.serving());
    home = program.home();
    auto pool = program.pool();
    ASSERT_TRUE(pool) << pool.error().message;
    if (start == 0) {
      // The document is a real file, so that the program's pulse keeps it.
      const fs::path file = home->path() / "long.txt";
      std::ofstream(file) << "long";
      auto c = pool->acquire();
      ASSERT_TRUE(c);
      ASSERT_TRUE(
          (*c)->execute("INSERT INTO documents (source_path, filename) VALUES (?1, 'long.txt')", file.string()));
      doc = std::to_string((*c)->last_insert_rowid());
      ASSERT_TRUE((*c)->execute(
          "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < ?2 - 1) "
          "INSERT INTO document_chunks (doc_id, chunk_index, content) "
          "SELECT ?1, i, 'Section ' || i || ' of the long manual: how the pressure valve of boiler ' || (i % 97) || "
          "' is checked.' FROM n",
          doc, kChunks));
      c->release();
      const auto created = program.invoke("task_create", R"({"taskType":"EMBED_DOCUMENT","payload":")" + doc + R"("})");
      ASSERT_EQ(created.exit_code, 0) << created.out;
    }
    ASSERT_EQ(program.invoke("vault_embed_now", R"({"on":true})").exit_code, 0);
    if (start == 3) {
      EXPECT_TRUE(within_minutes(10, [&] { return missing(*pool) == 0; })) << missing(*pool) << " left";
      break;
    }
    // Closed while the embedding is under way: some new vectors, not all.
    ASSERT_TRUE(within_minutes(5, [&] {
      const std::int64_t left = missing(*pool);
      return left >= 0 && left < left_before;
    }));
    left_before = missing(*pool);
    ASSERT_GT(left_before, 0) << "the embedding ended before the close; the test needs more chunks";
    EXPECT_EQ(number(*pool, "SELECT COUNT(*) FROM task_queue WHERE status = 'DEAD_LETTER'"), 0);
  }  // the object's end: SIGTERM, and serve must end with code 0

  testing::ServedProgram program({.env = env, .home = home});
  auto pool = program.pool();
  ASSERT_TRUE(pool);
  EXPECT_EQ(missing(*pool), 0);
  EXPECT_EQ(number(*pool, "SELECT COUNT(*) FROM vec_embeddings"), kChunks);
  EXPECT_EQ(number(*pool, "SELECT COUNT(*) FROM task_queue WHERE status = 'DEAD_LETTER'"), 0);
  EXPECT_EQ(number(*pool, "SELECT MAX(retry_count) FROM task_queue"), 0);
  const std::string logged = program.log_text();
  EXPECT_EQ(logged.find("permanently failed"), std::string::npos);
  EXPECT_NE(logged.find("back in the queue"), std::string::npos) << "no close fell mid-attempt";
}

}  // namespace
}  // namespace kestro::agent
