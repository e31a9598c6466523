#include "llm/model_manager/pull_stream.h"

#include <gtest/gtest.h>

namespace kestro::llm {
namespace {

// Feeds the chunks in order until the reader stops or they run out, then
// ends the stream; gives the payloads reported and the outcome ("" for a
// good pull, else the error text).
struct StreamRun {
  std::vector<std::string> payloads;
  std::string error;
  std::size_t chunks_read = 0;
};

StreamRun feed_all(const std::vector<std::string>& chunks) {
  PullStreamReader reader;
  StreamRun run;
  const auto report = [&](const PullProgress& p) { run.payloads.push_back(pull_progress_json("tiny:1b", p).dump()); };
  for (const std::string& chunk : chunks) {
    ++run.chunks_read;
    auto step = reader.feed(chunk, report);
    if (!step) {
      run.error = step.error().message;
      return run;
    }
    if (*step) return run;
  }
  run.error = reader.finish().error().message;
  return run;
}

TEST(PullStream, OnePayloadPerJsonLineWhereverTheChunksAreCut) {
  const std::string body =
      "{\"status\":\"pulling manifest\"}\n"
      "{\"completed\":10,\"total\":100,\"status\":\"pulling abc\",\"digest\":\"sha256:abc\"}\n"
      "{\"digest\":\"sha256:abc\",\"total\":100}\n"
      "{\"status\":\"pulling abc\",\"completed\":1.5,\"total\":-1}\n"
      "not json at all\n"
      "\n"
      "  \r\n"
      "{\"status\":\"verifying\",\"error\":7}\n"
      "{\"status\":\"success\"}\n"
      "{\"status\":\"never read\"}\n";
  const std::vector<std::string> expected = {
      R"({"completed":0,"done":false,"model":"tiny:1b","status":"pulling manifest","total":0})",
      R"({"completed":10,"done":false,"model":"tiny:1b","status":"pulling abc","total":100})",
      R"({"completed":0,"done":false,"model":"tiny:1b","status":"pulling","total":100})",
      R"({"completed":0,"done":false,"model":"tiny:1b","status":"pulling abc","total":0})",
      R"({"completed":0,"done":false,"model":"tiny:1b","status":"verifying","total":0})",
      R"({"completed":0,"done":true,"model":"tiny:1b","status":"success","total":0})",
  };
  // Whole, one byte at a time, and cut in three places inside lines.
  std::vector<std::vector<std::string>> cuttings = {{body}};
  std::vector<std::string> bytes;
  for (char c : body) bytes.emplace_back(1, c);
  cuttings.push_back(bytes);
  cuttings.push_back({body.substr(0, 7), body.substr(7, 60), body.substr(67, 100), body.substr(167)});
  for (const auto& chunks : cuttings) {
    const StreamRun run = feed_all(chunks);
    EXPECT_EQ(run.error, "") << chunks.size();
    EXPECT_EQ(run.payloads, expected) << chunks.size();
  }
}

TEST(PullStream, ATailWithoutLineFeedIsNeverRead) {
  const StreamRun run =
      feed_all({"{\"status\":\"pulling\",\"completed\":5,\"total\":9}\n{\"status\":", "\"success\"}"});
  EXPECT_EQ(run.error, "Pull stream ended without confirmation. Check Ollama logs.");
  EXPECT_EQ(run.payloads.size(), 1U);

  EXPECT_EQ(feed_all({}).error, kPullUnconfirmed);
  const StreamRun no_success = feed_all({"{\"status\":\"pulling\"}\n", "{\"status\":\"verifying\"}\n"});
  EXPECT_EQ(no_success.error, kPullUnconfirmed);
  EXPECT_EQ(no_success.payloads.size(), 2U);
}

TEST(PullStream, AnErrorTextEndsThePullWithoutAPayload) {
  const StreamRun run = feed_all({"{\"status\":\"pulling\"}\n{\"error\":\"pull model manifest: file does",
                                  " not exist\"}\n{\"status\":\"success\"}\n", "ignored\n"});
  EXPECT_EQ(run.error, "OLLAMA_PULL_ERR: pull model manifest: file does not exist");
  EXPECT_EQ(run.payloads.size(), 1U);
  EXPECT_EQ(run.chunks_read, 2U);
}

TEST(PullStream, OnlyTheUnfinishedTailIsHeld) {
  PullStreamReader reader;
  int reports = 0;
  const auto count = [&](const PullProgress&) { ++reports; };
  ASSERT_TRUE(reader.feed("{\"status\":\"a\"}\n{\"status\":\"b\"}\n{\"sta", count));
  EXPECT_EQ(reports, 2);
  EXPECT_EQ(reader.pending_bytes(), 5U);
  ASSERT_TRUE(reader.feed("tus\":\"c\"}\n", count));
  EXPECT_EQ(reports, 3);
  EXPECT_EQ(reader.pending_bytes(), 0U);
}

}  // namespace
}  // namespace kestro::llm
