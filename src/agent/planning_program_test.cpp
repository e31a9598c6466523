// A planning task through the built program: `serve` from a private home
// with its llama-server address on a scripted fake that records every body,
// the task queued with `invoke task_create`, the events read from what
// serve writes, the row read through a pool.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "base/json/record.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/served_program.h"

namespace kestro::agent {
namespace {

using kestro::testing::FakeHttpServer;
using kestro::testing::FakeResponse;
using kestro::testing::RecordedRequest;

// json::write adds the quotes and escapes the content, so the line breaks in the plan reply below
// reach the program as \n inside one JSON string. The envelope has a single choice.
FakeResponse reply(const std::string& content) {
  return FakeResponse::json(R"({"choices":[{"message":{"role":"assistant","content":)" + json::write(content) + "}}]}");
}

// Content that is not a string reads as "", which matches none of the prompt prefixes tested in
// the route.
std::string message(const json::Value& body, int i) {
  return std::string(body["messages"][i]["content"].as_str().value_or(""));
}

// The events of one task, in the order serve wrote them.
std::vector<std::string> events_of(const std::string& err, const std::string& id) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < err.size()) {
    std::size_t end = err.find('\n', start);
    // A last line without a newline still counts: its end becomes err.size(), and start then moves
    // one past it, which ends the loop.
    if (end == std::string::npos) end = err.size();
    const std::string line = err.substr(start, end - start);
    // The line must begin with the event key, so other output mixed into the stream is skipped.
    // The quote after the id makes the whole id match, not just the beginning of a longer one.
    if (line.rfind(R"({"event":)", 0) == 0 && line.find(R"("taskId":")" + id + '"') != std::string::npos) {
      out.push_back(line);
    }
    start = end + 1;
  }
  return out;
}

TEST(PlanningProgram, APlannedGoalRunsItsStepsAgainstLlamaServerAndCompletes) {
  FakeHttpServer llama;
  testing::ServedProgram program({.env = {{"LLAMA_SERVER_HOST", llama.url()}}, .home = nullptr});
  ASSERT_TRUE(program.serving());
  auto pool = program.pool();
  ASSERT_TRUE(pool);

  // Each planning call is answered by its kind and noted with the step index
  // the row holds when it arrives.
  std::mutex mu;
  // bodies and seen grow together under mu, one entry for each recognised call. The temperature
  // check further down relies on that shared order.
  std::vector<std::string> bodies;
  std::vector<std::string> seen;
  llama.route("POST", "/v1/chat/completions", [&](const RecordedRequest& r) {
    auto body = json::parse(r.body);
    const std::string system = body ? message(*body, 0) : "";
    const std::string user = body ? message(*body, 1) : "";
    std::string kind;
    FakeResponse answer = reply("ok");
    // The kind of call is told only by how its system prompt begins. If a prompt's opening words
    // change in the program, its calls fall through to the last branch and vanish from seen.
    if (system.starts_with("You are a precise autonomous agent.")) {
      kind = "plan";
      // Both numbering styles, "1." and "2)", have to be accepted. The bullet "- x" and the item
      // "Fix" have to be left out: the expected progress event lists just the first two steps.
      answer = reply("1. Search the web\n2) Compare prices\n- x\n3. Fix");
    } else if (system.starts_with("You are executing step ")) {
      kind = "step";
      answer = reply("result of " + user);
    } else if (system.starts_with("You are a verification agent.")) {
      kind = "check";
      answer = reply("VERIFIED: good");
    } else if (system.starts_with("Synthesise the results")) {
      kind = "synthesis";
      answer = reply("the synthesis");
    } else {
      // Returning here keeps these requests out of bodies and seen, whose exact contents are
      // compared at the end.
      return answer;  // the program's own warm-up requests
    }
    auto c = pool->acquire();
    // No id is needed in the query because this test queues a single PLANNING task. A failed query
    // or a missing row is noted as -1, which shows up as a mismatch in seen.
    auto row = (*c)->query_one("SELECT step_index FROM task_queue WHERE task_type = 'PLANNING'");
    const std::int64_t step = row && *row ? (*row)->integer("step_index").value_or(-1) : -1;
    std::lock_guard lock(mu);
    bodies.push_back(r.body);
    seen.push_back(kind + " " + std::to_string(step));
    return answer;
  });

  auto created = program.invoke("task_create", R"({"taskType":"PLANNING","payload":"compare prices"})");
  ASSERT_EQ(created.exit_code, 0) << created.out;
  // The command prints the id as a JSON string, so character 0 is the opening quote and the 36
  // characters after it are the id.
  const std::string id = created.out.substr(1, 36);
  // Two such events are expected: one with the phase COMPLETED, and the plain one record_outcome
  // emits afterwards. Reading the output after only the first could miss the last line of the
  // list.
  ASSERT_TRUE(program.wait_for_err(R"("event":"task-completed")", 2)) << program.err();

  // Keys are compared as text, in alphabetical order, so "output" precedes "taskId" although
  // record_outcome inserts taskId first.
  const std::string progress = R"({"event":"task-progress","payload":{)";
  EXPECT_EQ(
      events_of(program.err(), id),
      (std::vector<std::string>{
          R"({"event":"task-planning","payload":{"goal":"compare prices","phase":"PLANNING","taskId":")" + id +
              R"("}})",
          progress +
              R"("maxSteps":10,"phase":"PLANNING","plan":["Search the web","Compare prices"],"step":1,"taskId":")" +
              id + R"("}})",
          progress + R"("currentStep":"Search the web","maxSteps":10,"phase":"EXECUTING","step":2,"taskId":")" + id +
              R"("}})",
          progress + R"("maxSteps":10,"phase":"VERIFYING","step":2,"taskId":")" + id + R"("}})",
          progress + R"("currentStep":"Compare prices","maxSteps":10,"phase":"EXECUTING","step":3,"taskId":")" + id +
              R"("}})",
          progress + R"("maxSteps":10,"phase":"VERIFYING","step":3,"taskId":")" + id + R"("}})",
          R"({"event":"task-completed","payload":{"output":"the synthesis","phase":"COMPLETED","taskId":")" + id +
              R"("}})",
          R"({"event":"task-completed","payload":{"output":"the synthesis","taskId":")" + id + R"("}})"}));

  // The log has the lengths of the goal and the steps, never their text.
  const std::string logged = program.log_text();
  // "Compare prices" is 14 bytes long. The 3/3 counts the planning as step 1 and the two plan
  // items as 2 and 3; it is not the maxSteps of 10 from the events.
  EXPECT_NE(logged.find("[PLANNING] task=" + id + " executing step 3/3: 14 bytes"), std::string::npos) << logged;
  // The search is case-sensitive, so the goal "compare prices" and the plan step "Compare prices"
  // are looked for separately.
  for (const char* text : {"compare prices", "Search the web", "Compare prices"}) {
    EXPECT_EQ(logged.find(text), std::string::npos) << text;
  }

  std::lock_guard lock(mu);
  // The row's index is one behind the event's during a step: the call for "Search the web" finds 1
  // in the row while its event says step 2. The index moves on only after the check, and the
  // synthesis finds 3.
  EXPECT_EQ(seen, (std::vector<std::string>{"plan 0", "step 1", "check 1", "step 2", "check 2", "synthesis 3"}));
  const std::vector<std::string> temperatures = {"0.3", "0.5", "0.1", "0.5", "0.1", "0.4"};
  ASSERT_EQ(bodies.size(), temperatures.size());
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    auto body = json::parse(bodies[i]);
    ASSERT_TRUE(body) << bodies[i];
    EXPECT_EQ((*body)["stream"], json::Value(false)) << bodies[i];
    EXPECT_EQ((*body)["chat_template_kwargs"].dump(), R"({"enable_thinking":false})") << bodies[i];
    EXPECT_EQ(body->find("model"), nullptr) << bodies[i];
    EXPECT_EQ(body->find("max_tokens"), nullptr) << bodies[i];
    // The closing brace makes temperature the last key and pins its printed form, so 0.3 written
    // with extra digits would fail.
    EXPECT_NE(bodies[i].find(R"("temperature":)" + temperatures[i] + "}"), std::string::npos) << bodies[i];
    // The four are messages, temperature, stream and chat_template_kwargs. A field added to the
    // request has to be allowed for here.
    EXPECT_EQ(body->size(), 4u) << bodies[i];
  }
  auto c = pool->acquire();
  auto row = (*c)->query_one("SELECT status || ' ' || step_index AS v FROM task_queue WHERE id = ?1", id);
  ASSERT_TRUE(row && *row);
  // Completion moves step_index to the task's max_steps, so the row ends at 10 and not at the 3
  // seen during the synthesis.
  EXPECT_EQ((*row)->text("v").value_or(""), "COMPLETED 10");
}

// The log is plain text: an agent's web-search query and the path an
// fs_read task was given never reach it, whatever becomes of the tasks.
TEST(ToolTasksProgram, NeitherAWebSearchQueryNorAReadPathReachesAnyLogFile) {
  testing::ServedProgram program({.env = {}, .home = nullptr});
  ASSERT_TRUE(program.serving());
  const std::string query_canary = "canary-query-41b7";
  const std::string path_canary = "canary-path-93ce";
  // The canary is part of the file name, so any log line that quotes the path, even only its last
  // component, would contain it.
  const std::string file = (program.home()->path() / (path_canary + ".txt")).string();
  { std::ofstream(file) << "notes"; }
  std::vector<std::string> ids;
  for (const std::string& args :
       {R"({"taskType":"web_search","payload":")" + query_canary + R"( clinic opening hours"})",
        R"({"taskType":"fs_read","payload":")" + file + R"("})"}) {
    auto created = program.invoke("task_create", args);
    ASSERT_EQ(created.exit_code, 0) << created.out;
    ids.push_back(created.out.substr(1, 36));
  }
  // Each has run once: its outcome line is out.
  for (const std::string& id : ids) {
    // In record_outcome the arrow follows the id in the retry and dead-letter lines, not in the
    // COMPLETED line. The retry line also carries the error, cut down by loggable_error, which is
    // a place where a path or query could show.
    EXPECT_TRUE(program.wait_for_log("[AGENT] Task " + id + " \u2192 ")) << program.log_text();
  }
  const std::string logged = program.log_text();
  // These two checks show that both tools did write their lines, so the absence of the canaries
  // below is not just the absence of logging.
  EXPECT_NE(logged.find("[TOOL:web_search] task=" + ids[0] + " query_len="), std::string::npos) << logged;
  EXPECT_NE(logged.find("path_len="), std::string::npos) << logged;
  for (const std::string& canary : {query_canary, path_canary}) {
    EXPECT_EQ(logged.find(canary), std::string::npos) << canary << " in:\n" << logged;
  }
}

}  // namespace
}  // namespace kestro::agent
