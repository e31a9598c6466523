/*
 * Checks the embedding request from the reply parser, fed literal bodies, up to both forms of
 * embed_with_ollama talking to a fake Ollama server. The fixture points OLLAMA_HOST at the fake
 * and gives the client a manual clock, so the time limit can be tested without waiting five real
 * seconds. A last test checks the similarity vectors that the fake itself hands out.
 */
#include "intent_memory/ollama_embed.h"

#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/json/record.h"
#include "net/http_client.h"
#include "tests/support/fake_ollama.h"
#include "tests/support/temp_dir.h"

namespace kestro::intent_memory {
namespace {

using namespace std::chrono_literals;
using kestro::testing::EmbedMode;
using kestro::testing::FakeOllama;
using ::testing::ElementsAre;

TEST(EmbeddingFromReply, TakesTheFirstVectorAndSkipsWhatIsNotANumber) {
  struct Case {
    std::string body;
    std::optional<Embedding> vector;
  };
  // In the second body the string, null, true and nested [3] drop out and the rest closes up to
  // {1, 2.5}. An empty inner array still counts as a vector, while an empty outer array has no
  // first element and gives none.
  const std::vector<Case> cases = {
      {R"({"embeddings":[[0.5,-2,1e-3],[9]]})", Embedding{0.5f, -2.0f, 0.001f}},
      {R"({"embeddings":[[1,"x",null,true,2.5,[3]]]})", Embedding{1.0f, 2.5f}},
      {R"({"embeddings":[[]]})", Embedding{}},
      // Rounded to single precision.
      {R"({"embeddings":[[0.1000000000000000055511151231257827]]})", Embedding{0.1f}},
      {R"({"embeddings":[]})", std::nullopt},
      {R"({"embeddings":[1,2]})", std::nullopt},
      {R"({"embeddings":{"0":[1]}})", std::nullopt},
      {R"({"embedding":[1,2]})", std::nullopt},
      {R"([[1,2]])", std::nullopt},
      {"not json", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(embedding_from_reply(c.body), c.vector) << c.body;
}

class EmbedWithOllama : public ::testing::Test {
 protected:
  // The order of these members matters: host_ needs a running ollama_ and client_ keeps to clock_,
  // so each follows what it uses and is destroyed before it.
  FakeOllama ollama_;
  testing::ScopedEnv host_{"OLLAMA_HOST", ollama_.host()};
  ManualClock clock_;
  net::HttpClient client_{net::HttpClientOptions{.scheduler = &clock_}};
};

TEST_F(EmbedWithOllama, SendsTheModelAndTheTextAndReadsTheVector) {
  // The quotes and the accented letter show that the text is escaped into JSON and reads back
  // unchanged.
  ollama_.place_embedding("où est \"mon\" fichier?", {1.0f, 2.0f, 3.0f});
  EXPECT_EQ(embed_with_ollama(client_, "où est \"mon\" fichier?"), (Embedding{1.0f, 2.0f, 3.0f}));
  auto requests = ollama_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/api/embed");
  auto body = json::parse(requests[0].body);
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["model"].as_str(), "nomic-embed-text");
  EXPECT_EQ((*body)["input"].as_str(), "où est \"mon\" fichier?");
  EXPECT_EQ(body->size(), 2u);
  // The fake's own vectors: 768 values, the same for the same text.
  const auto a = embed_with_ollama(client_, "find my invoice");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->size(), 768u);
  EXPECT_EQ(embed_with_ollama(client_, "find my invoice"), a);
}

TEST_F(EmbedWithOllama, AnUnusableAnswerGivesNoVector) {
  for (EmbedMode mode : {EmbedMode::kDown, EmbedMode::kStatus500, EmbedMode::kNotJson}) {
    ollama_.set_embed_mode(mode);
    EXPECT_EQ(embed_with_ollama(client_, "hello"), std::nullopt) << static_cast<int>(mode);
  }
}

TEST_F(EmbedWithOllama, ASlowServerTimesOutAfterFiveSecondsOnTheClock) {
  ollama_.set_embed_mode(EmbedMode::kSlow);
  std::promise<std::optional<Embedding>> answer;
  auto vector = answer.get_future();
  // The callback form leaves this thread free to move the clock; the blocking form would sit in
  // get() with nobody to advance it.
  embed_with_ollama(client_, "hello", [&](std::optional<Embedding> v) { answer.set_value(std::move(v)); });
  // The timer must exist before the clock moves. One armed after the first advance would count its
  // 5 s from 4.9 s, and the last 100 ms would not reach it.
  ollama_.server().wait_for_requests(1);
  while (clock_.pending_timers() == 0) std::this_thread::yield();
  clock_.advance(4900ms);
  // The 50 ms here are real time, a window in which a premature answer would show; the manual
  // clock stands at 4.9 s and reaches 5.0 s with the next advance.
  EXPECT_EQ(vector.wait_for(50ms), std::future_status::timeout);
  clock_.advance(100ms);
  EXPECT_EQ(vector.get(), std::nullopt);
}

TEST(FakeOllamaEmbeddings, PlacedSimilaritiesAreWhatTheCosineReads) {
  const auto axis = FakeOllama::axis_vector();
  const auto near = FakeOllama::vector_at_similarity(0.8f);
  ASSERT_EQ(near.size(), 768u);
  float dot = 0.0f;
  for (std::size_t i = 0; i < axis.size(); ++i) dot += axis[i] * near[i];
  EXPECT_NEAR(dot, 0.8f, 1e-6f);
}

}  // namespace
}  // namespace kestro::intent_memory
