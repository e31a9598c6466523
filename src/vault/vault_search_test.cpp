// vault_search through the real dispatcher on a test vault (sqlite-vec, the
// vector table), with the fixture sentence model on a manual clock: chunk
// vectors are the model's own embeddings of their texts, so a sentence of a
// chunk finds it in both halves.
#include "vault/vault_search.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/runtime.h"
#include "core/vault-engine/index/hybrid_search.h"
#include "core/vault-engine/onnx_embed.h"
#include "shell/app_handle.h"
#include "tests/support/index_test_db.h"
#include "tests/support/temp_dir.h"
#include "vault/vault_views.h"

namespace kestro::vault {
namespace {

namespace fs = std::filesystem;

// Both embed() and, through KESTRO_MODEL_DIR, the command under test read this directory, so
// stored vectors and query vectors come from the same model and can be compared.
const fs::path kFixtureModelDir = fs::path(KESTRO_VAULT_ENGINE_FIXTURES) / "model";

// Filled by position in the tests: path, node, status, language, deleted. Two fields of the same
// optional string type stand side by side, so swapping or inserting members would still compile
// and quietly change what each test seeds.
struct Doc {
  std::string path;
  std::optional<std::string> node;
  std::optional<std::string> ocr_status;
  std::optional<std::string> ocr_language;
  bool deleted = false;
};

class VaultSearchTest : public ::testing::Test {
 protected:
  // The AVX2 probe is replaced by a fixed answer, so the tests do not depend on the CPU they run
  // on. The model and the pool must be in the app's state before a command is delivered, because
  // the handlers take them from there and not from this fixture.
  explicit VaultSearchTest(bool avx2 = true) {
    onnx_embed::EmbeddingModelOptions options;
    options.has_avx2 = [avx2] { return avx2; };
    model_ = std::make_shared<onnx_embed::EmbeddingModel>(runtime_, std::move(options));
    app_.state().manage(model_);
    app_.state().manage(std::make_shared<db::DbPool>(db_.pool()));
    EXPECT_TRUE(register_vault_view_commands(app_.commands()));
  }

  // A failed embedding is recorded as a test failure and yields an empty vector, so the helper can
  // return a value and the test runs on to its own checks.
  std::vector<float> embed(const std::string& text) {
    auto e = model_->run_onnx_embedding(kFixtureModelDir, text);
    EXPECT_TRUE(e) << e.error().message;
    return e.value_or(std::vector<float>{});
  }
  // The file name is cut from the path, so "/home/u/Docs/manual.pdf" is stored with the filename
  // "manual.pdf" and the two cannot disagree.
  std::int64_t add_document(const Doc& d) {
    auto c = db_.connection();
    const std::string name = fs::path(d.path).filename().string();
    EXPECT_TRUE(c->execute(
        "INSERT INTO documents (source_path, filename, indexed_by_node_id, ocr_status, ocr_language, is_deleted) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
        d.path, name, d.node, d.ocr_status, d.ocr_language, d.deleted));
    // SQLite keeps the last row id per connection, so it has to be read on the connection that did
    // the insert.
    return c->last_insert_rowid();
  }
  // A chunk with its vector (the model's embedding of its text) unless told.
  std::int64_t add_chunk(std::int64_t doc, int index, const std::string& text, std::optional<std::int64_t> page,
                         bool with_vector = true) {
    auto c = db_.connection();
    EXPECT_TRUE(c->execute("INSERT INTO document_chunks (doc_id, chunk_index, content, page) VALUES (?1, ?2, ?3, ?4)",
                           doc, index, text, page));
    // The vector is stored under the chunk's row id, so the id must be known before the embedding
    // is written.
    const std::int64_t id = c->last_insert_rowid();
    if (with_vector) db_.put_vector_bytes(id, vector::encode_embedding_blob(embed(text)));
    return id;
  }

  // Turns the asynchronous command into a blocking one. The promise is shared because the callback
  // may be copied and may run on another thread; a second answer would throw from set_value, so
  // this also holds the command to answering once.
  shell::Reply call(const std::string& query) {
    auto promise = std::make_shared<std::promise<shell::Reply>>();
    auto future = promise->get_future();
    json::Object args{{"query", json::Value(query)}};
    shell::deliver_command(app_, shell::Invocation{"vault_search", json::Value(std::move(args)),
                                                   [promise](shell::Reply r) { promise->set_value(std::move(r)); }});
    return future.get();
  }
  // Success and failure both become one string, the failure marked with "ERR: ", so a test can
  // compare either outcome with a plain literal.
  std::string answer(const std::string& query) {
    auto reply = call(query);
    return reply ? reply->dump() : "ERR: " + reply.error().message;
  }
  // Decodes the JSON reply back into hits, which makes every caller test the field names and the
  // null handling as well as the search. A failed call or decode is recorded and gives an empty
  // list.
  std::vector<VaultChunkHit> hits(const std::string& query) {
    auto reply = call(query);
    EXPECT_TRUE(reply) << reply.error().message;
    if (!reply) return {};
    auto out = json::from_value<std::vector<VaultChunkHit>>(*reply);
    EXPECT_TRUE(out) << out.error().message;
    return out.value_or(std::vector<VaultChunkHit>{});
  }
  // The pointer refers into the caller's vector, so that vector has to be a named variable that
  // outlives the use of the result; null means the chunk is not among the hits.
  static const VaultChunkHit* find(const std::vector<VaultChunkHit>& hits, std::int64_t id) {
    for (const auto& h : hits)
      if (h.chunk_id == id) return &h;
    return nullptr;
  }

  // Members are built from the top down and destroyed in reverse, and this order matters: the
  // model directory is set before anything could read it, the clock exists before the runtime that
  // keeps its address, and the runtime outlives the app handle built on it.
  testing::ScopedEnv model_dir_{"KESTRO_MODEL_DIR", kFixtureModelDir.string()};
  ManualClock clock_;
  testing::IndexDb db_;
  Runtime runtime_{RuntimeOptions{0, 16, &clock_}};
  shell::AppHandle app_{runtime_};
  std::shared_ptr<onnx_embed::EmbeddingModel> model_;
};

// Only the second page mentions the thermostat, so a search for that page's sentence has one exact
// match among the PDF's chunks.
const std::string kPage1 = "Installation requires a ladder and two brackets mounted on the wall.";
const std::string kPage2 = "Calibrate the thermostat by holding the dial for seven seconds until it blinks.";

TEST_F(VaultSearchTest, FindsThePdfChunkOnceWithItsDocument) {
  EXPECT_EQ(answer("thermostat"), "[]");  // an empty vault

  const std::int64_t pdf = add_document({"/home/u/Docs/manual.pdf", "node-7", std::nullopt, std::nullopt});
  add_chunk(pdf, 0, kPage1, 1);
  const std::int64_t target = add_chunk(pdf, 1, kPage2, 2);
  const std::int64_t text = add_document({"/home/u/Docs/notes.txt", std::nullopt, std::nullopt, std::nullopt});
  const std::int64_t note = add_chunk(text, 0, "Groceries: apples, bread and the thermostat batteries.", std::nullopt);
  // Fourteen fillers and the three chunks above make 17, more than the limit of ten, so the size
  // check below really tests the cut. The index starts at i + 1 because the note already has index
  // 0.
  for (int i = 0; i < 14; ++i)
    add_chunk(text, i + 1, "Filler paragraph number " + std::to_string(i) + " about gardens.", std::nullopt);

  const auto found = hits(kPage2);
  ASSERT_LE(found.size(), 10u);
  const VaultChunkHit* hit = find(found, target);
  ASSERT_NE(hit, nullptr);
  // Comparing the whole hit also pins the text, the path, the node and the page, which come from
  // different tables.
  EXPECT_EQ(*hit, (VaultChunkHit{target, kPage2, "manual.pdf", "/home/u/Docs/manual.pdf", "node-7", 2, std::nullopt}));
  // Found by both halves, listed once, and first (it has both shares).
  EXPECT_EQ(found.front().chunk_id, target);
  std::set<std::int64_t> ids;
  // insert() reports false for an id already in the set, so a chunk that came from both halves and
  // was not merged would fail here.
  for (const auto& h : found) EXPECT_TRUE(ids.insert(h.chunk_id).second) << h.chunk_id;

  // A text file's chunk carries no page.
  const auto by_word = hits("groceries apples");
  const VaultChunkHit* note_hit = find(by_word, note);
  ASSERT_NE(note_hit, nullptr);
  EXPECT_EQ(note_hit->page, std::nullopt);
  EXPECT_EQ(note_hit->indexed_by_node_id, std::nullopt);
  EXPECT_EQ(note_hit->filename, "notes.txt");
}

TEST_F(VaultSearchTest, PunctuationOnlyAnswersFromTheVectorHalf) {
  const std::int64_t doc = add_document({"/d/a.txt", std::nullopt, std::nullopt, std::nullopt});
  for (int i = 0; i < 12; ++i)
    add_chunk(doc, i, "Sentence " + std::to_string(i) + " on punctuation marks?!", std::nullopt);
  // The query holds no word for the full-text half to match, so the fused order must be the vector
  // half's own order.
  const std::string query = "?!... ,;";
  // Asks for the same 20 candidates as the search. Only 12 chunks exist, so at most 12 come back,
  // and the loop below keeps the first ten as the expected answer.
  const auto vector_only = search::vector_chunk_search_blocking(db_.pool(), embed(query), kVaultSearchCandidates);
  std::vector<std::int64_t> expected;
  for (std::size_t i = 0; i < vector_only.size() && i < 10; ++i) expected.push_back(vector_only[i].id);
  std::vector<std::int64_t> got;
  for (const auto& h : hits(query)) got.push_back(h.chunk_id);
  EXPECT_EQ(got, expected);
  // The full-text syntax refusing the words counts as no full-text hits.
  EXPECT_NE(answer("thermostat OR").rfind("ERR", 0), 0u);
}

TEST_F(VaultSearchTest, OcrLanguageOnlyForFinishedRecognitionAndDeletedDocumentsNeverAppear) {
  // Every chunk in this test has the same text, so the query matches them equally and only the
  // document's state can decide what is shown.
  const std::string text = "Scanned invoice from the harbour office, total due in March.";
  struct Case {
    std::optional<std::string> status;
    std::optional<std::string> expected;
  };
  // The language "en-US" is stored for all three documents, so a missing language in a hit is the
  // effect of the status and not of absent data.
  const std::vector<Case> cases = {{"done", "en-US"}, {"pending", std::nullopt}, {"failed", std::nullopt}};
  std::vector<std::int64_t> chunks;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::int64_t doc =
        add_document({"/scan" + std::to_string(i) + ".pdf", std::nullopt, cases[i].status, "en-US"});
    chunks.push_back(add_chunk(doc, 0, text, 1));
  }
  // Its text and vector match as well as the live ones, and four chunks fit within ten hits, so
  // its absence cannot be due to rank.
  const std::int64_t gone = add_document({"/gone.pdf", std::nullopt, "done", "en-US", /*deleted=*/true});
  const std::int64_t gone_chunk = add_chunk(gone, 0, text, 1);

  const auto found = hits(text);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const VaultChunkHit* hit = find(found, chunks[i]);
    ASSERT_NE(hit, nullptr) << i;
    EXPECT_EQ(hit->ocr_language, cases[i].expected) << *cases[i].status;
  }
  EXPECT_EQ(find(found, gone_chunk), nullptr);
}

TEST_F(VaultSearchTest, SourceLookupLeavesOutChunksThatHaveGone) {
  const std::int64_t doc = add_document({"/d/a.pdf", "n1", "done", "de-DE"});
  // The lookup and the assembly never compare vectors, so these chunks are stored without any.
  const std::int64_t a = add_chunk(doc, 0, "alpha text", 3, false);
  const std::int64_t b = add_chunk(doc, 1, "beta text", std::nullopt, false);
  db_.delete_chunk(a);
  // One id is asked for twice and one has been deleted: {b, a, b} must give a single row for b and
  // nothing for a.
  const std::vector<std::int64_t> ids = {b, a, b};
  auto rows = lookup_chunk_sources(db_.pool(), ids);
  ASSERT_TRUE(rows) << rows.error().message;
  EXPECT_EQ(*rows, (std::vector<ChunkSourceRow>{{b, "a.pdf", "/d/a.pdf", "n1", std::nullopt, "de-DE"}}));
  // The hit for a has no row and is dropped. The text comes from the fused hit, which is why
  // "beta" is expected although the stored content is "beta text"; the row supplies the rest.
  EXPECT_EQ(assemble_vault_hits({{a, "alpha"}, {b, "beta"}}, *rows),
            (std::vector<VaultChunkHit>{{b, "beta", "a.pdf", "/d/a.pdf", "n1", std::nullopt, "de-DE"}}));
  // No ids is a success with no rows, not a database error.
  auto none = lookup_chunk_sources(db_.pool(), std::vector<std::int64_t>{});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// Runs the same fixture with the probe answering false, whatever the real CPU supports.
class VaultSearchNoAvx2Test : public VaultSearchTest {
 protected:
  VaultSearchNoAvx2Test() : VaultSearchTest(false) {}
};

// The vault is empty here, where a working model would give "[]". The error shows that a failed
// embedding is reported and not taken for a search without hits.
TEST_F(VaultSearchNoAvx2Test, EmbeddingRefusalIsTheAnswer) {
  EXPECT_EQ(answer("anything"), "ERR: Embedding failed: ONNX unavailable: CPU lacks AVX2");
}

}  // namespace
}  // namespace kestro::vault
