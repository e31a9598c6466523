/*
 * Drives the goal planner against a fake llama-server and compares the requests, events, task row
 * and captured output it leaves behind. The fake tells the kinds of call apart by their system
 * prompt, so a test can script each kind of answer and then assert the exact order of calls. Some
 * tests call the planner for its result alone, while others go through the step runner to see what
 * an attempt does to the row. Time comes from a clock the test moves itself.
 */
#include "agent/goal_plan.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "agent/scheduler.h"
#include "base/json/record.h"
#include "base/log.h"
#include "base/progress.h"
#include "task_queue/task_commands.h"
#include "tests/support/embed_test_world.h"
#include "tests/support/index_test_db.h"
#include "tests/support/temp_dir.h"

namespace kestro::agent {
namespace {

using namespace std::chrono_literals;
using kestro::testing::FakeResponse;
using kestro::testing::RecordedRequest;
using testing::EmbedWorld;

// Folds a result into one string, so that answers and errors can be compared the same way.
std::string outcome(const Result<std::string>& r) { return r ? *r : "ERR: " + r.error().message; }

// json::write quotes and escapes the content, so a reply may hold line breaks and still be valid
// JSON.
FakeResponse reply(const std::string& content) {
  return FakeResponse::json(R"({"choices":[{"message":{"role":"assistant","content":)" + json::write(content) + "}}]}");
}

// What a model call is, by its system prompt.
enum class Call { kPlan, kStep, kCheck, kRetry, kSynthesis, kOther };

// A body that does not parse fails the test, yet an empty value is returned so that the caller can
// go on.
json::Value body_of(const RecordedRequest& request) {
  auto body = json::parse(request.body);
  EXPECT_TRUE(body) << request.body;
  return body ? *body : json::Value();
}
// The system message is sent first and the user message second; this helper and the next rely on
// that order.
std::string system_of(const RecordedRequest& r) {
  return std::string(body_of(r)["messages"][0]["content"].as_str().value_or(""));
}
std::string user_of(const RecordedRequest& r) {
  return std::string(body_of(r)["messages"][1]["content"].as_str().value_or(""));
}
// The planning, check and synthesis prompts have no placeholders and are compared whole. The step
// and retry prompts are filled in for each call, so only their fixed opening can be matched.
Call call_of(const RecordedRequest& r) {
  const std::string system = system_of(r);
  if (system == kPlanningPrompt) return Call::kPlan;
  if (system.starts_with("You are executing step ")) return Call::kStep;
  if (system == kCheckPrompt) return Call::kCheck;
  if (system.starts_with("Your previous attempt at this step was incorrect: ")) return Call::kRetry;
  if (system == kSynthesisPrompt) return Call::kSynthesis;
  return Call::kOther;
}

// The agent's world with a fake llama-server that answers each call by its
// kind; progress lines and log records captured.
struct PlanWorld {
  // The order of the members matters: the stream must exist before the scope that writes to it,
  // and the world, declared last, is destroyed first, while output is still being captured.
  kestro::testing::CapturedStream lines;
  // Both arguments are the same stream, so all progress text lands in one string in the order it
  // was written.
  progress::StreamScope progress{lines.get(), lines.get()};
  log::CaptureScope log{log::Level::kTrace};
  EmbedWorld world;

  using Answer = std::function<FakeResponse(Call, const RecordedRequest&)>;
  void answer(Answer answer) {
    // The handler keeps its own copy of `answer`, since it runs after this call has returned.
    // Tests call answer() again to change the script halfway.
    world.llama.route("POST", "/v1/chat/completions",
                      [answer](const RecordedRequest& r) { return answer(call_of(r), r); });
  }
  std::vector<Call> calls() const {
    std::vector<Call> out;
    for (const auto& r : world.llama.requests()) out.push_back(call_of(r));
    return out;
  }
  // Gives status, step index, retry count and error as one string, such as "RUNNING 3 0 null", or
  // "(none)" if the row cannot be read. In SQL, joining with NULL yields NULL, so without COALESCE
  // a row without an error would lose its whole text.
  std::string row(const std::string& id) {
    auto c = world.db.connection();
    auto row = c->query_one(
        "SELECT status || ' ' || step_index || ' ' || retry_count || ' ' || "
        "COALESCE(error_msg, 'null') AS v FROM task_queue WHERE id = ?1",
        id);
    return row && *row ? (*row)->text("v").value_or("") : "(none)";
  }
  // One attempt through the step runner and the program's executor.
  void run_step(const TaskRun& task, std::int64_t retry_count = 0) {
    // A promise cannot be copied, so the callback shares it through a pointer, which also keeps it
    // alive until the callback has run.
    auto ended = std::make_shared<std::promise<void>>();
    auto future = ended->get_future();
    run_task_step(world.app, world.db.pool(), execute_task,
                  task_queue::PickedTask{.id = task.id,
                                         .task_type = task.task_type,
                                         .payload = task.payload,
                                         .step_index = 0,
                                         .max_steps = task.max_steps,
                                         .retry_count = retry_count},
                  [ended] { ended->set_value(); });
    // Blocks until the end callback has fired, so the caller can read the row straight away.
    future.wait();
  }
  // Progress lines and log records together, for tests that look for text that must not appear in
  // either.
  std::string recorded() { return lines.text() + log.sink().text(); }
};

// In the first case "3. Fix" is dropped because only 3 bytes are left. The fourth mixes marks,
// indents and "\r\n" endings: " 4.):" goes entirely, and "STEP 5) Éat Lunch" comes out lower-cased
// beyond ASCII as "éat lunch".
TEST(ParsePlanSteps, KeepsNumberedAndStepLinesAndSkipsTheRest) {
  struct Case {
    std::string plan;
    std::vector<std::string> steps;
  } cases[] = {
      {"1. Search the web\n2) Compare prices\n- x\n3. Fix", {"Search the web", "Compare prices"}},
      {"Step 3: Write the Summary", {"write the summary"}},
      {"10:: Write the email", {"Write the email"}},
      {"  4.):  Pack bags  \r\n\r\nSTEP 5) Éat Lunch\r\nstep Call mum", {"Pack bags", "éat lunch", "call mum"}},
      {"Here is the plan.\n# Steps\n* item one\nStep: go", {}},
      {"12345", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_plan_steps(c.plan), c.steps) << c.plan;
}

// Covers the call on its own, without a plan around it. An empty content string is a good reply,
// while null content, no choices and an object without choices all give the same LLM_EMPTY error.
TEST(CallChatLlm, SendsTheBodyAndTellsEachFailureApart) {
  EmbedWorld world;
  Scheduler& scheduler = world.runtime.scheduler();
  auto ask = [&] {
    // The fresh token is never cancelled, so each failure here comes from the server's side.
    return outcome(call_chat_llm(scheduler, CancelToken(), {{"system", "be brief"}, {"user", "hi"}}, 0.3f));
  };
  struct Case {
    FakeResponse response;
    std::string expected;
  } cases[] = {
      {reply("  an answer\n"), "an answer"},
      {reply(""), ""},
      {FakeResponse::text("busy", 503), "ERR: LLM_ERROR 503 Service Unavailable: busy"},
      {FakeResponse::json(R"({"choices":[{"message":{"content":null}}]})"), "ERR: LLM_EMPTY: no content in response"},
      {FakeResponse::json(R"({"choices":[]})"), "ERR: LLM_EMPTY: no content in response"},
      {FakeResponse::json(R"({"error":"x"})"), "ERR: LLM_EMPTY: no content in response"},
  };
  for (const auto& c : cases) {
    // Setting the same route again replaces the previous answer, so each case sees only its own.
    world.llama.route("POST", "/v1/chat/completions", c.response);
    EXPECT_EQ(ask(), c.expected);
  }
  world.llama.route("POST", "/v1/chat/completions", FakeResponse::text("{not json"));
  // The `<< ask()` part is evaluated only if the expectation fails, so a passing run makes one
  // call here.
  EXPECT_TRUE(ask().starts_with("ERR: LLM_PARSE: ")) << ask();

  // The first request is enough, as each case sends the same body. Comparing the whole text pins
  // the key order and shows the temperature as 0.3 and no model or token limit.
  const RecordedRequest first = world.llama.requests().front();
  EXPECT_EQ(first.body,
            R"({"chat_template_kwargs":{"enable_thinking":false},"messages":[{"content":"be brief","role":"system"},)"
            R"({"content":"hi","role":"user"}],"stream":false,"temperature":0.3})");

  {
    // The address is the setting and the path joined as they stand.
    kestro::testing::ScopedEnv slash("LLAMA_SERVER_HOST", world.llama.url("/"));
    // The setting ends in "/" and the path begins with one, so the request arrives with two
    // slashes and needs a route of its own.
    world.llama.route("POST", "//v1/chat/completions", reply("joined"));
    EXPECT_EQ(ask(), "joined");
  }
  // Nothing accepts a connection at this address, so the error comes from the transport and not
  // from a reply.
  kestro::testing::ScopedEnv nowhere("LLAMA_SERVER_HOST", kestro::testing::refused_url());
  EXPECT_TRUE(ask().starts_with("ERR: LLM_UNREACHABLE: ")) << ask();
}

TEST(GoalPlan, RunsEachStepChecksItRetriesOnceAndSumsUp) {
  PlanWorld w;
  // A word that occurs in the plan and in the verdicts, and so must reach requests and events, but
  // must not turn up in progress lines or log records.
  const std::string canary = "zebracanary";
  // Step replies echo the step, which makes results traceable. The flights step fails both checks
  // and ends unverified; the hotel step passes at once with a lower-case "verified".
  w.answer([&](Call call, const RecordedRequest& r) {
    const std::string user = user_of(r);
    switch (call) {
      case Call::kPlan:
        return reply("Here you go:\n1. Find " + canary + " flights\n2. Book hotel");
      case Call::kStep:
        return reply("draft: " + user);
      case Call::kRetry:
        return reply("corrected flights");
      case Call::kCheck:
        return reply(user.starts_with("Step: Book hotel") ? "verified: ok" : "RETRY: wrong " + canary + " dates");
      case Call::kSynthesis:
        return reply("the final answer");
      case Call::kOther:
        break;
    }
    return FakeResponse::text("unexpected", 500);
  });
  const TaskRun task = w.world.task("  a trip  ", "PLANNING");
  EXPECT_EQ(outcome(w.world.run(task)), "the final answer");

  // Two steps give eight calls: the first takes four (step, check, retry, check), the second two,
  // with the plan before them and the synthesis after. The indexes below follow this order.
  EXPECT_EQ(w.calls(), (std::vector<Call>{Call::kPlan, Call::kStep, Call::kCheck, Call::kRetry, Call::kCheck,
                                          Call::kStep, Call::kCheck, Call::kSynthesis}));
  const auto requests = w.world.llama.requests();
  const std::string flights = "Find " + canary + " flights";
  EXPECT_EQ(user_of(requests[0]), "a trip");
  // The second check must judge the corrected text, not the first draft.
  EXPECT_EQ(user_of(requests[4]), "Step: " + flights + "\n\nResult:\ncorrected flights");
  // The verdict is quoted whole in the retry prompt, with its "RETRY:" opening.
  EXPECT_EQ(system_of(requests[3]), "Your previous attempt at this step was incorrect: RETRY: wrong " + canary +
                                        " dates\nRetry the step and correct the issue.");
  const std::string plan_context = "Goal: a trip\n\nPlan:\nHere you go:\n1. Find " + canary + " flights\n2. Book hotel";
  EXPECT_EQ(system_of(requests[1]), fmt::format(kStepPrompt, 2, plan_context));
  const std::string step2 = "\n\nStep 2: " + flights + "\nResult: [UNVERIFIED after 2 retries] corrected flights";
  // The second step sees the first one's final result with its unverified mark; neither the draft
  // nor the verdicts enter the context.
  EXPECT_EQ(system_of(requests[5]), fmt::format(kStepPrompt, 3, plan_context + step2));
  EXPECT_EQ(user_of(requests[7]), plan_context + step2 + "\n\nStep 3: Book hotel\nResult: draft: Book hotel");
  // One value for each call, in the order above. The closing brace in the search works because
  // temperature is the last key of the body.
  const std::vector<std::string> temperatures = {"0.3", "0.5", "0.1", "0.4", "0.1", "0.5", "0.1", "0.4"};
  for (std::size_t i = 0; i < requests.size(); ++i) {
    EXPECT_NE(requests[i].body.find(R"("temperature":)" + temperatures[i] + "}"), std::string::npos) << i;
  }

  EXPECT_EQ(
      w.world.events->lines(),
      (std::vector<std::string>{
          R"(task-planning {"goal":"a trip","phase":"PLANNING","taskId":"task-1"})",
          R"(task-progress {"maxSteps":10,"phase":"PLANNING","plan":[")" + flights +
              R"(","Book hotel"],"step":1,"taskId":"task-1"})",
          R"(task-progress {"currentStep":")" + flights +
              R"(","maxSteps":10,"phase":"EXECUTING","step":2,"taskId":"task-1"})",
          R"(task-progress {"maxSteps":10,"phase":"VERIFYING","step":2,"taskId":"task-1"})",
          R"(task-progress {"currentStep":"Book hotel","maxSteps":10,"phase":"EXECUTING","step":3,"taskId":"task-1"})",
          R"(task-progress {"maxSteps":10,"phase":"VERIFYING","step":3,"taskId":"task-1"})",
          R"(task-completed {"output":"the final answer","phase":"COMPLETED","taskId":"task-1"})"}));
  // Two steps after the plan end at index 3. The status stays RUNNING because the planner itself
  // does not complete the row.
  EXPECT_EQ(w.row(task.id), "RUNNING 3 0 null");

  // The progress lines give lengths, never a step or a reply.
  EXPECT_EQ(w.lines.text(),
            "[PLANNING] task=task-1 goal_len=6\n"
            "[PLANNING] task=task-1 plan_steps=2\n"
            "[PLANNING] task=task-1 executing step 2/3: 24 bytes\n"
            "[PLANNING] task=task-1 step 2 RETRY (1/2): 30 bytes\n"
            "[PLANNING] task=task-1 step 2 RETRY (2/2): 30 bytes\n"
            "[PLANNING] task=task-1 executing step 3/3: 10 bytes\n"
            "[PLANNING] task=task-1 step 3 VERIFIED (attempt 1)\n");
  EXPECT_EQ(w.recorded().find(canary), std::string::npos) << w.recorded();

  // A failed synthesis gives the joined step records.
  w.answer([&](Call call, const RecordedRequest& r) {
    if (call == Call::kPlan) return reply("1. Find flights\n2. Book hotel");
    if (call == Call::kStep) return reply("done " + user_of(r));
    // A check that fails with an error counts as verified, so the records below carry no
    // unverified mark.
    if (call == Call::kCheck) return FakeResponse::text("down", 500);
    return FakeResponse::text("down", 500);
  });
  EXPECT_EQ(outcome(w.world.run(w.world.task("a trip", "PLANNING"))),
            "**Step 2**: Find flights\ndone Find flights\n\n**Step 3**: Book hotel\ndone Book hotel");
}

TEST(GoalPlan, EndsBeforeAnyCallOnAnEmptyGoalAndWithTheCallsOwnErrors) {
  PlanWorld w;
  w.answer([](Call, const RecordedRequest&) { return reply("Sure! I can help with that."); });
  // A blank payload and a missing one give the same error, and the checks below show that neither
  // sent an event or a request.
  EXPECT_EQ(outcome(w.world.run(w.world.task("   ", "PLANNING"))), "ERR: PLANNING: empty goal payload");
  EXPECT_EQ(outcome(w.world.run(w.world.task(std::nullopt, "PLANNING"))), "ERR: PLANNING: empty goal payload");
  EXPECT_TRUE(w.world.events->lines().empty());
  EXPECT_TRUE(w.world.llama.requests().empty());

  EXPECT_EQ(outcome(w.world.run(w.world.task("compare prices", "PLANNING"))),
            "ERR: PLANNING: LLM produced no steps for goal: compare prices");
  // Now the planning call itself fails, and its error comes back without a prefix of the
  // planner's.
  w.answer([](Call, const RecordedRequest&) { return FakeResponse::text("busy", 503); });
  EXPECT_EQ(outcome(w.world.run(w.world.task("compare prices", "PLANNING"))),
            "ERR: LLM_ERROR 503 Service Unavailable: busy");
  // The two runs with a real goal each announced themselves before their call; neither got as far
  // as a plan.
  EXPECT_EQ(w.world.events->count("task-planning"), 2u);
  EXPECT_EQ(w.world.events->count("task-progress"), 0u);
}

TEST(GoalPlan, PausesAtTheStepLimitAndIsNotAnnouncedAsCompleted) {
  PlanWorld w;
  // Nine steps against a limit of 10 is the smallest plan that pauses: they would take the indexes
  // 2 to 10, and 10 is the limit.
  std::string nine;
  for (int i = 1; i <= 9; ++i) nine += fmt::format("{}. Do thing {}\n", i, i);
  w.answer([&](Call call, const RecordedRequest&) {
    if (call == Call::kPlan) return reply(nine);
    if (call == Call::kCheck) return reply("VERIFIED: fine");
    return reply("ok");
  });
  TaskRun task = w.world.task("nine things", "PLANNING");
  w.run_step(task);
  EXPECT_EQ(w.row(task.id), "PAUSED 10 0 null");
  // Eight steps ran, each with one check; the ninth is where it paused.
  EXPECT_EQ(w.world.llama.requests().size(), 1u + 8 * 2);
  const auto events = w.world.events->lines();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(),
            R"(agent-paused {"goal":"nine things","maxSteps":10,"remaining":1,"stepsComplete":10,"taskId":"task-1"})");
  EXPECT_EQ(w.world.events->count("task-completed"), 0u);
  EXPECT_NE(w.log.sink().text().find("[PLANNING] task=task-1 PAUSED at step 10/10 \u2014 awaiting user extension"),
            std::string::npos);
  // The runner reports the attempt as completed because a pause is returned as a plain result,
  // while the row keeps its PAUSED status.
  EXPECT_NE(w.lines.text().find("[AGENT] Task task-1 COMPLETED\n"), std::string::npos);

  // Continued, it plans again from the goal.
  ASSERT_TRUE(task_queue::continue_paused_task(w.world.db.pool(), task.id, 5));
  // Continuing puts the row back in the queue and leaves its step index at 10.
  EXPECT_EQ(w.row(task.id), "PENDING 10 0 null");
  {
    // The test calls the runner directly, so it marks the row as running itself.
    auto c = w.world.db.connection();
    ASSERT_TRUE(c->execute("UPDATE task_queue SET status = 'RUNNING' WHERE id = ?1", task.id));
  }
  // The test's own copy of the task needs the new limit too, 10 + 5, as the runner takes max_steps
  // from it.
  task.max_steps = 15;
  w.world.events->take();
  w.run_step(task);
  // The first run made 17 calls, 0 to 16, so call 17 opens the second run, and it is a new
  // planning call.
  EXPECT_EQ(w.calls().at(17), Call::kPlan);
  // The steps ran as 2 to 10; the 15 in the row equals the new limit, not the last step's index.
  EXPECT_EQ(w.row(task.id), "COMPLETED 15 0 null");
  EXPECT_EQ(w.world.events->count("task-completed"), 2u);

  // With a limit of 2, the pause comes right after the plan.
  TaskRun small = w.world.task("nine things", "PLANNING");
  small.max_steps = 2;
  const std::size_t before = w.world.llama.requests().size();
  EXPECT_EQ(outcome(w.world.run(small)), "PAUSED: reached step limit (2 steps). Use 'Continue +5 Steps' to resume.");
  // The first step has index 2, which is already the limit, so only the planning call is made and
  // all nine steps remain.
  EXPECT_EQ(w.world.llama.requests().size(), before + 1);
  EXPECT_EQ(w.world.events->lines().back(),
            R"(agent-paused {"goal":"nine things","maxSteps":2,"remaining":9,"stepsComplete":2,"taskId":"task-2"})");
  EXPECT_EQ(w.row(small.id), "PAUSED 2 0 null");
}

TEST(GoalPlan, ARunWhoseStepCallsAllFailedIsAFailedAttempt) {
  PlanWorld w;
  // The server goes away after the plan: every later call finds no answer.
  w.answer([](Call call, const RecordedRequest&) {
    if (call == Call::kPlan) return reply("1. Search the web\n2. Compare prices");
    FakeResponse gone;
    // The connection is dropped before a reply, which the caller sees as LLM_UNREACHABLE and not
    // as an HTTP error.
    gone.drop = FakeResponse::Drop::kBeforeReply;
    return gone;
  });
  const TaskRun task = w.world.task("compare prices", "PLANNING");
  w.run_step(task);
  const std::string row = w.row(task.id);
  // The index is 3 because failed steps are recorded like any others; the 1 is the retry this
  // attempt has used up.
  EXPECT_TRUE(row.starts_with("PENDING 3 1 LLM_UNREACHABLE: ")) << row;
  // Failed checks count as verified; no synthesis is asked for.
  EXPECT_EQ(w.calls(), (std::vector<Call>{Call::kPlan, Call::kStep, Call::kCheck, Call::kStep, Call::kCheck}));
  EXPECT_EQ(w.world.events->count("task-completed"), 0u);

  // One step answered: the run succeeds as before.
  int steps = 0;
  w.answer([&](Call call, const RecordedRequest&) {
    if (call == Call::kPlan) return reply("1. Search the web\n2. Compare prices");
    // The counter moves on step calls only, so the first step is answered and the second fails.
    if (call == Call::kStep && steps++ == 0) return reply("found it");
    return FakeResponse::text("down", 500);
  });
  // The failed step's error text stands as its result, and the synthesis, which also fails, is
  // replaced by the joined records.
  EXPECT_EQ(outcome(w.world.run(w.world.task("compare prices", "PLANNING"))),
            "**Step 2**: Search the web\nfound it\n\n**Step 3**: Compare prices\n"
            "STEP_FAILED: LLM_ERROR 500 Internal Server Error: down");
}

TEST(GoalPlan, AServerThatNeverAnswersIsCutAtTheRunnersLimit) {
  PlanWorld w;
  auto gate = std::make_shared<kestro::testing::Gate>();
  FakeResponse held = reply("1. Never");
  // The reply is held until the gate opens, so the planning call hangs for as long as the test
  // wants.
  held.hold = gate;
  w.world.llama.route("POST", "/v1/chat/completions", held);
  const TaskRun task = w.world.task("wait forever", "PLANNING");
  auto ended = std::make_shared<std::promise<void>>();
  auto future = ended->get_future();
  // PlanWorld::run_step would block until the attempt ends; here the clock has to move while it is
  // still running.
  run_task_step(w.world.app, w.world.db.pool(), execute_task,
                task_queue::PickedTask{.id = task.id,
                                       .task_type = task.task_type,
                                       .payload = task.payload,
                                       .step_index = 0,
                                       .max_steps = 10,
                                       .retry_count = 0},
                [ended] { ended->set_value(); });
  // The request must be out before the clock moves, so that the attempt is already waiting in its
  // call when the 59 seconds pass.
  w.world.llama.wait_for_requests(1);
  w.world.clock.advance(59s);
  // A short wait in real time shows that 59 seconds do not end the attempt; one more second
  // reaches the limit of 60, well before the 120 seconds of a single chat call.
  EXPECT_EQ(future.wait_for(50ms), std::future_status::timeout);
  w.world.clock.advance(1s);
  future.wait();
  // The step index is still 0, since no plan ever arrived.
  EXPECT_EQ(w.row(task.id), "PENDING 0 1 Tool timeout (60s exceeded)");
  // Lets the held reply go, so that the fake server is not left waiting when the world is torn
  // down.
  gate->release();
}

TEST(GoalPlan, AGoalWithoutStepsIsRetriedAndItsTextStaysOutOfTheLog) {
  PlanWorld w;
  w.answer([](Call, const RecordedRequest&) { return reply("I would rather chat about it."); });
  const TaskRun task = w.world.task("plan the secretword party", "PLANNING");
  w.run_step(task);
  // The row keeps the full error with the goal in it, whereas the progress line below gives only
  // the goal's length, 25 bytes.
  EXPECT_EQ(w.row(task.id), "PENDING 0 1 PLANNING: LLM produced no steps for goal: plan the secretword party");
  EXPECT_NE(w.lines.text().find("[AGENT] Task task-1 \u2192 PENDING retry 1/3: "
                                "PLANNING: LLM produced no steps for goal: (25 bytes)\n"),
            std::string::npos)
      << w.lines.text();
  EXPECT_EQ(w.recorded().find("secretword"), std::string::npos) << w.recorded();
}

}  // namespace
}  // namespace kestro::agent
