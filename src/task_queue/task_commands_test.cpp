/*
 * Calls the task commands by name with JSON arguments and checks both the answer and the stored
 * row. Rows in states that the commands cannot produce directly are planted with SQL, and columns
 * are read back the same way, so a wrong answer cannot hide a wrong row. The agent's continue
 * command is tested here too, because it changes the same table.
 */
#include "task_queue/task_commands.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "agent/agent_commands.h"
#include "base/log.h"
#include "tests/support/command_harness.h"
#include "tests/support/event_lines.h"

namespace kestro::task_queue {
namespace {

class TaskCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(register_task_commands(harness_.commands()));
    // Needed for `agent_continue`, which the last test calls.
    ASSERT_TRUE(agent::register_agent_commands(harness_.commands()));
    harness_.app().set_headless_sink(events_);
  }

  std::string answer(const std::string& name, const std::string& args = "{}") { return harness_.answer(name, args); }
  // Void because the ASSERT macros return without a value; a failure leaves this helper but not
  // the test that called it.
  void sql(const std::string& statement) {
    auto c = harness_.pool().acquire();
    ASSERT_TRUE((*c)->execute_batch(statement)) << statement;
  }
  std::string column(const std::string& id, const std::string& name) {
    auto c = harness_.pool().acquire();
    // `quote` gives the value as an SQL literal, so text arrives in single quotes, a number bare
    // and a null as NULL, and the three cannot be confused. The column name is joined into the
    // statement because a parameter can only stand for a value.
    auto row = (*c)->query_one("SELECT quote(" + name + ") AS v FROM task_queue WHERE id = ?1", id);
    if (!row || !*row) return "<none>";
    return (*row)->text("v").value_or("<error>");
  }
  std::int64_t rows() {
    auto c = harness_.pool().acquire();
    auto row = (*c)->query_one("SELECT COUNT(*) AS n FROM task_queue");
    return (*row)->integer("n").value_or(-1);
  }
  // A task in `status` with a cancellation time, a dead-letter reason, an
  // error, a start time and two failed attempts behind it.
  void put(const std::string& id, const std::string& status) {
    // Fills every column that a transition might clear or keep with a recognisable value.
    // `max_steps` is not set, so it takes the table's default of 10.
    sql(
        fmt::format("INSERT INTO task_queue (id, task_type, status, retry_count, error_msg, dead_letter_reason, "
                    "started_at, completed_at, step_index) VALUES ('{}', 'PLANNING', '{}', 2, 'E', 'R', "
                    "'2026-01-01 10:00:00', '2026-01-01 11:00:00', 3)",
                    id, status));
  }

  testing::CommandHarness harness_;
  std::shared_ptr<testing::EventLines> events_ = std::make_shared<testing::EventLines>();
};

TEST_F(TaskCommandsTest, CreateStoresDefaultsAndGetShowsTheRecord) {
  const std::string created = answer("task_create", R"({"taskType":"PLANNING","payload":"plan a trip"})");
  ASSERT_EQ(created.size(), 38u) << created;  // 36 characters in quotes
  const std::string id = created.substr(1, 36);
  // The version digit of a UUID follows groups of 8 and 4 characters and two hyphens, which puts
  // it at index 14.
  EXPECT_EQ(id[14], '4');
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos) << id;

  auto got = harness_.call("task_get", R"({"taskId":")" + id + R"("})");
  ASSERT_TRUE(got) << got.error().message;
  const json::Object& record = *got->if_object();
  std::vector<std::string> keys;
  for (const auto& member : record) keys.push_back(member.first);
  // Compares the order as well as the names, so moving a field in the record breaks this test.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"id", "task_type", "payload", "status", "priority", "step_index", "max_steps",
                                      "retry_count", "dead_letter_reason", "error_msg", "created_at", "completed_at"}));
  EXPECT_EQ(record.at("status"), json::Value("PENDING"));
  EXPECT_EQ(record.at("payload"), json::Value("plan a trip"));
  EXPECT_EQ(record.at("priority"), json::Value(0));
  EXPECT_EQ(record.at("max_steps"), json::Value(10));
  EXPECT_EQ(record.at("step_index"), json::Value(0));
  EXPECT_EQ(record.at("retry_count"), json::Value(0));
  EXPECT_TRUE(record.at("completed_at").is_null());
  EXPECT_EQ(record.at("created_at").if_string()->size(), 19u);  // YYYY-MM-DD HH:MM:SS
}

TEST_F(TaskCommandsTest, CreateStoresNumbersAsGivenAndRefusesOtherJsonTypesWritingNothing) {
  // Null counts as absent and gives the default, and an empty task type is accepted while a
  // missing one is refused. 1e3 is refused although its value is whole, because it is not written
  // as an integer.
  struct Case {
    std::string args;
    std::string priority;  // stored, or empty for a refusal
    std::string max_steps;
  } cases[] = {
      {R"({"taskType":"x","priority":-3,"maxSteps":0})", "-3", "0"},
      {R"({"taskType":"","payload":null,"priority":null})", "0", "10"},
      {R"({"taskType":"x","priority":2.5})", "", ""},
      {R"({"taskType":"x","priority":"5"})", "", ""},
      {R"({"taskType":"x","maxSteps":1e3})", "", ""},
      {R"({"payload":"p"})", "", ""},
  };
  for (const auto& c : cases) {
    // Counted before each call, so that a refusal can be shown to have inserted nothing.
    const std::int64_t before = rows();
    const std::string out = answer("task_create", c.args);
    if (c.priority.empty()) {
      // Searching backwards from position 0 can only match at the start, so this is a prefix test.
      EXPECT_EQ(out.rfind("ERR: invalid args `", 0), 0u) << c.args << " -> " << out;
      EXPECT_NE(out.find("for command `task_create`"), std::string::npos) << out;
      EXPECT_EQ(rows(), before) << c.args;
      continue;
    }
    ASSERT_EQ(out.size(), 38u) << c.args << " -> " << out;
    const std::string id = out.substr(1, 36);
    EXPECT_EQ(column(id, "priority"), c.priority) << c.args;
    EXPECT_EQ(column(id, "max_steps"), c.max_steps) << c.args;
    // The accepted rows give the payload as absent or as null, and both must be stored as NULL.
    EXPECT_EQ(column(id, "payload"), "NULL") << c.args;
  }
}

TEST_F(TaskCommandsTest, ListGivesTheTwoHundredNewestAndFiltersByExactStatus) {
  std::string values;
  // 250 rows are 50 more than the list returns, so the oldest, t000 to t049, must drop out and
  // t050 is the last one shown.
  for (int i = 0; i < 250; ++i) {
    if (i) values += ",";
    // Task i was created i minutes after midnight; every fifth one is RUNNING.
    values += fmt::format("('t{:03}', 'x', '{}', '2026-01-01 {:02}:{:02}:00')", i, i % 5 == 0 ? "RUNNING" : "PENDING",
                          i / 60, i % 60);
  }
  sql("INSERT INTO task_queue (id, task_type, status, created_at) VALUES " + values);

  auto all = harness_.call("task_list", "{}");
  ASSERT_TRUE(all) << all.error().message;
  const json::Array& list = *all->if_array();
  ASSERT_EQ(list.size(), 200u);
  EXPECT_EQ(*list.front().find("id")->if_string(), "t249");
  EXPECT_EQ(*list.back().find("id")->if_string(), "t050");

  // The match is case-sensitive, and an empty filter is still a filter rather than a request for
  // everything.
  EXPECT_EQ(answer("task_list", R"({"statusFilter":"pending"})"), "[]");
  EXPECT_EQ(answer("task_list", R"({"statusFilter":""})"), "[]");
  auto running = harness_.call("task_list", R"({"statusFilter":"RUNNING"})");
  ASSERT_TRUE(running);
  // Every fifth of 250 rows makes 50, under the limit, so all of them appear; the newest multiple
  // of five is 245.
  ASSERT_EQ(running->if_array()->size(), 50u);
  for (const auto& task : *running->if_array()) EXPECT_EQ(*task.find("status"), json::Value("RUNNING"));
  EXPECT_EQ(*running->if_array()->front().find("id")->if_string(), "t245");
}

TEST_F(TaskCommandsTest, GetOfAnUnknownIdFailsAndAMissingCreationTimeIsEmptyText) {
  EXPECT_EQ(answer("task_get", R"({"taskId":"nope"})"), "ERR: NOT_FOUND: Task 'nope' does not exist.");
  // The NULL has to be written explicitly, since leaving the column out would give the row a
  // creation time. The other columns show the table's defaults in the answer below.
  sql("INSERT INTO task_queue (id, task_type, created_at) VALUES ('old', 'x', NULL)");
  EXPECT_EQ(answer("task_get", R"({"taskId":"old"})"),
            R"({"id":"old","task_type":"x","payload":null,"status":"PENDING","priority":0,"step_index":0,)"
            R"("max_steps":10,"retry_count":0,"dead_letter_reason":null,"error_msg":null,"created_at":"",)"
            R"("completed_at":null})");
}

TEST_F(TaskCommandsTest, PauseResumeAndCancelFollowTheTransitionTableAndAnswerNull) {
  // Each command meets each status on a row of its own, 18 in all, so no result depends on an
  // earlier transition.
  const std::vector<std::string> statuses = {"PENDING", "RUNNING", "COMPLETED", "FAILED", "DEAD_LETTER", "PAUSED"};
  struct Command {
    std::string name;
    std::vector<std::string> accepts;
    std::string to;
  } commands[] = {
      {"task_pause", {"PENDING", "RUNNING"}, "PAUSED"},
      {"task_resume", {"FAILED", "PAUSED", "DEAD_LETTER"}, "PENDING"},
      {"task_cancel", {"PENDING", "PAUSED"}, "FAILED"},
  };
  int n = 0;
  for (const auto& command : commands) {
    for (const auto& status : statuses) {
      const std::string id = "t" + std::to_string(n++);
      put(id, status);
      // A refused transition answers null as well, so only the stored status checked below tells
      // the two apart.
      EXPECT_EQ(answer(command.name, R"({"taskId":")" + id + R"("})"), "null") << command.name << " " << status;
      const bool accepted = std::find(command.accepts.begin(), command.accepts.end(), status) != command.accepts.end();
      EXPECT_EQ(column(id, "status"), "'" + (accepted ? command.to : status) + "'") << command.name << " " << status;
      if (accepted && command.name == "task_resume") {
        // The attempt count starts over; the history of the task stays.
        EXPECT_EQ(column(id, "retry_count"), "0");
        EXPECT_EQ(column(id, "error_msg"), "NULL");
        EXPECT_EQ(column(id, "started_at"), "NULL");
        EXPECT_EQ(column(id, "completed_at"), "'2026-01-01 11:00:00'");
        EXPECT_EQ(column(id, "dead_letter_reason"), "'R'");
        EXPECT_EQ(column(id, "step_index"), "3");
      }
      if (accepted && command.name == "task_cancel") {
        EXPECT_EQ(column(id, "error_msg"), "'Cancelled by user'");
        // The cancel replaces the planted completion time with the current one; the exact value is
        // unknown, so only the change is checked.
        EXPECT_NE(column(id, "completed_at"), "'2026-01-01 11:00:00'");
      }
    }
    EXPECT_EQ(answer(command.name, R"({"taskId":"unknown"})"), "null");
  }
  // A running task cannot be cancelled, but pausing it first lets the cancel through.
  put("run", "RUNNING");
  // Answers null but changes nothing, as the next line shows.
  EXPECT_EQ(answer("task_cancel", R"({"taskId":"run"})"), "null");
  EXPECT_EQ(column("run", "status"), "'RUNNING'");
  EXPECT_EQ(answer("task_pause", R"({"taskId":"run"})"), "null");
  EXPECT_EQ(answer("task_cancel", R"({"taskId":"run"})"), "null");
  EXPECT_EQ(column("run", "status"), "'FAILED'");
}

// Extra steps below 1 are raised to 1, an absent or null value means 5, and larger values are used
// as given.
TEST_F(TaskCommandsTest, ContinueAddsAtLeastOneStepKeepsTheRetryCountAndRefusesATaskNotPaused) {
  struct Case {
    std::string extra;  // the extraSteps member, or empty
    int added;
  } cases[] = {{"0", 1}, {"-3", 1}, {"1", 1}, {"", 5}, {"null", 5}, {"20", 20}};
  // Opened before the first call so that the info lines written by the command are captured.
  log::CaptureScope capture(log::Level::kInfo);
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "p" + std::to_string(n++);
    put(id, "PAUSED");
    // The text starts with its own comma, so it can be added to the object or left out without
    // breaking the JSON.
    const std::string extra = c.extra.empty() ? "" : R"(,"extraSteps":)" + c.extra;
    EXPECT_EQ(answer("agent_continue", R"({"taskId":")" + id + "\"" + extra + "}"),
              fmt::format("\"Task {} resumed (+{} steps)\"", id, c.added))
        << c.extra;
    EXPECT_EQ(column(id, "status"), "'PENDING'");
    // The planted rows start at the default of 10, so 20 extra steps give 30 and -3 gives 11.
    EXPECT_EQ(column(id, "max_steps"), std::to_string(10 + c.added));
    EXPECT_EQ(column(id, "started_at"), "NULL");
    // Unlike `task_resume`, continuing leaves the two earlier attempts and the error text in
    // place.
    EXPECT_EQ(column(id, "retry_count"), "2");
    EXPECT_EQ(column(id, "error_msg"), "'E'");
    // Exactly one event is expected for each call. Taking the events also empties the list, so the
    // next round and the final check start clean.
    EXPECT_EQ(events_->take(),
              std::vector<std::string>{fmt::format(R"(agent-resumed {{"extraSteps":{},"taskId":"{}"}})", c.added, id)});
    EXPECT_NE(capture.sink().text().find(fmt::format("[PLANNING] task={} resumed with +{} steps budget", id, c.added)),
              std::string::npos);
  }
  // The loop already resumed p0 and it is PENDING now, so a second continue is refused with the
  // same text as an unknown id.
  EXPECT_EQ(answer("agent_continue", R"({"taskId":"p0"})"),
            "ERR: Task p0 is not PAUSED (already resumed or not found)");
  EXPECT_EQ(answer("agent_continue", R"({"taskId":"ghost","extraSteps":2})"),
            "ERR: Task ghost is not PAUSED (already resumed or not found)");
  // Neither refusal may announce a resumed task.
  EXPECT_TRUE(events_->take().empty());
}

}  // namespace
}  // namespace kestro::task_queue
