// submit_query in process through the real dispatcher: a migrated database,
// the orchestrator over a sensor folder of the test's, a scripted
// llama-server on loopback (chat answers stream; the session summary is the
// request that does not) and Ollama out of reach.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app_state/app_state.h"
#include "base/log.h"
#include "base/memory_lock.h"
#include "platform/fake/memory_credential_store.h"
#include "preempt/preempt.h"
#include "query/orchestrator/orchestrator.h"
#include "query/pipeline/pipeline.h"
#include "query/pipeline/post_answer.h"
#include "shell/dispatch.h"
#include "tests/support/command_harness.h"
#include "tests/support/event_lines.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_db.h"
#include "tests/support/wait.h"

namespace kestro::query {
namespace {

using kestro::testing::FakeHttpServer;
using kestro::testing::FakeResponse;
using kestro::testing::ScopedEnv;

// An answer as a server-sent event stream: one delta with the whole piece, then the [DONE] mark.
// The piece is dumped through json::Value so that quotes or line breaks in it stay valid JSON.
FakeResponse streamed(std::string_view piece) {
  FakeResponse response = FakeResponse::text(R"(data: {"choices":[{"delta":{"content":)" + json::Value(piece).dump() +
                                             "}}]}\n\ndata: [DONE]\n\n");
  response.headers = {{"Content-Type", "text/event-stream"}};
  return response;
}

class DriverTest : public ::testing::Test {
 protected:
  DriverTest() {
    app_.state().manage(pool_);
    app_.state().manage(std::static_pointer_cast<platform::CredentialStore>(store_));
    app_.state().manage(state_);
    app_.state().manage(spell_);
    app_.set_headless_sink(events_);
    // The null web-search client makes the web step fail without any network. The sensor folder
    // starts empty and belongs to the test, so the heat of the machine running it plays no part.
    state_->orchestrator->orchestrator = std::make_shared<QueryOrchestrator>(
        std::nullopt, nullptr, default_intent_rules(), platform::ThermalSensors(sensors_.path()));
    EXPECT_TRUE(register_pipeline_commands(app_.commands()));
    // Requests are told apart by a phrase of the summary prompt. A chat answer comes back at once,
    // while a summary is held at summary_gate_, which keeps the memory job in flight until a test
    // or the destructor opens the gate.
    llama_.route("POST", "/v1/chat/completions", [this](const testing::RecordedRequest& request) {
      if (request.body.find("concise summariser") == std::string::npos) return streamed("It is so.");
      FakeResponse held = FakeResponse::json(R"({"choices":[{"message":{"content":"A summary."}}]})");
      held.hold = summary_gate_;
      return held;
    });
  }
  // Runs before the members are destroyed. The post-answer gate is set through a free function and
  // would carry over into the next test; the summary gate may still be closed if an assertion
  // ended the test early, with a response waiting on it.
  ~DriverTest() override {
    set_post_answer_gate(nullptr);
    summary_gate_->release();
  }

  // The command's answer: the payload object's JSON text, or "ERR: " and the error.
  std::string ask(const std::string& text, const std::string& session, std::optional<bool> stream = std::nullopt) {
    json::Value args;
    args.member("text") = text;
    args.member("sessionId") = session;
    // With nullopt the member is left out of the arguments altogether, which is a different
    // request from sending false.
    if (stream) args.member("stream") = *stream;
    return testing::object_answer(testing::deliver_and_wait(app_, "submit_query", std::move(args)));
  }
  // `n` earlier messages of `session`.
  void add_messages(const std::string& session, int n) {
    // Written straight to the table, so no memory job or trace comes with them. Roles alternate
    // from "user": for n = 8 that makes four pairs, ending on an assistant message. A failed
    // ASSERT here leaves only this helper, not the calling test.
    auto c = pool_->acquire();
    ASSERT_TRUE(c);
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE((*c)->execute("INSERT INTO chat_messages (session_id, role, content) VALUES (?1, ?2, 'earlier')",
                                session, i % 2 == 0 ? "user" : "assistant"));
    }
  }
  std::vector<std::string> column(const std::string& sql) const { return testing::column_texts(*pool_, sql); }
  // Looks for the same phrase as the route in the constructor. If the summary prompt's wording
  // changes, both places must follow, or summaries would be answered as chat and counted as none.
  std::size_t summary_requests() const {
    std::size_t n = 0;
    for (const auto& r : llama_.requests()) n += r.body.find("concise summariser") != std::string::npos ? 1 : 0;
    return n;
  }

  // Members are built from top to bottom: dir_ before the pool inside it, and llama_ before the
  // variable that carries its address. Both variables and the log capture exist before runtime_
  // and app_, and outlast them at destruction.
  testing::TempDir dir_;
  std::shared_ptr<db::DbPool> pool_ = testing::migrated_test_pool(dir_ / "vault.db");
  testing::TempDir sensors_;
  FakeHttpServer llama_;
  std::shared_ptr<testing::Gate> summary_gate_ = std::make_shared<testing::Gate>();
  ScopedEnv llama_url_{"LLAMA_SERVER_URL", llama_.url()};
  ScopedEnv ollama_host_{"OLLAMA_HOST", testing::refused_url()};
  log::CaptureScope log_;
  Runtime runtime_;
  shell::AppHandle app_{runtime_};
  std::shared_ptr<platform::MemoryCredentialStore> store_ = std::make_shared<platform::MemoryCredentialStore>();
  std::shared_ptr<app_state::AppState> state_ = std::make_shared<app_state::AppState>();
  std::shared_ptr<app_state::SpellCorrectorSlot> spell_ = std::make_shared<app_state::SpellCorrectorSlot>();
  std::shared_ptr<testing::EventLines> events_ = std::make_shared<testing::EventLines>();
};

TEST_F(DriverTest, AHotMachineIsToldBeforeTheAnswerAndAMissingWindowChangesNothing) {
  const std::string lockout = R"(thermal-lockout {"max_temp":80.0,"mode":"Eco"})";
  struct Case {
    const char* millidegrees;
    bool sink;
    std::vector<std::string> events;
  };
  // The file holds thousandths of a degree: 80000 is 80.0 and raises nothing, 80500 is 80.5 and
  // raises the event, so the limit itself does not count as hot. The third case is as hot as the
  // second but has no sink to tell.
  const Case cases[] = {
      {"80000\n", true, {}},
      {"80500\n", true, {lockout}},
      {"80500\n", false, {}},
  };
  std::string first_payload;
  int i = 0;
  for (const auto& c : cases) {
    // A session of its own for each case, "t0" to "t2", keeps the earlier questions out of its
    // history.
    const std::string session = "t" + std::to_string(i++);
    testing::write_file(sensors_ / "class/thermal/thermal_zone0/temp", c.millidegrees);
    app_.set_headless_sink(c.sink ? events_ : nullptr);
    const std::string payload = ask("Which colour suits a study room", session);
    // No web-search client here: the web step fails, its query is cited.
    EXPECT_TRUE(payload.starts_with(
        R"({"citations":[{"kind":"web_query","query":"Which colour suits a study room"}],"model":")"))
        << payload;
    // The two checks leave out the model's name, which stands between them.
    EXPECT_TRUE(payload.ends_with(R"(","response":"It is so.","session_id":")" + session + "\"}")) << payload;
    std::vector<std::string> seen;
    // Other events are passed over, but the order of these two is kept, so a lockout sent after
    // the answer would fail the comparison.
    for (auto& line : events_->take()) {
      if (line.starts_with("thermal-lockout") || line.starts_with("chat-complete")) seen.push_back(line);
    }
    std::vector<std::string> expected = c.events;
    // The event must carry exactly the payload that the command returned.
    if (c.sink) expected.push_back("chat-complete " + payload);
    EXPECT_EQ(seen, expected) << c.millidegrees;
  }
}

// The memory job of an answer runs until the next question starts, in any
// session; one that has finished is left alone.
TEST_F(DriverTest, TheNextQuestionPreemptsTheMemoryJobOfTheLastAnswer) {
  // Nothing of another test's: a job an earlier test left in the slot may
  // still be running, and its preemption logs here too.
  preempt::preempt_background_job();
  const auto preempted = [&] { return testing::count_of(log_.sink().text(), std::string(preempt::kPreemptedLine)); };
  // A baseline, because the clearing call above may already have logged the same line into this
  // capture.
  const std::size_t before = preempted();
  add_messages("ten", 8);  // this answer makes ten: a summary is due
  ask("Summarise me", "ten");
  // Waits until the summary request has reached the server, so the job is surely in flight when
  // the next question arrives.
  ASSERT_TRUE(testing::eventually([&] { return summary_requests() == 1; }));

  ask("Something else", "other");
  // The held request is dropped from the client's side. The gate opens only after this wait;
  // opened earlier, it could let the summary through and the job finish, leaving nothing to
  // preempt.
  EXPECT_TRUE(testing::eventually([&] { return llama_.hang_ups() == 1; }));
  summary_gate_->release();
  EXPECT_EQ(preempted(), before + 1);
  EXPECT_TRUE(column("SELECT id FROM chat_summaries").empty());

  // The job of "other" (two messages: nothing due) ends by itself; the next
  // question finds it finished and logs nothing.
  ASSERT_TRUE(testing::eventually([] { return !preempt::background_job_running(); }));
  ask("And a third", "third");
  EXPECT_EQ(preempted(), before + 1);
}

// The command returns once both rows are stored; the trace's completion and
// the other tasks after the answer are nobody's to wait for.
TEST_F(DriverTest, TheAnswerReturnsBeforeTheTasksItStarts) {
  // Shared and captured by value, because the tasks waiting on it may still be using it when the
  // test body ends.
  auto latch = std::make_shared<testing::Gate>();
  set_post_answer_gate([latch] { latch->wait(); });
  const std::string payload = ask("Which colour suits a study room", "held");
  EXPECT_TRUE(payload.ends_with(R"(,"response":"It is so.","session_id":"held"})")) << payload;
  EXPECT_EQ(column("SELECT role FROM chat_messages WHERE session_id = 'held' ORDER BY id"),
            (std::vector<std::string>{"user", "assistant"}));
  // Still RUNNING with no audit rows, which shows that the answer above came back while the tasks
  // were held at the latch.
  EXPECT_EQ(column("SELECT status FROM traces"), std::vector<std::string>{"RUNNING"});
  EXPECT_EQ(column("SELECT COUNT(*) FROM prompt_audit"), std::vector<std::string>{"0"});
  latch->release();
  // Both conditions are polled together, since the order in which the tasks finish is not fixed.
  EXPECT_TRUE(testing::eventually([&] {
    return column("SELECT status FROM traces") == std::vector<std::string>{"COMPLETED"} &&
           column("SELECT COUNT(*) FROM prompt_audit") == std::vector<std::string>{"2"};
  }));
}

TEST_F(DriverTest, TwoQuestionsAtOnceInOneSessionEachGetTheirAnswerAndTrace) {
  std::vector<std::future<std::string>> answers;
  for (const char* text : {"First question", "Second question"}) {
    // The explicit launch policy gives each question its own thread. With the default policy the
    // calls could be deferred and run one after the other inside get().
    answers.push_back(std::async(std::launch::async, [this, text] { return ask(text, "both"); }));
  }
  for (auto& answer : answers) {
    EXPECT_TRUE(answer.get().ends_with(R"(,"response":"It is so.","session_id":"both"})"));
  }
  // Either question may be stored first, so the rows are sorted by content and not by id.
  EXPECT_EQ(column("SELECT content FROM chat_messages WHERE session_id = 'both' AND role = 'user' ORDER BY content"),
            (std::vector<std::string>{"First question", "Second question"}));
  EXPECT_EQ(column("SELECT COUNT(*) FROM chat_messages WHERE session_id = 'both' AND role = 'assistant'"),
            std::vector<std::string>{"2"});
  // Polled, because a trace is completed only after its answer has been returned.
  EXPECT_TRUE(testing::eventually([&] {
    return column("SELECT status FROM traces WHERE session_id = 'both'") == std::vector<std::string>(2, "COMPLETED");
  }));
  // Two distinct ids among the first hops mean that each question opened a trace of its own and
  // neither wrote into the other's.
  EXPECT_EQ(column("SELECT COUNT(DISTINCT trace_id) FROM trace_hops WHERE hop_seq = 0"), std::vector<std::string>{"2"});
}

TEST_F(DriverTest, TheStreamArgumentChangesNothing) {
  const std::optional<bool> streams[] = {true, false, std::nullopt};
  std::vector<std::string> payloads;
  for (std::size_t i = 0; i < 3; ++i) {
    const std::string session = "s" + std::to_string(i);
    std::string payload = ask("Which colour suits a study room", session, streams[i]);
    // Makes the payloads comparable by putting "S" in place of the session id. The length covers
    // both quotes: "s1" is two characters, so four are replaced.
    payloads.push_back(payload.replace(payload.find("\"" + session + "\""), session.size() + 2, "\"S\""));
    // COALESCE is needed because joining a NULL with || makes the whole row's text NULL in SQLite,
    // which would hide the other columns. The first round compares s0 with itself; the later two
    // do the real check.
    EXPECT_EQ(column("SELECT role || '|' || content || '|' || model_used || '|' || COALESCE(citations_json, 'NULL') "
                     "FROM chat_messages WHERE session_id = '" +
                     session + "' ORDER BY id"),
              column("SELECT role || '|' || content || '|' || model_used || '|' || COALESCE(citations_json, 'NULL') "
                     "FROM chat_messages WHERE session_id = 's0' ORDER BY id"));
  }
  EXPECT_EQ(payloads, std::vector<std::string>(3, payloads[0]));
  // Three questions with two rows each, so no setting of the argument stores an extra message.
  EXPECT_EQ(column("SELECT COUNT(*) FROM chat_messages"), std::vector<std::string>{"6"});
}

// A reader of the timings gets each question's steps in the driver's order,
// back to back within the question's own span; a direct answer's end with
// their step. With lock timing on, the question's memory locks are timed by
// name and no wait begins while one is held. Without a reader nothing is
// kept.
TEST_F(DriverTest, AQuestionsStepsAndLocksAreTimedForTheirReader) {
  std::mutex mu;
  std::vector<QueryTimings> seen;
  // The observer refers to mu and seen on this test's stack, so it has to be taken off before the
  // test returns.
  set_query_timings_observer([&](const QueryTimings& t) {
    std::lock_guard lock(mu);
    seen.push_back(t);
  });
  lock_timing::start();
  EXPECT_TRUE(ask("Which colour suits a study room", "timed").ends_with(R"(,"session_id":"timed"})"));
  // The sum is answered at the direct-answer step. Its payload closes right after the response,
  // where a full answer's closes with the session id.
  EXPECT_TRUE(ask("what is 2 plus 2?", "direct").ends_with(R"("response":"The answer is 4."})"));
  lock_timing::stop();
  set_query_timings_observer(nullptr);
  // Asked with the observer gone, so the count of two below also shows that this question was not
  // reported.
  ask("Nobody reads this one", "untimed");

  std::lock_guard lock(mu);
  ASSERT_EQ(seen.size(), 2u);
  const std::vector<QueryStage> every = {QueryStage::kSession,     QueryStage::kPreempt,      QueryStage::kScreen,
                                         QueryStage::kSpelling,    QueryStage::kDirectAnswer, QueryStage::kThermal,
                                         QueryStage::kHistory,     QueryStage::kRouting,      QueryStage::kTrace,
                                         QueryStage::kGroundTruth, QueryStage::kRetrieval,    QueryStage::kBriefing,
                                         QueryStage::kWebSearch,   QueryStage::kPrompt,       QueryStage::kCacheLookup,
                                         QueryStage::kCompletion,  QueryStage::kRowsAndSend};
  // The first five steps, kSession to kDirectAnswer: a direct answer stops there and must report
  // none of the later ones.
  const std::vector<QueryStage> direct(every.begin(), every.begin() + 5);
  for (const auto& [t, session, stages] :
       {std::tuple{seen[0], "timed", every}, std::tuple{seen[1], "direct", direct}}) {
    EXPECT_EQ(t.session_id, session);
    std::vector<QueryStage> ran;
    // Starts at the question's own beginning and then moves to each step's end. A step that begins
    // before the previous one has ended fails, while equal times pass, as a quick step may take no
    // measurable time.
    SteadyTime last = t.began;
    for (const auto& span : t.stages) {
      ran.push_back(span.stage);
      EXPECT_LE(last, span.began) << stage_name(span.stage);
      EXPECT_LE(span.began, span.ended) << stage_name(span.stage);
      last = span.ended;
    }
    EXPECT_LE(last, t.ended);
    EXPECT_EQ(ran, stages) << session;
  }
  std::vector<std::string> names;
  for (const auto& f : lock_timing::figures()) {
    names.push_back(f.name);
    EXPECT_GT(f.taken, 0u) << f.name;
  }
  // Only these three names are required; further locks may appear in the figures without failing
  // the test.
  for (const char* name : {"job slot", "orchestrator", "spell corrector"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
  }
  EXPECT_EQ(lock_timing::waits_under_memory_lock(), 0u);
}

}  // namespace
}  // namespace kestro::query
