// The registry's commands and sync-now through the built program (`serve`
// from a private home, each call a `kestro_desktop invoke`), the table
// checked through a pool of the test's own.
#include <gtest/gtest.h>

#include <string>

#include "connectors/connector_commands.h"
#include "tests/support/served_program.h"
#include "tests/support/test_db.h"

namespace kestro::connectors {
namespace {

// Distinctive enough to search for: the test expects this text in the stored row, but not in the
// log or on the error stream.
constexpr std::string_view kPassword = "pw-7f3a9c-secret";

// The credentials are a JSON object held inside a JSON string, so their quotes are escaped once
// more than those around them. The password is spliced in as it stands and must therefore contain
// no quote or backslash.
std::string nas_params(const std::string& id) {
  return R"({"params":{"id":")" + id +
         R"(","connector_type":"nas_smb","display_name":"Office share",)"
         R"("credentials_json":"{\"host\":\"nas\",\"share\":\"docs\",\"username\":\"u\",\"password\":\")" +
         std::string(kPassword) + R"(\"}","root_path":"team"}})";
}

// One sequence on a single database, where each step builds on the rows left by the steps before
// it. At most one connector exists at a time: n1 is deleted before n2 is created, which is why
// several queries can leave out a WHERE clause and still expect one row.
TEST(ConnectorInvokeTest, RegistryCommandsWithMaskedPasswordsAndTheirFailureTexts) {
  testing::ServedProgram program;
  ASSERT_TRUE(program.serving());
  auto pool = program.pool();
  ASSERT_TRUE(pool);
  auto column = [&](const std::string& sql) { return testing::column_texts(*pool, sql); };
  const std::vector<std::string> none;

  // Both texts miss "gdrive" only by letter case or a trailing blank, so a match that folded case
  // or trimmed would wrongly accept them.
  for (std::string type : {"GDrive", "gdrive "}) {
    auto refused = program.invoke("connector_create", R"({"params":{"id":"g1","connector_type":")" + type +
                                                          R"(","display_name":"D","root_path":"root"}})");
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.out, "Unknown connector_type: " + type);
  }
  // The refusal must come before the insert, so no row may be left behind.
  EXPECT_EQ(column("SELECT id FROM connectors"), none);

  // Only the password's value is replaced; the other credentials stay readable and keep their
  // order.
  const std::string masked = R"("credentials_json":"{\"host\":\"nas\",\"share\":\"docs\",\"username\":\"u\",)"
                             R"(\"password\":\"********\"}")";
  auto created = program.invoke("connector_create", nas_params("n1"));
  ASSERT_EQ(created.exit_code, 0) << created.out;
  // The table sets both times on insert, so the expected text has to borrow them from the row. A
  // fresh row carries the same value in created_at and updated_at.
  const auto created_at = column("SELECT created_at FROM connectors WHERE id = 'n1'");
  ASSERT_EQ(created_at.size(), 1u);
  const std::string record = R"({"id":"n1","connector_type":"nas_smb","display_name":"Office share",)" + masked +
                             R"(,"root_path":"team","sync_status":"PENDING","last_full_sync_at":null,)"
                             R"("last_sync_error":null,"retry_count":0,"next_retry_at":null,"created_at":")" +
                             created_at[0] + R"(","updated_at":")" + created_at[0] + R"("})";
  EXPECT_EQ(created.out, record);
  EXPECT_EQ(program.invoke("connector_get", R"({"id":"n1"})").out, record);
  EXPECT_EQ(program.invoke("connector_list", "{}").out, "[" + record + "]");
  // The stored text keeps the password: the share source reads it.
  EXPECT_EQ(
      column("SELECT instr(credentials_json, '\"password\":\"" + std::string(kPassword) + "\"') > 0 FROM connectors"),
      std::vector<std::string>{"1"});

  // The second insert is stopped by the table's own constraint, and the database's message reaches
  // the caller unchanged.
  auto twice = program.invoke("connector_create", nas_params("n1"));
  EXPECT_EQ(twice.exit_code, 1);
  EXPECT_EQ(twice.out, "UNIQUE constraint failed: connectors.id");
  EXPECT_EQ(program.invoke("connector_get", R"({"id":"nobody"})").out, "null");

  // A due retry shows its password masked too.
  {
    // Forces a failed state straight into the table. The retry time lies far in the past so that
    // the row is due, and the non-zero count, error and full-sync time give the reset below
    // something to clear or keep. The block ends the use of the connection before the next command
    // runs.
    auto c = pool->acquire();
    ASSERT_TRUE(c);
    ASSERT_TRUE((*c)->execute_batch(
        "UPDATE connectors SET sync_status = 'FAILED', retry_count = 4, last_sync_error = 'SMB_AUTH_FAILED', "
        "next_retry_at = '2000-01-01 00:00:00', last_full_sync_at = '2026-01-02 03:04:05' WHERE id = 'n1';"
        "INSERT INTO vault_documents (source, external_id, title) VALUES ('connector:n1', 'a.txt', 'a');"));
  }
  auto due = program.invoke("connector_list_due_retry", "{}");
  EXPECT_NE(due.out.find(R"([{"id":"n1",)"), std::string::npos) << due.out;
  EXPECT_NE(due.out.find(masked), std::string::npos) << due.out;

  EXPECT_EQ(program.invoke("connector_reset", R"({"id":"n1"})").out, R"({"id":"n1","sync_status":"PENDING"})");
  // Reset clears the error, count and retry time but keeps the last full sync. The coalesce calls
  // are needed because joining a NULL with || would make the whole text NULL.
  EXPECT_EQ(column("SELECT sync_status || ' ' || retry_count || ' ' || coalesce(last_sync_error, 'null') || ' ' || "
                   "coalesce(next_retry_at, 'null') || ' ' || last_full_sync_at FROM connectors"),
            std::vector<std::string>{"PENDING 0 null null 2026-01-02 03:04:05"});

  auto unknown = program.invoke("connector_sync_now", R"({"id":"x"})");
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_EQ(unknown.out, "Connector x not found");

  EXPECT_EQ(program.invoke("connector_delete", R"({"id":"n1"})").out, "true");
  // Deleting an id that is already gone is an ordinary "false", not an error.
  EXPECT_EQ(program.invoke("connector_delete", R"({"id":"n1"})").out, "false");
  // Documents taken in from a connector outlive its row.
  EXPECT_EQ(column("SELECT source || ' ' || external_id FROM vault_documents"),
            std::vector<std::string>{"connector:n1 a.txt"});

  // A share connector without stored credentials is retried later, and its
  // error is sent to the window; no server is contacted.
  ASSERT_EQ(program
                .invoke("connector_create",
                        R"({"params":{"id":"n2","connector_type":"nas_smb","display_name":"Office share",)"
                        R"("credentials_json":null,"root_path":"team"}})")
                .exit_code,
            0);
  auto run = program.invoke("connector_sync_now", R"({"id":"n2"})");
  EXPECT_EQ(run.out, R"("INCOMPLETE")");
  // The count goes from 0 to 1 with this first incomplete run.
  EXPECT_EQ(column("SELECT sync_status || ' ' || retry_count || ' ' || last_sync_error FROM connectors"),
            std::vector<std::string>{"INCOMPLETE 1 INVALID_CREDENTIALS: no NAS credentials stored"});
  EXPECT_TRUE(program.wait_for_err(
      R"({"event":"connector-sync-error","payload":{"connector_id":"n2","error":"INVALID_CREDENTIALS: no NAS )"
      R"(credentials stored"}})"))
      << program.err();

  // The log names the count before the increment, 0, while the row already holds 1.
  EXPECT_TRUE(program.wait_for_log("[connector_sync] Transient error for n2 (retry 0 → +300s)")) << program.log_text();
  // Searched last, after the waits above, so that the output of the whole sequence is covered.
  EXPECT_EQ(program.log_text().find(kPassword), std::string::npos);
  EXPECT_EQ(program.err().find(kPassword), std::string::npos);
}

}  // namespace
}  // namespace kestro::connectors
