/*
 * Runs the session commands by name through a command harness and compares the JSON text they
 * answer. Rows are written straight into the harness's database, so each test decides creation
 * times, NULL columns and malformed JSON for itself. The cases cover which answer is picked, how
 * stored arrays are read and what a missing table or argument gives.
 */
#include "query/session/pending_answer.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tests/support/command_harness.h"

namespace kestro::query_session {
namespace {

class PendingAnswerTest : public ::testing::Test {
 protected:
  // The tests call commands by name, so registration has to come before the first call.
  void SetUp() override { ASSERT_TRUE(register_session_commands(harness_.commands())); }

  std::string answer(const std::string& name, const std::string& args = "{}") { return harness_.answer(name, args); }
  // The session goes into the JSON unescaped, so it must hold no quote or backslash.
  std::string pending(const std::string& session) {
    return answer("get_pending_response", R"({"sessionId":")" + session + "\"}");
  }
  // The creation time is passed in so that it can disagree with the order of insertion, which the
  // ids follow.
  void add(const std::optional<std::string>& session, const std::string& role, const std::string& content,
           const std::string& at, const std::optional<std::string>& model = std::nullopt,
           const std::optional<std::string>& citations = std::nullopt) {
    auto c = harness_.pool().acquire();
    ASSERT_TRUE(
        (*c)->execute("INSERT INTO chat_messages (session_id, role, content, created_at, model_used, "
                      "citations_json) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                      session, role, content, at, model, citations));
  }
  // Replacing lets one test store case after case under the same key.
  void set_patches(const std::string& value) {
    auto c = harness_.pool().acquire();
    ASSERT_TRUE(
        (*c)->execute("INSERT OR REPLACE INTO config (key, value) VALUES (?1, ?2)", kKnowledgePatchesCacheKey, value));
  }

  testing::CommandHarness harness_;
};

TEST_F(PendingAnswerTest, NoAssistantMessageGivesNull) {
  add("s", "user", "question", "2026-01-01 10:00:00");
  // In SQL a comparison with NULL is not true, so this row matches no session, not even the name
  // `default` asked for below.
  add(std::nullopt, "assistant", "stored without a session", "2026-01-01 10:00:00");
  EXPECT_EQ(pending("s"), "null");
  EXPECT_EQ(pending("nobody"), "null");
  EXPECT_EQ(pending("default"), "null");
}

TEST_F(PendingAnswerTest, TheNewestAnswerWinsAndTheLargerIdBreaksATie) {
  add("s", "assistant", "newest by time", "2026-01-01 10:00:05", "m1");
  // This row has the larger id but is four seconds older, so time must decide before id does.
  add("s", "assistant", "older, inserted later", "2026-01-01 10:00:01", "m2");
  EXPECT_EQ(pending("s"), R"({"citations":[],"model":"m1","response":"newest by time"})");
  add("t", "assistant", "first of the second", "2026-01-01 10:00:00", "m");
  add("t", "assistant", "second of the second", "2026-01-01 10:00:00", "m");
  EXPECT_EQ(pending("t"), R"({"citations":[],"model":"m","response":"second of the second"})");
}

TEST_F(PendingAnswerTest, CitationsThatAreNotAnArrayReadAsNone) {
  struct Case {
    std::optional<std::string> stored;
    std::string citations;
  } cases[] = {
      {std::nullopt, "[]"},
      {"{}", "[]"},
      {"not json", "[]"},
      {"[1,", "[]"},
      {R"([{"url":"u","title":"t","score":0.5}, "x", null])", R"([{"url":"u","title":"t","score":0.5},"x",null])"},
  };
  // Each case gets its own session, c1 to c5, so a query sees just the row of its case.
  int n = 0;
  for (const auto& c : cases) {
    const std::string session = "c" + std::to_string(++n);
    add(session, "assistant", "r", "2026-01-01 10:00:00", std::nullopt, c.stored);
    EXPECT_EQ(pending(session), R"({"citations":)" + c.citations + R"(,"model":null,"response":"r"})")
        << c.stored.value_or("NULL");
  }
}

// An object that holds an array is not unwrapped. In the last case `z` stays ahead of `a`, and
// only the white space between elements is lost.
TEST_F(PendingAnswerTest, KnowledgePatchesAreTheCachedArrayUnchangedOrEmpty) {
  EXPECT_EQ(answer("knowledge_patch_list"), "[]");
  struct Case {
    std::string stored;
    std::string listed;
  } cases[] = {
      {"[]", "[]"},
      {R"({"patches":[1]})", "[]"},
      {"not json", "[]"},
      {R"([{"z":1,"a":{"y":[true,2.5],"b":null}}, "plain"])", R"([{"z":1,"a":{"y":[true,2.5],"b":null}},"plain"])"},
  };
  for (const auto& c : cases) {
    set_patches(c.stored);
    EXPECT_EQ(answer("knowledge_patch_list"), c.listed) << c.stored;
  }
}

TEST_F(PendingAnswerTest, ADatabaseFailureAnswersTheSqlMessage) {
  auto c = harness_.pool().acquire();
  ASSERT_TRUE((*c)->execute_batch("DROP TABLE chat_messages; DROP TABLE config"));
  // Handed back first, since the commands take connections from the same pool.
  c->release();
  EXPECT_EQ(pending("s"), "ERR: no such table: chat_messages");
  EXPECT_EQ(answer("knowledge_patch_list"), "ERR: no such table: config");
  // The table is gone, yet the error names the argument: arguments are read before any SQL runs.
  // Comparing rfind from position 0 with 0 tests for a prefix.
  EXPECT_EQ(answer("get_pending_response", "{}").rfind("ERR: invalid args `sessionId`", 0), 0u);
}

}  // namespace
}  // namespace kestro::query_session
