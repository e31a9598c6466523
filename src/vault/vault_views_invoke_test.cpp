// The vault view's commands through the built program (`serve` from a
// private home, each call a `kestro_desktop invoke`), rows seeded through a
// pool of the test's own.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "base/runtime.h"
#include "core/vault-engine/index/vectors.h"
#include "core/vault-engine/onnx_embed.h"
#include "db/open_db.h"
#include "db/sqlite.h"
#include "governor/governor.h"
#include "shell/app_handle.h"
#include "tests/support/served_program.h"
#include "tests/support/temp_dir.h"
#include "vault/vault_search.h"

namespace kestro::vault {
namespace {

namespace fs = std::filesystem;

// Handed to the served program through its environment and used directly by the test, so both
// sides embed with the same model.
const fs::path kFixtureModelDir = fs::path(KESTRO_VAULT_ENGINE_FIXTURES) / "model";

TEST(VaultViewsInvoke, StatsOfANewVaultAndSearchAnswersAsInProcess) {
  // This process writes to vec_embeddings itself, so the extension has to be registered before it
  // opens its own connections.
  ASSERT_TRUE(db::register_sqlite_vec(testing::build_bin_dir()));
  // No home is given, yet the program has one, reached through home(); that is where the test puts
  // its document.
  testing::ServedProgram program({.env = {{"KESTRO_MODEL_DIR", kFixtureModelDir.string()}}, .home = nullptr});
  ASSERT_TRUE(program.serving());
  const auto stats = program.invoke("vault_get_stats", "{}");
  EXPECT_EQ(stats.exit_code, 0);
  EXPECT_EQ(stats.out,
            R"({"total_documents":0,"total_chunks":0,"total_size_bytes":0,"indexed_count":0,"vec_available":true})");
  EXPECT_EQ(program.invoke("vault_search", R"({"query":"anything"})").out, "[]");

  // Seeded chunks with the fixture model's vectors; the document is a real
  // file so that the program's pulse keeps it.
  testing::ScopedEnv model_dir{"KESTRO_MODEL_DIR", kFixtureModelDir.string()};
  // A second runtime and app inside the test process let vault_search be called directly on the
  // same database, which gives the answer the program's output is compared with.
  Runtime runtime;
  shell::AppHandle app(runtime);
  auto model = onnx_embed::model_of(app);
  auto pool = program.pool();
  ASSERT_TRUE(pool) << pool.error().message;
  const fs::path file = program.home()->path() / "manual.pdf";
  // The stream is a temporary and closes at the end of the statement, so the file is complete on
  // disk before a row names it.
  std::ofstream(file) << "%PDF";
  {
    // Held only within this block, so the connection is back in the pool before the searches
    // start.
    auto c = pool->acquire();
    ASSERT_TRUE(c);
    ASSERT_TRUE(
        (*c)->execute("INSERT INTO documents (source_path, filename) VALUES (?1, 'manual.pdf')", file.string()));
    const std::int64_t doc = (*c)->last_insert_rowid();
    // Six sentences that differ only in their number make ranking matter. Pages count from 1 and
    // chunk indexes from 0, so i = 1 gives "Page 2" with page 2.
    for (int i = 0; i < 6; ++i) {
      const std::string text = "Page " + std::to_string(i + 1) + " explains how the boiler pressure valve works.";
      ASSERT_TRUE(
          (*c)->execute("INSERT INTO document_chunks (doc_id, chunk_index, content, page) VALUES (?1, ?2, ?3, ?4)", doc,
                        i, text, i + 1));
      const std::int64_t chunk = (*c)->last_insert_rowid();
      auto e = model->run_onnx_embedding(kFixtureModelDir, text);
      ASSERT_TRUE(e) << e.error().message;
      // The encoded bytes arrive in a string and are copied into a byte vector so that they are
      // bound as a blob and not as text.
      const std::string bytes = vector::encode_embedding_blob(*e);
      auto stored = (*c)->execute("INSERT INTO vec_embeddings (document_chunk_id, embedding) VALUES (?1, ?2)", chunk,
                                  std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
      ASSERT_TRUE(stored) << stored.error().message;
    }
  }

  // Word for word the chunk stored for i = 1, so page 2 has to rank first among its near twins.
  const std::string query = "Page 2 explains how the boiler pressure valve works.";
  std::promise<Result<std::vector<VaultChunkHit>>> in_process;
  // The callback refers to a local promise; waiting for the future in the same scope keeps that
  // reference valid until the answer is in.
  vault_search(app, *pool, query, [&](Result<std::vector<VaultChunkHit>> r) { in_process.set_value(std::move(r)); });
  auto expected = in_process.get_future().get();
  ASSERT_TRUE(expected) << expected.error().message;
  ASSERT_FALSE(expected->empty());
  EXPECT_EQ(expected->front().page, 2);

  // Built as a JSON value and dumped, so the query is escaped correctly whatever it contains.
  const auto answer = program.invoke("vault_search", json::Value(json::Object{{"query", json::Value(query)}}).dump());
  ASSERT_EQ(answer.exit_code, 0) << answer.out;
  auto hits = json::from_value<std::vector<VaultChunkHit>>(*json::parse(answer.out));
  ASSERT_TRUE(hits);
  // Ids are compared in order, so the program must return the same ranking and not just the same
  // set.
  std::vector<std::int64_t> got, want;
  for (const auto& h : *hits) got.push_back(h.chunk_id);
  for (const auto& h : *expected) want.push_back(h.chunk_id);
  EXPECT_EQ(got, want);
}

// While a PIN is set and the vault is locked (also after every start), the
// commands that read documents out answer the lock's refusal; the counts
// still answer; unlocked, everything answers again.
TEST(VaultViewsInvoke, ALockedVaultReadsNothingOutUntilUnlocked) {
  testing::ServedProgram program({.env = {{"KESTRO_MODEL_DIR", kFixtureModelDir.string()}}, .home = nullptr});
  ASSERT_TRUE(program.serving());
  auto pool = program.pool();
  ASSERT_TRUE(pool) << pool.error().message;
  const fs::path file = program.home()->path() / "lease.txt";
  std::ofstream(file) << "The lease of the boiler room ends in May.";
  {
    auto c = pool->acquire();
    ASSERT_TRUE(c);
    ASSERT_TRUE((*c)->execute("INSERT INTO documents (source_path, filename) VALUES (?1, 'lease.txt')", file.string()));
    // The chunk is inserted without a vector, so the search below can rely on its words alone to
    // find it.
    ASSERT_TRUE((*c)->execute("INSERT INTO document_chunks (doc_id, chunk_index, content) VALUES (?1, 0, ?2)",
                              (*c)->last_insert_rowid(), std::string("The lease of the boiler room ends in May.")));
  }
  // Refusals are compared with this exact text, which tells the lock's answer from any other
  // failure.
  const std::string locked(governor::kVaultLocked);
  json::Value open_args;
  open_args.member("path") = file.string();
  // Reading commands; opening is asked of a path outside the vault once open,
  // so that nothing is launched: its own refusal shows the lock let it by.
  struct Call {
    std::string command;
    std::string args;
  };
  // The OCR status is registered by another module but sits behind the same reading check, so it
  // is tested together with the vault view's commands.
  const std::vector<Call> reads = {
      {"vault_search", R"({"query":"boiler lease"})"}, {"vault_get_topics", "{}"}, {"vault_ocr_status", "{}"}};
  // Checks only that the reads succeed; what they return is looked at separately below. The label
  // says at which stage of the test a failure happened.
  const auto answers_all = [&](const std::string& when) {
    for (const Call& call : reads) {
      const auto answer = program.invoke(call.command, call.args);
      EXPECT_EQ(answer.exit_code, 0) << when << " " << call.command << ": " << answer.out;
    }
    const auto elsewhere = program.invoke("open_vault_file", R"({"path":"/nowhere/else.txt"})");
    EXPECT_NE(elsewhere.out, locked) << when;
  };
  // Here the file to open is one the vault knows, so the refusal can only come from the lock and
  // not from an unknown path.
  const auto refuses_all = [&](const std::string& when) {
    for (const Call& call : reads) {
      const auto answer = program.invoke(call.command, call.args);
      EXPECT_EQ(answer.exit_code, 1) << when << " " << call.command;
      EXPECT_EQ(answer.out, locked) << when << " " << call.command;
    }
    const auto opened = program.invoke("open_vault_file", open_args.dump());
    EXPECT_EQ(opened.exit_code, 1) << when;
    EXPECT_EQ(opened.out, locked) << when;
    // The counts name no document.
    EXPECT_EQ(program.invoke("vault_get_stats", "{}").exit_code, 0) << when;
  };

  // No PIN: no lock.
  answers_all("without a PIN");
  // Setting a PIN does not lock the vault by itself: reading goes on until identity_lock is
  // called.
  ASSERT_EQ(program.invoke("identity_set_pin", R"({"pin":"2468"})").exit_code, 0);
  answers_all("with the PIN just set");
  const auto search = program.invoke("vault_search", R"({"query":"boiler lease"})");
  // Exit code 0 would also fit an empty list, so the file name is looked for to prove that the
  // reads had something to give out.
  EXPECT_NE(search.out.find("lease.txt"), std::string::npos) << search.out;
  ASSERT_EQ(program.invoke("identity_lock", "{}").exit_code, 0);
  refuses_all("locked");
  ASSERT_EQ(program.invoke("identity_unlock", R"({"pin":"2468"})").exit_code, 0);
  answers_all("unlocked again");

  // A new start begins locked.
  const auto home = program.home();
  // Stopped before the second start so that two programs never serve the same home. The handle
  // taken above carries that home, with its database and PIN, over to the new one.
  program.kill();
  testing::ServedProgram again({.env = {{"KESTRO_MODEL_DIR", kFixtureModelDir.string()}}, .home = home});
  ASSERT_TRUE(again.serving());
  // Nobody has called identity_lock on this program, so the refusals come from the start itself.
  for (const Call& call : reads) EXPECT_EQ(again.invoke(call.command, call.args).out, locked) << call.command;
}

}  // namespace
}  // namespace kestro::vault
