// The episodic summary step against a scripted llama-server, with the
// fixture sentence model for the summary's vector.
#include "query/session/summaries.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "tests/support/memory_test_fixture.h"

namespace kestro::query_session {
namespace {

using testing::completion_reply;

// Runs the step directly on the test's thread with a token that is not cancelled, so its rows and
// requests can be checked as soon as summarise returns.
class Summaries : public testing::SessionMemoryTest {
 protected:
  void summarise(const std::string& session) { maybe_summarise_session(app_, pool(), session, CancelToken()); }
  // The user message of each summary request.
  std::vector<std::string> transcripts() const {
    std::vector<std::string> out;
    for (const auto& request : llama_.requests()) {
      auto body = json::parse(request.body);
      // ASSERT macros work only in functions that return void, so this one expects and then skips
      // the body that did not parse.
      EXPECT_TRUE(body);
      if (!body) continue;
      // Index 0 is the system message and index 1 the transcript. A missing text is kept as "?" so
      // that the request still counts.
      const std::string* text = (*body)["messages"][1]["content"].if_string();
      out.push_back(text ? *text : "?");
    }
    return out;
  }
};

TEST_F(Summaries, EveryTenthMessageSummarisesTheLastTenWithTheirVector) {
  log::CaptureScope capture;
  // The white space around the sentence is there to show that the stored summary is trimmed.
  llama_.route("POST", "/v1/chat/completions", completion_reply("  The user planned the zanzibarquokka launch.\n"));
  // Nine is one short of the first multiple of ten, so no request may go out.
  add_messages("s", 9);
  summarise("s");
  summarise("empty");  // a count of 0
  EXPECT_TRUE(llama_.requests().empty());

  // The third argument numbers the new message, here the tenth, which brings the count to 10.
  add_messages("s", 1, 10);
  summarise("s");
  ASSERT_EQ(llama_.requests().size(), 1u);
  auto body = json::parse(llama_.requests()[0].body);
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["messages"][0].dump(),
            R"({"content":"You are a concise summariser. Summarise the following conversation in one sentence, )"
            R"(capturing the main topic and any key facts or decisions. Be brief.","role":"system"})");
  // The summary request sets only the temperature and the token limit; the stream flag and the
  // template arguments come from the shared body builder.
  EXPECT_EQ((*body)["stream"].dump(), "false");
  EXPECT_EQ((*body)["max_tokens"].dump(), "80");
  EXPECT_EQ((*body)["temperature"].dump(), "0.3");
  EXPECT_EQ((*body)["chat_template_kwargs"].dump(), R"({"enable_thinking":false})");
  EXPECT_EQ((*body)["model"].dump(), "null");
  // Each question shares its second with its answer: insertion order holds.
  std::string expected = "Summarise this conversation:\n\n";
  // Odd numbers are the user's messages and even ones the assistant's, so the transcript runs from
  // `user: s message 1` to `assistant: s message 10`.
  for (int i = 1; i <= 10; ++i) {
    expected += std::string(i == 1 ? "" : "\n") + (i % 2 ? "user" : "assistant") + ": s message " + std::to_string(i);
  }
  EXPECT_EQ(transcripts()[0], expected);

  // The columns are joined into one text per row. The closing 1 says that the row's own embedding
  // column is NULL, as the vector goes into the other table.
  EXPECT_EQ(column("SELECT session_id || '|' || summary || '|' || turn_count || '|' || model_used || '|' || "
                   "(embedding IS NULL) FROM chat_summaries"),
            std::vector<std::string>{"s|The user planned the zanzibarquokka launch.|10|ollama|1"});
  const std::string id = column("SELECT id FROM chat_summaries")[0];
  EXPECT_EQ(column("SELECT summary_id FROM vec_summary_embeddings"), std::vector<std::string>{id});
  // The stored vector is the embedder's vector of the summary.
  auto stored = db_.connection()->query_one("SELECT embedding FROM vec_summary_embeddings");
  ASSERT_TRUE(stored && *stored);
  // Embedding the trimmed sentence again and encoding it the same way gives the bytes to compare.
  const std::string expected_bytes =
      vector::encode_embedding_blob(embed("The user planned the zanzibarquokka launch."));
  EXPECT_EQ((*stored)->bytes("embedding").value_or(db::Blob{}), db::Blob(expected_bytes.begin(), expected_bytes.end()));
  EXPECT_EQ(expected_bytes.size(), 384u * 4);

  // Twenty: a second row from the last ten only; the first stays.
  add_messages("s", 10, 11);
  summarise("s");
  ASSERT_EQ(llama_.requests().size(), 2u);
  // Message 11 follows the prefix directly, which proves that messages 1 to 10 were left out.
  EXPECT_TRUE(transcripts()[1].starts_with("Summarise this conversation:\n\nuser: s message 11\n"));
  EXPECT_TRUE(transcripts()[1].ends_with("\nassistant: s message 20"));
  EXPECT_EQ(column("SELECT turn_count FROM chat_summaries ORDER BY id"), (std::vector<std::string>{"10", "20"}));

  const std::string log = capture.sink().text();
  // The trimmed sentence has 43 bytes; with its two leading spaces and the newline it would have
  // 46.
  EXPECT_NE(log.find("[episodic] Summarised session s (10 turns): 43"), std::string::npos) << log;
  EXPECT_NE(log.find("[episodic] Embedded summary " + id + " into vec_summary_embeddings"), std::string::npos);
  // The summary's words never reach the log.
  EXPECT_EQ(log.find("zanzibarquokka"), std::string::npos) << log;
}

TEST_F(Summaries, LongMessagesAreCutAndEmptyOrUnembeddableSummariesSaySo) {
  log::CaptureScope capture;
  // 1 + 250 two-byte characters: cut at 199 bytes, not inside a character.
  std::string long_message = "a";
  for (int i = 0; i < 250; ++i) long_message += "\xC3\xA9";
  // Nine short messages and the long one make ten. None is added later, so each further call in
  // this test passes the count check again.
  add_messages("cut", 9);
  add_message("cut", "assistant", long_message);
  llama_.route("POST", "/v1/chat/completions", completion_reply(" \n\t "));
  summarise("cut");
  ASSERT_EQ(llama_.requests().size(), 1u);
  std::string cut = "a";
  // 1 + 99 * 2 gives 199 bytes; a cut at 200 would split the hundredth two-byte character.
  for (int i = 0; i < 99; ++i) cut += "\xC3\xA9";
  auto body = json::parse(llama_.requests()[0].body);
  ASSERT_TRUE(body);
  EXPECT_TRUE((*body)["messages"][1]["content"].if_string()->ends_with("\nassistant: " + cut));
  // White space only: nothing stored, nothing logged.
  EXPECT_TRUE(column("SELECT id FROM chat_summaries").empty());

  // Without AVX2 the row stays without a vector.
  avx2_ = false;
  // Setting the route again replaces the earlier reply. The request itself still succeeds, so the
  // summary is stored and only its vector is left out.
  llama_.route("POST", "/v1/chat/completions", completion_reply("A short summary."));
  summarise("cut");
  EXPECT_EQ(column("SELECT summary FROM chat_summaries"), std::vector<std::string>{"A short summary."});
  EXPECT_TRUE(column("SELECT summary_id FROM vec_summary_embeddings").empty());
  EXPECT_NE(capture.sink().text().find("[episodic] Skipping summary embedding — nomic-embed-text unavailable"),
            std::string::npos);

  // A server error or a refused row: nothing more.
  llama_.route("POST", "/v1/chat/completions", completion_reply("x"));
  auto c = db_.connection();
  // The trigger makes the insert fail inside SQLite, and its message must turn up in the warning.
  ASSERT_TRUE(
      c->execute_batch("CREATE TRIGGER refuse_summaries BEFORE INSERT ON chat_summaries "
                       "BEGIN SELECT RAISE(ABORT, 'summaries refused'); END"));
  summarise("cut");
  const std::string log = capture.sink().text();
  EXPECT_NE(log.find("[episodic] Failed to persist summary: "), std::string::npos) << log;
  EXPECT_NE(log.find("summaries refused"), std::string::npos) << log;
  // The status is tested before the body is read, so a 500 ends the step even though `{}` is valid
  // JSON.
  llama_.route("POST", "/v1/chat/completions", testing::FakeResponse::json("{}", 500));
  summarise("cut");
  // The one row is `A short summary.` from before the trigger.
  EXPECT_EQ(column("SELECT COUNT(*) FROM chat_summaries"), std::vector<std::string>{"1"});
}

}  // namespace
}  // namespace kestro::query_session
