// The chat commands through the built program: `serve` from a private home,
// each call a `kestro_desktop invoke`, the database checked through a pool.
#include <gtest/gtest.h>

#include <string>

#include "base/json/record.h"
#include "tests/support/served_program.h"

namespace kestro::chat {
namespace {

// GoogleTest builds a new fixture object for each test, so each one starts with its own
// ServedProgram and no rows left by another test. Tests act through `invoke` and use SQL only to
// set up states or to check what the commands left behind.
class ChatInvokeTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(program_.serving()); }

  // The answer of a call that must succeed.
  std::string ok(const std::string& command, const std::string& args = "{}") {
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
    // After a failure the output is still returned and the test goes on with it.
    auto answer = program_.invoke(command, args);
    EXPECT_EQ(answer.exit_code, 0) << command << ": " << answer.out;
    return answer.out;
  }
  // A failed ASSERT here leaves only this helper; the calling test runs on, already marked as
  // failed.
  void sql(const std::string& statement) {
    auto pool = program_.pool();
    ASSERT_TRUE(pool) << pool.error().message;
    ASSERT_TRUE(pool->execute_batch(statement)) << statement;
  }
  std::int64_t messages() {
    auto pool = program_.pool();
    auto c = pool->acquire();
    auto row = (*c)->query_one("SELECT COUNT(*) AS n FROM chat_messages");
    // COUNT never yields -1, so an unreadable count fails the caller's comparison instead of
    // passing for an empty table.
    return (*row)->integer("n").value_or(-1);
  }

  testing::ServedProgram program_;
};

TEST_F(ChatInvokeTest, SavedMessagesMakeOneDefaultSessionThatLoadsWhole) {
  EXPECT_EQ(ok("save_message", R"({"role":"user","content":"Where is my tax form?"})"), "null");
  EXPECT_EQ(ok("save_message", R"({"role":"assistant","content":"In Documents."})"), "null");

  auto sessions = json::parse(ok("get_chat_sessions"));
  ASSERT_TRUE(sessions);
  ASSERT_EQ(sessions->size(), 1u) << sessions->dump();
  const json::Value& entry = (*sessions)[0];
  // Neither save named a session. The list shows such messages under a null id, while load_session
  // and pin_session address them as "default".
  EXPECT_TRUE(entry["session_id"].is_null());
  EXPECT_EQ(entry["count"].as_i64(), 2);
  EXPECT_EQ(entry["title"].as_str(), "Where is my tax form?");
  EXPECT_EQ(entry["is_pinned"].as_bool(), false);
  EXPECT_EQ(entry["session_type"].as_str(), "chat");

  auto loaded = json::parse(ok("load_session", R"({"sessionId":"default"})"));
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->size(), 2u);
  EXPECT_EQ((*loaded)[0]["content"].as_str(), "Where is my tax form?");
  EXPECT_EQ((*loaded)[1]["role"].as_str(), "assistant");

  // `pinned` must be a JSON boolean: refused before any statement runs.
  auto refused = program_.invoke("pin_session", R"({"sessionId":"default","pinned":1})");
  EXPECT_EQ(refused.exit_code, 1);
  // Searching backwards from position 0 can match only at the very start, so this is a prefix test
  // and the rest of the message may vary.
  EXPECT_EQ(refused.out.rfind("invalid args `pinned` for command `pin_session`: invalid type: integer `1`", 0), 0u)
      << refused.out;
  EXPECT_EQ(json::parse(ok("get_chat_sessions"))->element(0)["is_pinned"].as_bool(), false);
}

TEST_F(ChatInvokeTest, HistoryArchivesOldMessagesAndARefusedMetaDeleteKeepsThem) {
  // One row is eight days old and the other is new, so the two archive flags expected below must
  // differ within a single session.
  sql("INSERT INTO chat_messages (session_id, role, content, created_at) VALUES "
      "('s', 'user', 'old question', datetime('now', '-8 days')), ('s', 'assistant', 'fresh answer', datetime('now'))");
  auto history = json::parse(ok("get_chat_history"));
  ASSERT_TRUE(history);
  ASSERT_EQ(history->size(), 2u);
  EXPECT_EQ((*history)[0]["is_archived"].as_bool(), true);
  EXPECT_EQ((*history)[1]["is_archived"].as_bool(), false);
  auto loaded = json::parse(ok("load_session", R"({"sessionId":"s"})"));
  EXPECT_EQ((*loaded)[0]["is_archived"].as_bool(), true);
  // The session itself is not archived.
  EXPECT_EQ(json::parse(ok("get_chat_sessions"))->size(), 1u);
  EXPECT_EQ(ok("get_archived_sessions"), "[]");

  EXPECT_EQ(ok("pin_session", R"({"sessionId":"s","pinned":true})"), "null");
  // SQLite runs this trigger once per deleted row, so it needs a chat_session_meta row to fire on.
  // Pinning the session first is what provides one.
  sql("CREATE TRIGGER keep_meta BEFORE DELETE ON chat_session_meta BEGIN SELECT RAISE(ABORT, 'meta is kept'); END");
  auto refused = program_.invoke("delete_chat_session", R"({"sessionId":"s"})");
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.out, "meta is kept");
  // Both messages must outlive the refused command: a delete that fails on the meta row may not
  // remove part of the session.
  EXPECT_EQ(messages(), 2);
}

}  // namespace
}  // namespace kestro::chat
