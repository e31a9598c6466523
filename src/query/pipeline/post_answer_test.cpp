// The memory job (summary, then facts) against a scripted llama-server, and
// the trace tasks, on a test vault with the fixture sentence model.
#include "query/pipeline/post_answer.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/blake3.h"
#include "base/log.h"
#include "query/semantic/facts.h"
#include "tests/support/memory_test_fixture.h"
#include "tests/support/wait.h"

namespace kestro::query {
namespace {

using testing::completion_reply;
using testing::FakeResponse;

// Runs the job on the calling thread with a token nobody cancels, so a test can check its effects
// as soon as run_job returns.
class PostAnswer : public testing::SessionMemoryTest {
 protected:
  void run_job(const std::string& session) { run_memory_job(app_, pool(), session, CancelToken()); }
  // Summary and fact requests share one path, so the fact ones are picked out by a phrase of their
  // system prompt.
  std::vector<testing::RecordedRequest> fact_requests() const {
    std::vector<testing::RecordedRequest> out;
    for (auto& r : llama_.requests()) {
      if (r.body.find("fact extractor") != std::string::npos) out.push_back(r);
    }
    return out;
  }
  std::vector<std::string> facts() const {
    // One decimal makes a whole confidence read "1.0", and the sort makes the expected lists
    // independent of the order of insertion. A NULL in a joined column would turn the whole text
    // NULL.
    return column(
        "SELECT category || '|' || key || '|' || value || '|' || printf('%.1f', confidence) || '|' || "
        "source_session_id FROM agent_facts ORDER BY category, key");
  }
};

TEST_F(PostAnswer, FactsAreAskedForEveryEighthMessageFromTheLastTwenty) {
  log::CaptureScope capture;
  llama_.route("POST", "/v1/chat/completions", completion_reply("[]"));
  add_messages("five", 5);
  run_job("five");
  add_messages("twelve", 12);
  run_job("twelve");
  // Neither session is due: 5 and 12 are not multiples of 8. Only the one with twelve messages
  // logs the skip.
  EXPECT_TRUE(llama_.requests().empty());
  EXPECT_NE(capture.sink().text().find("[facts] skipped at 12 messages — extraction runs every 8"), std::string::npos);
  EXPECT_EQ(capture.sink().text().find("skipped at 5 "), std::string::npos);

  // 24 rows, one of them a system row among the last twenty.
  add_messages("t", 22);
  add_message("t", "system", "be brief");
  add_message("t", "user", "last question");
  run_job("t");
  const auto requests = fact_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/v1/chat/completions");
  auto body = json::parse(requests[0].body);
  ASSERT_TRUE(body);
  EXPECT_EQ(query_semantic::kFactExtractionPrompt.size(), 844u);
  EXPECT_EQ(*(*body)["messages"][0]["content"].if_string(), query_semantic::kFactExtractionPrompt);
  EXPECT_EQ(*(*body)["messages"][0]["role"].if_string(), "system");
  std::string excerpt = "Extract facts from this conversation:\n\n";
  // Odd messages are the user's. The window starts at message 5 and the system row, number 23, is
  // left out without an older message taking its place, so 19 entries remain.
  for (int i = 5; i <= 22; ++i) {
    excerpt += std::string(i % 2 ? "USER" : "ASSISTANT") + ": t message " + std::to_string(i) + "\n\n";
  }
  excerpt += "USER: last question";
  EXPECT_EQ(*(*body)["messages"][1]["content"].if_string(), excerpt);
  EXPECT_EQ((*body)["stream"].dump(), "false");
  EXPECT_EQ((*body)["temperature"].dump(), "0.0");
  EXPECT_EQ((*body)["max_tokens"].dump(), "512");
  EXPECT_EQ((*body)["cache_prompt"].dump(), "true");
  EXPECT_EQ((*body)["chat_template_kwargs"].dump(), R"({"enable_thinking":false})");
  // An empty array is a valid reply that stores nothing and logs no "stored" line.
  EXPECT_TRUE(facts().empty());
  EXPECT_EQ(capture.sink().text().find("[agent-facts] stored"), std::string::npos);
}

TEST_F(PostAnswer, RepliesAreCheckedFactByFact) {
  log::CaptureScope capture;
  const struct {
    std::string session;
    std::string reply;
  } runs[] = {
      // Fenced: not an array; only its length is logged.
      {"fenced", "```json\n[{\"category\":\"user_profile\",\"key\":\"secret\",\"value\":\"Ann\"}]\n```"},
      // The same pair twice keeps the second; "Business" and an empty key
      // are skipped; 7 is stored as it is.
      {"abcdefghijkl",
       R"([{"category":"user_profile","key":"name","value":"Ann"},{"category":"Business","key":"company","value":"Acme"},)"
       R"({"category":"temporal","key":"  ","value":"x"},{"category":"user_profile","key":" name ","value":" Anna ","confidence":7}])"},
      // No confidence, or one that is not a number: 1.0.
      {"noconf", R"([{"category":"preference","key":"format","value":"bullet points"},)"
                 R"({"category":"relationship","key":"manager","value":"Kim","confidence":"high"}])"},
  };
  for (const auto& run : runs) {
    llama_.route("POST", "/v1/chat/completions", completion_reply(run.reply));
    // 24 messages make extraction due in each session, so each scripted reply is really read.
    add_messages(run.session, 24);
    run_job(run.session);
  }
  // The fenced reply leaves no row. Key and value are trimmed, so " name " replaces "name" and
  // Anna takes the place of Ann.
  EXPECT_EQ(facts(), (std::vector<std::string>{"preference|format|bullet points|1.0|noconf",
                                               "relationship|manager|Kim|1.0|noconf",
                                               "user_profile|name|Anna|7.0|abcdefghijkl"}));
  const std::string log = capture.sink().text();
  EXPECT_NE(log.find("[agent-facts] LLM returned non-array: " + std::to_string(runs[0].reply.size())),
            std::string::npos)
      << log;
  // The newline right after "abcdefgh" shows the session id cut to eight characters. The count is
  // of facts written, not rows left: Ann and Anna are two writes to one row.
  EXPECT_NE(log.find("[agent-facts] stored 2 facts from session abcdefgh\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[agent-facts] stored 2 facts from session noconf"), std::string::npos) << log;
  // The log may hold lengths, counts and session ids, but no fact or message text. The last entry
  // is the start of a message, since the bare word is also a session id.
  for (const char* word : {"secret", "Ann", "Acme", "bullet", "Kim", "fenced message"}) {
    EXPECT_EQ(log.find(word), std::string::npos) << word;
  }
}

TEST_F(PostAnswer, AFailedOrSlowRequestIsOneWarning) {
  log::CaptureScope capture;
  auto gate = std::make_shared<testing::Gate>();
  FakeResponse held = completion_reply("[]");
  held.hold = gate;
  llama_.route("POST", "/v1/chat/completions", held);
  add_messages("slow", 16);
  // The held reply blocks the job, so it needs its own thread while this one moves the clock.
  std::thread job([&] { run_job("slow"); });
  // The request must have arrived before the clock moves, or the time could pass with nothing yet
  // to time out.
  llama_.wait_for_requests(1);
  clock_.advance(std::chrono::milliseconds(29999));
  EXPECT_EQ(capture.sink().text().find("[agent-facts]"), std::string::npos);
  // This completes 30000 ms, the limit. The join comes before the gate's release, so only the
  // timeout can have ended the request.
  clock_.advance(std::chrono::milliseconds(1));
  job.join();
  gate->release();
  EXPECT_NE(capture.sink().text().find("[agent-facts] extraction request failed or timed out"), std::string::npos);

  llama_.route("POST", "/v1/chat/completions", FakeResponse::json("{}", 503));
  // The session still has 16 messages, so it is due again: a failed extraction does not use up its
  // turn.
  run_job("slow");
  EXPECT_EQ(testing::count_of(capture.sink().text(), "[agent-facts] extraction request failed or timed out"), 2u);
  // A body that is not JSON ends the job silently.
  llama_.route("POST", "/v1/chat/completions", FakeResponse::text("not json"));
  run_job("slow");
  EXPECT_EQ(testing::count_of(capture.sink().text(), "[agent-facts]"), 2u);
}

TEST_F(PostAnswer, ACancelledJobWritesNothingMore) {
  auto gate = std::make_shared<testing::Gate>();
  FakeResponse held = completion_reply("A summary.");
  held.hold = gate;
  llama_.route("POST", "/v1/chat/completions", held);
  add_messages("forty", 40);  // both a summary and facts are due
  CancelToken cancel;
  std::thread job([&] { run_memory_job(app_, pool(), "forty", cancel); });
  llama_.wait_for_requests(1);
  // The one request so far is the summary's, still held. Joining before the release shows that the
  // cancel itself ends the wait, and the count of one below shows that the fact step sent nothing.
  cancel.cancel();
  job.join();
  gate->release();
  EXPECT_EQ(llama_.requests().size(), 1u);
  EXPECT_TRUE(column("SELECT id FROM chat_summaries").empty());
  EXPECT_TRUE(facts().empty());

  // Uncancelled, the same session gets both.
  llama_.route("POST", "/v1/chat/completions", [](const testing::RecordedRequest& r) {
    return r.body.find("fact extractor") != std::string::npos
               ? completion_reply(R"([{"category":"business","key":"company","value":"Acme"}])")
               : completion_reply("A summary.");
  });
  run_job("forty");
  // The cancelled run left nothing that stops a second one: all 40 messages are counted in the
  // summary.
  EXPECT_EQ(column("SELECT turn_count FROM chat_summaries"), std::vector<std::string>{"40"});
  EXPECT_EQ(facts(), std::vector<std::string>{"business|company|Acme|1.0|forty"});
}

TEST_F(PostAnswer, TheTraceRowItsAuditAndItsCompletion) {
  const std::string trace = start_trace(pool(), "s1", "CHAT", "gemma4:e2b");
  ASSERT_EQ(trace.size(), 36u);
  // In the 8-4-4-4-12 layout, index 14 is the first digit of the third group, which holds the
  // UUID's version.
  EXPECT_EQ(trace[14], '4');
  // This opens a second trace row, which is why the query below selects by trace id.
  EXPECT_NE(start_trace(pool(), "s1", "CHAT", "m"), trace);
  audit_answer(pool(), trace, "the question", "the answer", {});
  audit_answer(pool(), trace, "q2", "a2", {5, 8});
  finish_trace(pool(), trace, 321, kTraceCompleted);
  EXPECT_EQ(column("SELECT session_id || '|' || intent || '|' || model_id || '|' || status || '|' || total_ms || '|' "
                   "|| output_tokens FROM traces WHERE trace_id = '" +
                   trace + "'"),
            std::vector<std::string>{"s1|CHAT|gemma4:e2b|COMPLETED|321|0"});
  // The audit keeps a hash of each text, not the text. Only the second answer had chunks, so only
  // its row carries "[5,8]"; a question's row has NULL even then.
  EXPECT_EQ(column("SELECT role || '|' || content_hash || '|' || COALESCE(rag_chunk_ids, 'NULL') FROM prompt_audit "
                   "ORDER BY audit_id"),
            (std::vector<std::string>{
                "user|" + blake3_hex("the question") + "|NULL", "assistant|" + blake3_hex("the answer") + "|NULL",
                "user|" + blake3_hex("q2") + "|NULL", "assistant|" + blake3_hex("a2") + "|[5,8]"}));
}

}  // namespace
}  // namespace kestro::query
