/*
 * Exercises the three functions for Ollama's embedding endpoint without sending anything: the
 * request is built and inspected, and reply bodies and single elements are given as JSON text. The
 * two reading tests run over tables and print the input of a failing row. Together they follow a
 * reply's path from body to "embeddings" array to float vector.
 */
#include "llm/client/ollama_embed.h"

#include <gtest/gtest.h>

#include <limits>

#include "net/http_client.h"

namespace kestro::llm_client {
namespace {

using namespace std::chrono_literals;

TEST(OllamaEmbedRequest, PostsTheModelAndTheInputToTheBaseAddress) {
  const net::HttpRequest one = ollama_embed_request("http://o:1", "nomic-embed-text", json::Value("a \"b\""), 5s);
  EXPECT_EQ(one.method, "POST");
  EXPECT_EQ(one.url, "http://o:1/api/embed");
  // The expected text has its members in key order, "input" before "model", so the comparison
  // relies on the dump sorting them.
  EXPECT_EQ(one.body, R"({"input":"a \"b\"","model":"nomic-embed-text"})");
  EXPECT_EQ(one.timeout, Duration(5s));
  // The base is taken as it is: a trailing slash stays.
  const net::HttpRequest batch =
      ollama_embed_request("http://o:1/", "all-minilm:v2", json::Value(json::Array{"x", "y"}), 60s);
  EXPECT_EQ(batch.url, "http://o:1//api/embed");
  EXPECT_EQ(batch.body, R"({"input":["x","y"],"model":"all-minilm:v2"})");
}

TEST(ReplyEmbeddings, TheArrayOrNothing) {
  struct Case {
    std::string body;
    std::optional<std::size_t> elements;
  };
  const Case cases[] = {
      {R"({"embeddings":[[1,2],"x",[]]})", 3},
      {R"({"model":"m","embeddings":[]})", 0},
      {R"({"embeddings":{"0":[1]}})", std::nullopt},
      {R"({"embeddings":null})", std::nullopt},
      {R"({"embedding":[1,2]})", std::nullopt},
      {R"([[1,2]])", std::nullopt},
      {"not json", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto elements = reply_embeddings(c.body);
    // Only the count is compared, and "no array" differs from "empty array": an empty "embeddings"
    // gives 0, while an object, null or a missing member gives nothing. Elements are not judged
    // here, so "x" and [] count towards the 3.
    EXPECT_EQ(elements ? std::optional<std::size_t>(elements->size()) : std::nullopt, c.elements) << c.body;
  }
}

TEST(EmbeddingFloats, RefusesOrSkipsWhatIsNotANumber) {
  using Floats = std::optional<std::vector<float>>;
  struct Case {
    std::string element;
    Floats refused;
    Floats skipped;
  };
  const float kInf = std::numeric_limits<float>::infinity();
  // The mixed row shows both modes: kRefuse gives no vector, while kSkip keeps 1 and 2.5 and also
  // leaves out true and the nested [3].
  const Case cases[] = {
      {"[0.5,-2,1e-3,7]", std::vector<float>{0.5f, -2.0f, 0.001f, 7.0f}, std::vector<float>{0.5f, -2.0f, 0.001f, 7.0f}},
      {R"([1,"x",null,true,2.5,[3],{}])", std::nullopt, std::vector<float>{1.0f, 2.5f}},
      {"[]", std::vector<float>{}, std::vector<float>{}},
      // Through the nearest double, saturating beyond the float range.
      {"[0.1000000000000000055511151231257827,1e39,-1e39]", std::vector<float>{0.1f, kInf, -kInf},
       std::vector<float>{0.1f, kInf, -kInf}},
      {"3", std::nullopt, std::nullopt},
      {R"({"0":1})", std::nullopt, std::nullopt},
      {"null", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const json::Value element = json::parse(c.element).value();
    EXPECT_EQ(embedding_floats(element, NonNumbers::kRefuse), c.refused) << c.element;
    EXPECT_EQ(embedding_floats(element, NonNumbers::kSkip), c.skipped) << c.element;
  }
}

}  // namespace
}  // namespace kestro::llm_client
