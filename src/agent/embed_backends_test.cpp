/*
 * Tests the embedding fallback chain against fake Ollama and llama-server endpoints. Some tests
 * call the embedder or one request function directly; others run a whole embedding task over a
 * stored document and check its result text. The request counts matter as much as the vectors,
 * since they show which server was dropped and which was asked again. Tests that reach the
 * in-process model share a fixture that points to a small model directory and skips on processors
 * without AVX2.
 */
#include "agent/embed_backends.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/vault-engine/onnx_embed.h"
#include "platform/cpu_features.h"
#include "tests/support/embed_test_world.h"

namespace kestro::agent {
namespace {

using namespace std::chrono_literals;
using kestro::testing::Gate;
using kestro::testing::ScopedEnv;
using testing::EmbedWorld;
using testing::FakeResponse;
using testing::RecordedRequest;

const std::filesystem::path kFixtureModelDir = std::filesystem::path(KESTRO_VAULT_ENGINE_FIXTURES) / "model";

// The vector expected for a text, built from the text itself so that a vector paired with the
// wrong text can be noticed. The comparison is exact, hence the narrowing to float.
std::vector<float> fake(std::string_view text) {
  std::vector<float> out;
  for (std::size_t j = 0; j < kEmbedDim; ++j) out.push_back(static_cast<float>(testing::fake_value(text, j)));
  return out;
}

// A connection closed without a reply is a transport failure other than a time-out, so it counts
// as a refusal and the server stays in use.
FakeResponse dropped() {
  FakeResponse out;
  out.drop = FakeResponse::Drop::kBeforeReply;
  return out;
}

// Each call makes a new embedder, so both servers start out as worth asking.
std::optional<std::vector<EmbeddingVector>> embed(EmbedWorld& world, std::vector<std::string> texts) {
  AttemptEmbedder embedder(world.app, CancelToken());
  return embedder.embed_batch(texts);
}

TEST(EmbedBackends, ABatchReplyWithTooFewVectorsIsAskedAgainTextByText) {
  EmbedWorld world;
  world.ollama.route("POST", "/api/embed", [](const RecordedRequest& r) {
    std::vector<std::string> texts = testing::input_texts(r);
    // Only the batch of three is cut short, to two vectors; requests for one text are answered in
    // full.
    if (texts.size() == 3) texts.pop_back();
    return testing::ollama_vectors(texts, kEmbedDim);
  });
  auto vectors = embed(world, {"a", "b", "c"});
  ASSERT_TRUE(vectors);
  EXPECT_EQ(*vectors, (std::vector<EmbeddingVector>{fake("a"), fake("b"), fake("c")}));
  // The batch of 3 is refused for its count, then each text succeeds alone, so llama-server is not
  // needed.
  EXPECT_EQ(world.ollama_batches(), (std::vector<std::size_t>{3, 1, 1, 1}));
  const auto request = world.ollama.requests().front();
  EXPECT_EQ(request.path, "/api/embed");
  EXPECT_EQ(request.body, R"({"input":["a","b","c"],"model":"all-minilm:v2"})");
  EXPECT_TRUE(world.llama.requests().empty());
}

TEST(EmbedBackends, ReplyShapesAcceptedAndRefused) {
  // One array of kEmbedDim numbers: a leading integer 0 followed by 383 times 0.5.
  const std::string zeros_and_halves = [] {
    std::string v = "[0";
    for (std::size_t j = 1; j < kEmbedDim; ++j) v += ",0.5";
    return v + "]";
  }();
  // The refused bodies are cut from the good array. For the text case, substr(2) drops "[0" and a
  // quoted "0" takes its place. For 383 values, the last five characters, ",0.5]", are removed and
  // the bracket is put back, leaving one number too few.
  struct Case {
    std::string name;
    FakeResponse ollama;
    bool accepted;
  } cases[] = {
      {"an integer among floats", FakeResponse::json(R"({"embeddings":[)" + zeros_and_halves + "]}"), true},
      {"a status of 299", FakeResponse::json(R"({"embeddings":[)" + zeros_and_halves + "]}", 299), true},
      {"a status of 500", FakeResponse::json(R"({"embeddings":[)" + zeros_and_halves + "]}", 500), false},
      {"a text among the numbers", FakeResponse::json(R"({"embeddings":[["0")" + zeros_and_halves.substr(2) + "]}"),
       false},
      {"no embeddings member", FakeResponse::json(R"({"embedding":[)" + zeros_and_halves + "]}"), false},
      {"a body that is not JSON", FakeResponse::text("[0, 0.5"), false},
      {"383 values",
       FakeResponse::json(R"({"embeddings":[)" + zeros_and_halves.substr(0, zeros_and_halves.size() - 5) + "]]}"),
       false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeHttpServer ollama;
    ollama.route("POST", "/api/embed", c.ollama);
    net::HttpClient client;
    const std::vector<std::string> texts = {"t"};
    // Calls the single-request function, so a refusal shows directly instead of being hidden by a
    // fallback.
    auto vectors = request_embeddings(client, ollama.url(), texts, kEmbedDim);
    ASSERT_EQ(vectors.has_value(), c.accepted);
    if (c.accepted) {
      EXPECT_EQ((*vectors)[0][0], 0.0f);
      EXPECT_EQ((*vectors)[0][383], 0.5f);
    }
  }
}

TEST(EmbedBackends, AnotherModelBehindOllamaFallsToLlamaServerAskedTextByText) {
  EmbedWorld world;
  world.ollama.route("POST", "/api/embed", [](const RecordedRequest& r) { return testing::ollama_reply(r, 768); });
  world.llama.route("POST", "/v1/embeddings",
                    [](const RecordedRequest& r) { return testing::llama_reply(r, kEmbedDim); });
  auto vectors = embed(world, {"a", "b"});
  ASSERT_TRUE(vectors);
  EXPECT_EQ(*vectors, (std::vector<EmbeddingVector>{fake("a"), fake("b")}));
  // 768 values name another model: Ollama is not asked again in this attempt.
  EXPECT_EQ(world.ollama_batches(), (std::vector<std::size_t>{2}));
  // Both texts go to llama-server one by one, since its request carries a single text.
  ASSERT_EQ(world.llama.requests().size(), 2u);
  EXPECT_EQ(world.llama.requests()[0].body, R"({"input":"a"})");
}

TEST(EmbedBackends, AddressesAreJoinedAsWritten) {
  EmbedWorld world;
  // Set before embed() runs, because the embedder reads the address when it is constructed. The
  // trailing slash plus "/api/embed" gives the double slash expected below.
  ScopedEnv slash("OLLAMA_HOST", world.ollama.url() + "/");
  world.ollama.route("*", "//api/embed", [](const RecordedRequest& r) { return testing::ollama_reply(r, kEmbedDim); });
  ASSERT_TRUE(embed(world, {"a"}));
  ASSERT_EQ(world.ollama.requests().size(), 1u);
  EXPECT_EQ(world.ollama.requests()[0].target, "//api/embed");
}

TEST(EmbedBackends, WithEveryServerDroppingAndNoAvx2TheBatchFailsAfterThreeRequests) {
  EmbedWorld world(/*avx2=*/false);
  world.ollama.route("*", "/api/embed", dropped());
  world.llama.route("*", "/v1/embeddings", dropped());
  world.add_document(12, 3);
  auto result = world.run(world.task("12"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "EMBED: all backends unavailable for doc 12 (tried Ollama, llama-server, ONNX)");
  // Three chunks give one refused batch of 3, then the first text alone at Ollama and once at
  // llama-server. The in-process embedder then fails too, which ends the attempt before the second
  // text.
  EXPECT_EQ(world.ollama_batches(), (std::vector<std::size_t>{3, 1}));
  EXPECT_EQ(world.llama.requests().size(), 1u);
  EXPECT_EQ(world.count("SELECT COUNT(*) FROM vec_embeddings"), 0);
}

// The in-process embedder on the fixture model.
class InProcessFallback : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!platform::cpu_has_avx2()) GTEST_SKIP() << "the processor has no AVX2: the in-process embedder refuses";
  }
  // Computes the expected vector by running the fixture model directly. A failure is reported with
  // EXPECT and an empty vector, because ASSERT cannot be used in a function that returns a value.
  std::vector<float> model_vector(EmbedWorld& world, const std::string& text) {
    auto v = onnx_embed::model_of(world.app)->run_onnx_embedding(kFixtureModelDir, text);
    EXPECT_TRUE(v) << (v ? "" : v.error().message);
    return v ? *v : std::vector<float>{};
  }
  // A fixture member, so the variable is set before the test body runs and holds until the test
  // ends.
  ScopedEnv model_dir_{"KESTRO_MODEL_DIR", kFixtureModelDir.string()};
};

TEST_F(InProcessFallback, AnEmptyDataListOrAMissingEmbeddingFallsToTheFixtureModel) {
  // The first body has no element to read, the second has one without an embedding; both count as
  // refusals and lead on to the model.
  for (std::string llama_body : {R"({"data":[]})", R"({"data":[{"index":0}]})"}) {
    SCOPED_TRACE(llama_body);
    EmbedWorld world(/*avx2=*/true);
    world.llama.route("POST", "/v1/embeddings", FakeResponse::json(llama_body));
    auto vectors = embed(world, {"hello vault"});
    ASSERT_TRUE(vectors);
    EXPECT_EQ((*vectors)[0], model_vector(world, "hello vault"));
    EXPECT_EQ(world.llama.requests().size(), 1u);
  }
}

// Ollama without the model and llama-server serving the chat model (2,048
// values): the chat model is asked once per attempt, not once per chunk.
TEST_F(InProcessFallback, ALlamaServerOfAnotherLengthIsAskedOncePerAttempt) {
  EmbedWorld world(/*avx2=*/true);
  world.ollama.route("POST", "/api/embed",
                     FakeResponse::json(R"({"error":"model \"all-minilm:v2\" not found, try pulling it first"})", 404));
  world.llama.route("POST", "/v1/embeddings", [](const RecordedRequest& r) { return testing::llama_reply(r, 2048); });
  const auto ids = world.add_document(12, 32);
  auto result = world.run(world.task("12"));
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(*result, "EMBEDDED: 32 chunk(s) from doc 12 using all-minilm:v2 (384d)");
  EXPECT_EQ(world.llama.requests().size(), 1u);
  // A 404 is a refusal, so Ollama stays in use: one batch request plus one for each of the 32
  // chunks makes 33. The 2,048 values from llama-server are a wrong length, which drops it after
  // one request.
  EXPECT_EQ(world.ollama.requests().size(), 33u);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    ASSERT_EQ(world.stored_vector(ids[i]), model_vector(world, "text " + std::to_string(i))) << "chunk " << i;
  }
}

TEST_F(InProcessFallback, ALlamaServerThatTimedOutIsNotAskedAgain) {
  EmbedWorld world(/*avx2=*/true);
  world.ollama.route("POST", "/api/embed", FakeResponse::json("{}", 404));
  auto gate = std::make_shared<Gate>();
  FakeResponse held = FakeResponse::json(R"({"data":[]})");
  held.hold = gate;
  world.llama.route("POST", "/v1/embeddings", held);
  world.add_document(12, 2);
  Result<std::string> result = fail("not run");
  // The run blocks until the held request ends, so it needs its own thread while this one moves
  // the clock. The result is read only after the join.
  std::thread attempt([&] { result = world.run(world.task("12")); });
  // The request must have arrived before the clock moves, or the 30 seconds could pass before
  // there is a request to time out.
  world.llama.wait_for_requests(1);
  world.clock.advance(kLlamaEmbedTimeout);
  attempt.join();
  // Released only after the join, so the held reply cannot arrive before the time-out and turn it
  // into a refusal.
  gate->release();
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(*result, "EMBEDDED: 2 chunk(s) from doc 12 using all-minilm:v2 (384d)");
  EXPECT_EQ(world.llama.requests().size(), 1u);
  // One batch of two texts plus each text alone makes three, as the 404 keeps Ollama in use.
  EXPECT_EQ(world.ollama.requests().size(), 3u);
}

}  // namespace
}  // namespace kestro::agent
