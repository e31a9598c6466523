/*
 * Checks the row conversions on rows built in memory, with no database opened. The message tests
 * run the same rows through both the chat-turn and the transcript form, so that the two cannot
 * drift apart in what they accept. The intent test encodes real vectors and checks scores as well
 * as order.
 */
#include "query/context/prompt_rows.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/vault-engine/index/vectors.h"
#include "db/sqlite.h"

namespace kestro::query {
namespace {

using ::testing::ElementsAre;

// Takes database values instead of strings so that a test can put a NULL or a number in either
// column.
db::Row message(db::Value role, db::Value content) {
  return db::Row{{"role", std::move(role)}, {"content", std::move(content)}};
}

TEST(ChatTurns, OldestFirstAndOnlyConversationalRoles) {
  // As the history read returns them: newest first.
  const std::vector<db::Row> rows = {
      message(std::string("assistant"), std::string("Paris.")),
      message(std::string("user"), std::string("Capital of France?")),
      message(std::string("system"), std::string("be brief")),
  };
  // The system message is the oldest row and would come first, so its absence shows at index 0.
  const auto turns = collect_chat_turns(rows);
  ASSERT_EQ(turns.size(), 2u);
  // The dump lists content before role, although the role is set first.
  EXPECT_EQ(turns[0].dump(), R"({"content":"Capital of France?","role":"user"})");
  EXPECT_EQ(turns[1].dump(), R"({"content":"Paris.","role":"assistant"})");
  EXPECT_THAT(collect_history_lines(rows), ElementsAre("USER: Capital of France?", "ASSISTANT: Paris."));
}

TEST(ChatTurns, RowsThatDoNotFitGiveNothing) {
  const std::vector<db::Row> rows = {
      message(std::string("User"), std::string("x")),  // roles match byte for byte
      message(std::string("user "), std::string("x")), message(db::Null{}, std::string("x")),
      message(std::string("user"), db::Null{}),        message(std::string("assistant"), std::int64_t{5}),  // not text
      db::Row{{"role", std::string("user")}},  // no content column
  };
  for (const auto& row : rows) {
    EXPECT_EQ(chat_turn_from_row(row), std::nullopt);
    EXPECT_EQ(transcript_line_from_row(row), std::nullopt);
  }
  EXPECT_TRUE(collect_chat_turns(rows).empty());
  EXPECT_TRUE(collect_history_lines({}).empty());
  // An empty content is still a turn.
  EXPECT_EQ(transcript_line_from_row(message(std::string("user"), std::string())), "USER: ");
}

TEST(IntentExamples, ReadableRowsInRowOrder) {
  // The encoder's bytes are copied into the blob type that a row stores.
  auto blob = [](std::vector<float> v) {
    const std::string bytes = vector::encode_embedding_blob(v);
    return db::Blob(bytes.begin(), bytes.end());
  };
  // A unit vector along the first axis. The row {0, 1} is at right angles and scores 0; {2, 0}
  // points the same way and scores 1, not 2, so length does not count.
  const std::vector<float> query = {1.0f, 0.0f};
  const std::vector<db::Row> rows = {
      db::Row{{"embedding", blob({0.0f, 1.0f})}, {"intent", std::string("Chat")}},
      db::Row{{"embedding", db::Null{}}, {"intent", std::int64_t{3}}},  // unreadable intent
      db::Row{{"embedding", blob({2.0f, 0.0f})}, {"intent", std::string("Search")}},
  };
  // The lower score comes first, which shows that rows are not ranked, and the unreadable middle
  // row leaves no gap.
  EXPECT_THAT(collect_intent_examples(rows, query),
              ElementsAre(intent_memory::IntentExample{0.0f, "Chat"}, intent_memory::IntentExample{1.0f, "Search"}));
}

}  // namespace
}  // namespace kestro::query
