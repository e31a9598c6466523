/*
 * Checks the masking of credentials directly, and the registry and its commands on a test
 * database. Most answers are fetched by command name and compared as text, which covers argument
 * reading and JSON writing as well as the command bodies. Rows are prepared with registry calls or
 * plain SQL, and a manual clock behind the database's time makes retry times exact to the second.
 */
#include "connectors/connector_commands.h"

#include <gtest/gtest.h>

#include <string>

#include "connectors/connector_registry.h"
#include "tests/support/command_harness.h"
#include "tests/support/db_clock.h"
#include "tests/support/test_db.h"

namespace kestro::connectors {
namespace {

using namespace std::chrono_literals;

// Each case pairs a stored text with what the UI gets. The match is on the exact top-level name,
// so "Password" and a nested "password" are left alone, while an unclosed object is masked as a
// whole.
TEST(ConnectorCredentials, ThePasswordIsMaskedAndTheRestWrittenAgainCompactly) {
  const struct {
    std::string_view stored;
    std::string_view shown;
  } cases[] = {
      {R"({ "host": "nas", "password": "s3cret", "username": "u" })",
       R"({"host":"nas","password":"********","username":"u"})"},
      // Members keep their order; a password of another type goes too.
      {R"({"username":"u","password":12,"host":"nas"})", R"({"username":"u","password":"********","host":"nas"})"},
      {R"({"password":null})", R"({"password":"********"})"},
      {R"({"host":"nas"})", R"({"host":"nas"})"},
      // Only the top-level member is the NAS password.
      {R"({"extra":{"password":"p"}})", R"({"extra":{"password":"p"}})"},
      {R"({"Password":"p"})", R"({"Password":"p"})"},
      // Anything that is not a JSON object says nothing of its text.
      {R"("s3cret")", "********"},
      {R"(["s3cret"])", "********"},
      {"password=s3cret", "********"},
      {R"({"password":"s3cret")", "********"},
      {"", "********"},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_credentials(c.stored), c.shown) << c.stored;
}

// Registers the commands anew for each test and offers short ways to call them and to look at the
// tables.
class ConnectorRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(register_connector_commands(harness_.commands())); }

  std::string answer(const std::string& name, const std::string& args = "{}") { return harness_.answer(name, args); }
  std::vector<std::string> column(const std::string& sql) { return testing::column_texts(harness_.pool(), sql); }
  // Takes a batch, so one text may hold several statements separated by semicolons.
  void sql(const std::string& statement) {
    auto c = harness_.pool().acquire();
    ASSERT_TRUE((*c)->execute_batch(statement)) << statement;
  }
  // Goes straight to the registry and so passes by the type check that connector_create makes.
  void create(const std::string& id, const std::string& type = "nas_smb") {
    ASSERT_TRUE(insert_connector(harness_.pool(), CreateConnectorParams{id, type, "N " + id, std::nullopt, "r"}));
  }

  // 2026-03-05 12:00:00 UTC.
  ManualClock clock_{SystemTime(std::chrono::sys_days(std::chrono::year(2026) / 3 / 5) + 12h)};
  // Declared after the clock it refers to and before the harness. Members are destroyed in reverse
  // order, so the harness goes first and the clock last.
  testing::DbClockScope db_clock_{clock_};
  testing::CommandHarness harness_;
};

// A wait of 300 seconds from 12:00:00 gives 12:05:00. The connector is not due after 299 seconds
// and is due at 300, so a time that has just been reached counts.
TEST_F(ConnectorRegistryTest, IncompleteRetriesAfterItsBackOffOnTheDatabaseClock) {
  create("c1");
  auto update = mark_connector_incomplete(harness_.pool(), "c1", "timed out", 300);
  ASSERT_TRUE(update);
  EXPECT_EQ(*update, (ConnectorStatusUpdate{"c1", "INCOMPLETE"}));
  EXPECT_EQ(column("SELECT next_retry_at || ' ' || retry_count || ' ' || last_sync_error FROM connectors"),
            std::vector<std::string>{"2026-03-05 12:05:00 1 timed out"});
  EXPECT_EQ(answer("connector_list_due_retry"), "[]");
  clock_.advance(299s);
  EXPECT_EQ(answer("connector_list_due_retry"), "[]");
  clock_.advance(1s);
  EXPECT_NE(answer("connector_list_due_retry").find(R"("id":"c1")"), std::string::npos);
}

// Each row is named after the reason it is in or out. "future" misses by one second, "no_time" and
// "failed" have no retry time, and "pending" and "complete" have a reached time but the wrong
// status.
TEST_F(ConnectorRegistryTest, TheDueListTakesOnlyReachedRetriesOfIncompleteOrFailedRowsEarliestFirst) {
  for (const char* id : {"later", "earlier", "failed_due", "future", "no_time", "pending", "complete", "failed"}) {
    create(id);
  }
  // "later" is created before "earlier", so the expected order of 10:00, 10:30 and 11:00 cannot
  // come from insertion order.
  sql("UPDATE connectors SET sync_status = 'INCOMPLETE', next_retry_at = '2026-03-05 11:00:00' WHERE id = 'later';"
      "UPDATE connectors SET sync_status = 'INCOMPLETE', next_retry_at = '2026-03-05 10:00:00' WHERE id = 'earlier';"
      "UPDATE connectors SET sync_status = 'FAILED', next_retry_at = '2026-03-05 10:30:00' WHERE id = 'failed_due';"
      "UPDATE connectors SET sync_status = 'INCOMPLETE', next_retry_at = '2026-03-05 12:00:01' WHERE id = 'future';"
      "UPDATE connectors SET sync_status = 'INCOMPLETE' WHERE id = 'no_time';"
      "UPDATE connectors SET next_retry_at = '2026-03-05 10:00:00' WHERE id = 'pending';"
      "UPDATE connectors SET sync_status = 'COMPLETE', next_retry_at = '2026-03-05 10:00:00' WHERE id = 'complete';");
  // Uses the real call instead of SQL, to show that a permanent failure leaves nothing for the due
  // list to pick up.
  ASSERT_TRUE(mark_connector_failed(harness_.pool(), "failed", "SMB_AUTH_FAILED"));
  auto due = list_connectors_due_retry(harness_.pool());
  ASSERT_TRUE(due);
  std::vector<std::string> ids;
  for (const auto& record : *due) ids.push_back(record.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"earlier", "failed_due", "later"}));
}

// Follows one connector through reset and two deletes, with an unknown id in between.
TEST_F(ConnectorRegistryTest, ResetAndDeleteAndTheirAnswersForUnknownIds) {
  create("c1");
  sql("UPDATE connectors SET sync_status = 'FAILED', retry_count = 4, last_sync_error = 'x', "
      "next_retry_at = '2026-03-05 13:00:00', last_full_sync_at = '2026-03-01 00:00:00';"
      "INSERT INTO vault_documents (source, external_id, title) VALUES ('connector:c1', 'a.txt', 'a');");
  EXPECT_EQ(answer("connector_reset", R"({"id":"c1"})"), R"({"id":"c1","sync_status":"PENDING"})");
  // Reset clears the count, error and retry time but keeps last_full_sync_at, so the next run can
  // still ask for changes since then.
  EXPECT_EQ(column("SELECT sync_status || ' ' || retry_count || ' ' || coalesce(last_sync_error, 'null') || ' ' || "
                   "coalesce(next_retry_at, 'null') || ' ' || last_full_sync_at FROM connectors"),
            std::vector<std::string>{"PENDING 0 null null 2026-03-01 00:00:00"});
  EXPECT_EQ(answer("connector_reset", R"({"id":"nobody"})"), R"({"id":"nobody","sync_status":"PENDING"})");
  EXPECT_EQ(answer("connector_get", R"({"id":"nobody"})"), "null");
  EXPECT_EQ(answer("connector_delete", R"({"id":"c1"})"), "true");
  EXPECT_EQ(answer("connector_delete", R"({"id":"c1"})"), "false");
  EXPECT_EQ(column("SELECT count(*) FROM connectors"), std::vector<std::string>{"0"});
  // Deleting the connector removes its own row; the document stored under its source name stays.
  EXPECT_EQ(column("SELECT source FROM vault_documents"), std::vector<std::string>{"connector:c1"});
}

TEST_F(ConnectorRegistryTest, CreateChecksTheTypeExactlyAndReadsTheRowBack) {
  // Left open after the type member's name, so that each case adds a quoted type and the closing
  // braces.
  const std::string base = R"({"params":{"id":"c1","display_name":"D","root_path":"r","connector_type":)";
  for (const char* type : {R"("GDrive")", R"("gdrive ")", R"("nas-smb")", R"("")"}) {
    // The substr call strips the quotes from the JSON text, since the error shows the bare type;
    // for the empty type nothing follows the colon and space.
    EXPECT_EQ(answer("connector_create", base + type + "}}"),
              "ERR: Unknown connector_type: " + std::string(type).substr(1, std::string(type).size() - 2));
  }
  EXPECT_EQ(column("SELECT count(*) FROM connectors"), std::vector<std::string>{"0"});
  const std::string created = answer("connector_create", base + R"("gdrive"}})");
  // Compares the beginning alone, up to created_at. PENDING, the count of 0 and the creation time
  // were not in the request, so they show that the row was read back.
  EXPECT_TRUE(created.starts_with(
      R"({"id":"c1","connector_type":"gdrive","display_name":"D","credentials_json":null,"root_path":"r",)"
      R"("sync_status":"PENDING","last_full_sync_at":null,"last_sync_error":null,"retry_count":0,)"
      R"("next_retry_at":null,"created_at":"2026-03-05 12:00:00")"))
      << created;
  // A missing member is the dispatcher's argument error.
  EXPECT_EQ(answer("connector_create", R"({"params":{"id":"c2"}})"),
            "ERR: invalid args `params` for command `connector_create`: missing field `connector_type`");
}

}  // namespace
}  // namespace kestro::connectors
