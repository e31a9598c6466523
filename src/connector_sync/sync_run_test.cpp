/*
 * Checks sync runs by their traces: the connector row, the events sent, the log lines and what the
 * source was given. The fixture supplies a database, a scripted source and a clock that stands at
 * 2026-03-05 12:00:00 until a test moves it, which makes the expected times exact. Write failures
 * are produced by database triggers, so the real status statements run and are refused. The error
 * classes and the time conversion are also checked directly through tables of cases.
 */
#include "connector_sync/sync_run.h"

#include <gtest/gtest.h>

#include "connectors/sync_events.h"
#include "tests/support/connector_sync_world.h"
#include "vault/vault_documents.h"

namespace kestro::connector_sync {
namespace {

using namespace std::chrono_literals;
using std::string;
using std::vector;

// Adds short cuts to the shared world: run a stored connector, script a failure, refuse a status
// write, and build the expected error event.
class SyncRunTest : public testing::ConnectorSyncWorld {
 protected:
  // The record is read from the database at each call, so the run sees the row as the test has
  // just prepared it.
  std::string_view run(const string& id) { return sync_connector(app_, pool(), record(id), state().sources()); }
  ConnectorSyncState& state() { return *app_.state().get<ConnectorSyncState>(); }
  void fail_with(const string& error) {
    // The error is captured by copy because the behaviour is called later, after this function has
    // returned.
    source_.set_behaviour([error](const SourceRun&) -> Result<std::uint64_t> { return fail(error); });
  }
  // A trigger that refuses the status write of one state.
  void refuse_writes_of(const string& status) {
    // ABORT undoes the update and makes the given message its error, which the tests then find in
    // the log. The WHEN clause lets other states through, so refusing COMPLETE still allows the
    // SYNCING write before it. The trigger name is fixed, so one test can call this once.
    sql("CREATE TRIGGER refuse BEFORE UPDATE ON connectors WHEN NEW.sync_status = '" + status +
        "' BEGIN SELECT RAISE(ABORT, 'refused " + status + "'); END");
  }
  // Joined as plain text without JSON escaping, so the id and error must hold no quotes or
  // backslashes.
  string error_event(const string& id, const string& error) {
    return R"({"event":"connector-sync-error","payload":{"connector_id":")" + id + R"(","error":")" + error + R"("}})";
  }
};

// The unknown type falls through dispatch, is classed as transient and, with a count of 0, is
// retried 300 seconds after 12:00:00.
TEST_F(SyncRunTest, AnUnknownTypeIsRetriedInFiveMinutesWithoutTouchingASource) {
  add("c1");
  connectors::ConnectorRecord connector = record("c1");
  // Changed in the copy alone; the row keeps the type it was added with, and the run goes by the
  // record it is given.
  connector.connector_type = "nas-smb";
  EXPECT_EQ(sync_connector(app_, pool(), connector, state().sources()), "INCOMPLETE");
  // In SQL, joining with NULL gives NULL, so this comparison also shows that the four columns are
  // set.
  EXPECT_EQ(one("SELECT sync_status || ' ' || retry_count || ' ' || next_retry_at || ' ' || last_sync_error "
                "FROM connectors"),
            "INCOMPLETE 1 2026-03-05 12:05:00 INVALID_CONNECTOR_TYPE: Unknown connector_type: nas-smb");
  EXPECT_EQ(events_->lines(),
            vector<string>{error_event("c1", "INVALID_CONNECTOR_TYPE: Unknown connector_type: nas-smb")});
  EXPECT_TRUE(source_.runs().empty());
}

// Covers the edges of the three matching rules: a whole code against one with detail or a leading
// space, the prefix, the phrases inside a longer text, and a change of case for each. An empty
// error matches nothing and counts as transient.
TEST(SyncErrorClass, PermanentOnlyForWholeCodesThePrefixAndTheTwoPhrases) {
  const struct {
    std::string_view error;
    bool permanent;
  } cases[] = {
      {"SMB_AUTH_FAILED", true},
      {"GDRIVE_AUTH_EXPIRED", true},
      {"SMB_SHARE_NOT_FOUND", true},
      {"INVALID_CREDENTIALS", true},
      {"GDRIVE_AUTH_EXPIRED: the token could not be renewed", false},
      {"INVALID_CREDENTIALS: no NAS credentials stored", false},
      {" SMB_AUTH_FAILED", false},
      {"gdrive_auth_expired", false},
      {"SMB auth failed for user u", true},
      {"smb auth failed", false},
      {"Drive says: auth revoked by the user", true},
      {"Auth Revoked", false},
      {"HTTP 401 UNAUTHORIZED", true},
      {"401 unauthorized", false},
      {"NOT_AVAILABLE: nas_smb connectors are not available in this build", false},
      {"", false},
  };
  // The error text is printed on failure, since the loop would not show which case broke.
  for (const auto& c : cases) EXPECT_EQ(is_permanent_sync_error(c.error), c.permanent) << c.error;
}

// The clock does not move, so the waits can be read from 12:00:00: counts 0 and 1 give 12:05 and
// 12:30, while 2 and 7 both give 13:00. The stored count is one higher than before the run.
TEST_F(SyncRunTest, TransientFailuresBackOffByTheRetryCountReadBeforeTheRun) {
  const struct {
    std::int64_t retry_before;
    string next_retry_at;
  } cases[] = {
      {0, "2026-03-05 12:05:00"}, {1, "2026-03-05 12:30:00"}, {2, "2026-03-05 13:00:00"}, {7, "2026-03-05 13:00:00"}};
  fail_with("connection reset");
  for (const auto& c : cases) {
    // A separate id per case keeps the log lines apart, as the cases share one log.
    const string id = "r" + std::to_string(c.retry_before);
    add(id, "sync_status = 'INCOMPLETE', retry_count = " + std::to_string(c.retry_before));
    EXPECT_EQ(run(id), "INCOMPLETE");
    EXPECT_EQ(one("SELECT retry_count || ' ' || next_retry_at FROM connectors WHERE id = '" + id + "'"),
              std::to_string(c.retry_before + 1) + " " + c.next_retry_at);
    EXPECT_TRUE(log_count("[connector_sync] Transient error for " + id + " (retry " + std::to_string(c.retry_before) +
                          " → +") == 1)
        << log_text();
  }
  // A negative count takes neither of the first two steps and ends in the longest wait.
  EXPECT_EQ(retry_backoff_seconds(-1), 3600);
}

// The row starts with a count of 2 and a retry time in the past. FAILED leaves the count at 2 and
// removes the time, so the row no longer carries a time at which to try again.
TEST_F(SyncRunTest, APermanentFailureKeepsTheCountAndClearsTheRetryTime) {
  add("c1", "sync_status = 'INCOMPLETE', retry_count = 2, next_retry_at = '2026-03-05 11:00:00'");
  fail_with("GDRIVE_AUTH_EXPIRED");
  EXPECT_EQ(run("c1"), "FAILED");
  // The retry time is expected to be NULL and would turn the whole joined text into NULL without
  // coalesce.
  EXPECT_EQ(one("SELECT sync_status || ' ' || retry_count || ' ' || coalesce(next_retry_at, 'null') || ' ' || "
                "last_sync_error FROM connectors"),
            "FAILED 2 null GDRIVE_AUTH_EXPIRED");
  EXPECT_EQ(events_->lines(), vector<string>{error_event("c1", "GDRIVE_AUTH_EXPIRED")});
  EXPECT_EQ(log_count("[connector_sync] Permanent error for c1: GDRIVE_AUTH_EXPIRED"), 1u);
}

// Offsets are converted and can change the day: 23:20:30 at -01:30 is 00:50:30 on the next day.
// Fractions are cut, not rounded, so 23:59:59.999999 stays in the old year. A "T" form without an
// offset, a date that does not exist and a time without seconds are unreadable.
TEST_F(SyncRunTest, ModifiedSinceFromEitherStoredForm) {
  const struct {
    std::string_view stored;
    std::optional<string> since;
  } cases[] = {
      {"2024-03-05 10:20:30", "2024-03-05T10:20:30Z"},
      {"2024-03-05T10:20:30+02:00", "2024-03-05T08:20:30Z"},
      {"2024-03-05T10:20:30.5+02:00", "2024-03-05T08:20:30Z"},
      {"2024-03-05t23:20:30-01:30", "2024-03-06T00:50:30Z"},
      {"2024-03-05 10:20:30Z", "2024-03-05T10:20:30Z"},
      {"2024-12-31T23:59:59.999999Z", "2024-12-31T23:59:59Z"},
      {"yesterday", std::nullopt},
      {"2024-02-30 10:20:30", std::nullopt},
      {"2024-03-05T10:20:30", std::nullopt},
      {"2024-03-05 10:20", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(drive_modified_since(c.stored), c.since) << c.stored;
  EXPECT_EQ(log_count("[connector_sync] unreadable last_full_sync_at yesterday — full sync"), 1u) << log_text();

  // In a run: no date reads everything after one warning; absent reads
  // everything without one.
  add("bad", "last_full_sync_at = 'not a date'");
  add("never");
  add("since", "last_full_sync_at = '2024-03-05 10:20:30'");
  // The order of the ids matters, as the values the source received are compared in run order
  // below.
  for (const char* id : {"bad", "never", "since"}) EXPECT_EQ(run(id), "COMPLETE");
  EXPECT_EQ(source_.modified_since(),
            (vector<std::optional<string>>{std::nullopt, std::nullopt, string("2024-03-05T10:20:30Z")}));
  // Five unreadable texts in the table and the one in connector "bad" make six; "never" adds none
  // because it has no stored time to parse.
  EXPECT_EQ(log_count("unreadable last_full_sync_at"), 6u) << log_text();
  EXPECT_EQ(log_count("unreadable last_full_sync_at not a date — full sync"), 1u);
}

// The refused write leaves the old COMPLETE in place. The source must not run, since its work
// would then belong to a run the row does not show.
TEST_F(SyncRunTest, ARefusedStartWriteRunsNothingAndSendsNothing) {
  add("c1", "sync_status = 'COMPLETE', last_full_sync_at = '2026-03-01 00:00:00'");
  refuse_writes_of("SYNCING");
  EXPECT_EQ(run("c1"), "FAILED");
  EXPECT_TRUE(source_.runs().empty());
  EXPECT_TRUE(events_->lines().empty());
  EXPECT_EQ(one("SELECT sync_status FROM connectors"), "COMPLETE");
  EXPECT_EQ(log_count("[connector_sync] Failed to transition c1 to SYNCING: refused SYNCING"), 1u) << log_text();
}

// The start write passes the trigger and the final one does not, so the row is left at SYNCING
// while the caller is told COMPLETE. No error event is expected, because the source itself
// succeeded.
TEST_F(SyncRunTest, ARefusedCompleteWriteStillAnswersCompleteAndLeavesTheRowSyncing) {
  add("c1");
  refuse_writes_of("COMPLETE");
  EXPECT_EQ(run("c1"), "COMPLETE");
  EXPECT_EQ(one("SELECT sync_status FROM connectors"), "SYNCING");
  EXPECT_TRUE(events_->lines().empty());
  EXPECT_EQ(log_count("[connector_sync] Failed to mark c1 COMPLETE: refused COMPLETE"), 1u) << log_text();
}

// One error of each class is used, so that both branches of the failure path meet a refused write.
TEST_F(SyncRunTest, ARefusedFailureWriteStillSendsTheErrorEvent) {
  add("c1");
  add("c2");
  refuse_writes_of("INCOMPLETE");
  // A second trigger under its own name, because the helper's name is already taken in this test.
  sql("CREATE TRIGGER refuse_failed BEFORE UPDATE ON connectors WHEN NEW.sync_status = 'FAILED' "
      "BEGIN SELECT RAISE(ABORT, 'refused FAILED'); END");
  fail_with("timed out");
  EXPECT_EQ(run("c1"), "INCOMPLETE");
  fail_with("SMB_AUTH_FAILED");
  EXPECT_EQ(run("c2"), "FAILED");
  // Both rows still show the start write, the last one that was accepted.
  EXPECT_EQ(column("SELECT sync_status FROM connectors ORDER BY id"), (vector<string>{"SYNCING", "SYNCING"}));
  EXPECT_EQ(events_->lines(), (vector<string>{error_event("c1", "timed out"), error_event("c2", "SMB_AUTH_FAILED")}));
  EXPECT_EQ(log_count("[connector_sync] Failed to mark c1 INCOMPLETE: refused INCOMPLETE"), 1u) << log_text();
  EXPECT_EQ(log_count("[connector_sync] Failed to mark c2 FAILED: refused FAILED"), 1u) << log_text();
}

// The stored sync time is that of the start, 12:00:00, and updated_at is that of the final write,
// 100 seconds later at 12:01:40. Success also clears the count, error and retry time left by
// earlier failures.
TEST_F(SyncRunTest, LastFullSyncIsTheTimeOfTheStartWrite) {
  add("c1", "retry_count = 3, last_sync_error = 'x', next_retry_at = '2026-03-05 11:00:00'");
  source_.set_behaviour([this](const SourceRun&) -> Result<std::uint64_t> {
    // Moving the clock inside the source separates the start of the run from its end; otherwise
    // both times would be equal.
    clock_.advance(100s);
    return 0;
  });
  EXPECT_EQ(run("c1"), "COMPLETE");
  EXPECT_EQ(one("SELECT sync_status || ' ' || last_full_sync_at || ' ' || retry_count || ' ' || "
                "coalesce(last_sync_error, 'null') || ' ' || coalesce(next_retry_at, 'null') || ' ' || updated_at "
                "FROM connectors"),
            "COMPLETE 2026-03-05 12:00:00 0 null null 2026-03-05 12:01:40");
  EXPECT_TRUE(events_->lines().empty());
}

// The source stores the same external id twice per run. Each connector must end with one row
// holding the second title and content, and the same file name under another connector must stay a
// separate row.
TEST_F(SyncRunTest, DocumentsAreUpsertedPerConnectorAndTheEventsKeepTheirMemberOrder) {
  add("c1");
  add("c2");
  vector<string> first_ids;
  source_.set_behaviour([this, &first_ids](const SourceRun& run) -> Result<std::uint64_t> {
    const string& id = run.connector.id;
    connectors::emit_connector_sync_start(app_, id);
    KESTRO_TRY_STATUS(vault::store_connector_document(pool(), id, "a.txt", "A " + id, "first"));
    // Taken after the first store, so the comparison at the end shows that the second store kept
    // the row instead of replacing it with a new one.
    first_ids.push_back(one("SELECT rowid FROM vault_documents WHERE source = 'connector:" + id + "'"));
    connectors::emit_connector_sync_progress(app_, id, 1, 2);
    // Parts the two stores by a minute: for c1 indexed_at moves to 12:01:00 and updated_at stays
    // at 12:00:00. The clock is not set back, so c2 begins at 12:01:00.
    clock_.advance(60s);
    KESTRO_TRY_STATUS(vault::store_connector_document(pool(), id, "a.txt", "A2 " + id, "second"));
    connectors::emit_connector_sync_progress(app_, id, 2, 2);
    connectors::emit_connector_sync_complete(app_, id);
    return 2;
  });
  EXPECT_EQ(run("c1"), "COMPLETE");
  EXPECT_EQ(run("c2"), "COMPLETE");
  EXPECT_EQ(column("SELECT rowid FROM vault_documents ORDER BY rowid"), first_ids);
  EXPECT_EQ(column("SELECT source || ' ' || external_id || ' ' || title || ' ' || content || ' ' || "
                   "indexed_at || ' ' || updated_at || ' ' || coalesce(size_bytes, 'null') || ' ' || "
                   "coalesce(hash_blake3, 'null') || ' ' || coalesce(indexed_by_node_id, 'null') "
                   "FROM vault_documents ORDER BY rowid"),
            (vector<string>{"connector:c1 a.txt A2 c1 second 2026-03-05 12:01:00 2026-03-05 12:00:00 null null null",
                            "connector:c2 a.txt A2 c2 second 2026-03-05 12:02:00 2026-03-05 12:01:00 null null null"}));
  const auto lines = events_->lines();
  // Four events for each of two runs: start, two progress events and complete. They come from the
  // scripted source; the run itself adds none on success.
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[0], R"({"event":"connector-sync-start","payload":{"connector_id":"c1"}})");
  EXPECT_EQ(lines[1], R"({"event":"connector-sync-progress","payload":{"connector_id":"c1","indexed":1,"total":2}})");
  EXPECT_EQ(lines[3], R"({"event":"connector-sync-complete","payload":{"connector_id":"c1"}})");
  // The payloads on their own.
  EXPECT_EQ(json::write(connectors::ConnectorSyncProgressEvent{"c1", 3, 10}),
            R"({"connector_id":"c1","indexed":3,"total":10})");
  EXPECT_EQ(json::write(connectors::ConnectorSyncIdEvent{"c1"}), R"({"connector_id":"c1"})");
  EXPECT_EQ(json::write(connectors::ConnectorSyncErrorEvent{"c1", "GDRIVE_AUTH_EXPIRED"}),
            R"({"connector_id":"c1","error":"GDRIVE_AUTH_EXPIRED"})");
}

// Default-made sources are empty functions, so this takes the check that comes before the call,
// once for each known type.
TEST_F(SyncRunTest, WithoutASourceOfItsTypeARunIsRetriedLater) {
  add("n1");
  add("g1", "", "gdrive");
  for (const char* id : {"n1", "g1"}) {
    EXPECT_EQ(sync_connector(app_, pool(), record(id), ConnectorSources{}), "INCOMPLETE");
  }
  // Sorted by id, so g1 comes first although n1 ran first.
  EXPECT_EQ(column("SELECT last_sync_error FROM connectors ORDER BY id"),
            (vector<string>{"NOT_AVAILABLE: gdrive connectors are not available in this build",
                            "NOT_AVAILABLE: nas_smb connectors are not available in this build"}));
}

}  // namespace
}  // namespace kestro::connector_sync
