/*
 * Checks the lenient mapping from trace rows to JSON, first on payload text alone, then on rows
 * built in memory, then on rows read back from migrated tables. The in-memory rows can hold a
 * wrong type or lack a column, which makes the fallbacks easy to reach. The table test adds what
 * those rows cannot show: that the column names and aliases of real queries match the names the
 * mappers look up. Results are compared as dumped text, so key order counts as well.
 */
#include "observability/trace_rows.h"

#include <gtest/gtest.h>

#include <string>

#include "db/migrations.h"
#include "tests/support/test_db.h"

namespace kestro::observability {
namespace {

using std::int64_t;
using std::string;

TEST(TraceRows, HopPayloadIsOneWholeDocument) {
  // Beside valid documents of several types, the table has text left over after a complete value:
  // "42 43" must give null, not 42. White space around a document is accepted, but white space
  // alone is not a document.
  const struct {
    std::string_view stored;
    std::string_view expected;
  } cases[] = {
      {"42", "42"},
      {R"( {"a":1} )", R"({"a":1})"},
      {R"(["x",true])", R"(["x",true])"},
      {R"("text")", R"("text")"},
      {"null", "null"},
      {"", "null"},
      {"   ", "null"},
      {R"({"a":1} x)", "null"},
      {"not json", "null"},
      {"42 43", "null"},
  };
  for (const auto& c : cases) {
    // The stored text is streamed so that a failure names its case.
    EXPECT_EQ(parse_hop_payload(c.stored).dump(), c.expected) << c.stored;
  }
}

TEST(TraceRows, SummariesAreSortedAndLenient) {
  const std::vector<db::Row> rows = {
      {{"trace_id", string("tr1")},
       {"session_id", string("s1")},
       {"intent", string("vault")},
       {"model_id", string("qwen")},
       {"status", string("COMPLETED")},
       {"started_at", string("2026-01-01 10:00:00")},
       {"completed_at", string("2026-01-01 10:00:02")},
       {"total_ms", int64_t{2048}}},
      // A running trace of no session.
      {{"trace_id", string("tr2")},
       {"session_id", db::Null{}},
       {"intent", string("chat")},
       {"model_id", string("m")},
       {"status", string("RUNNING")},
       {"started_at", string("2026-01-01 11:00:00")},
       {"completed_at", db::Null{}},
       {"total_ms", db::Null{}}},
      // A total stored as text: only that member falls back.
      {{"trace_id", string("tr3")},
       {"session_id", string("s3")},
       {"intent", string("web")},
       {"model_id", string("m")},
       {"status", string("FAILED")},
       {"started_at", string("t")},
       {"completed_at", string("u")},
       {"total_ms", string("1200")}},
      // Other stored types that do not fit, and a missing column.
      {{"trace_id", string("tr4")},
       {"session_id", int64_t{4}},
       {"intent", 2.5},
       {"model_id", string("m")},
       {"status", string("FAILED")},
       {"started_at", string("t")},
       {"completed_at", int64_t{5}}},
  };
  const auto out = trace_summary_from_row(rows);
  ASSERT_EQ(out.size(), 4u);
  // The row lists trace_id first, but the text has it last, because keys come out sorted and not
  // in column order.
  EXPECT_EQ(out[0].dump(), R"({"completed_at":"2026-01-01 10:00:02","intent":"vault","model_id":"qwen",)"
                           R"("session_id":"s1","started_at":"2026-01-01 10:00:00","status":"COMPLETED",)"
                           R"("total_ms":2048,"trace_id":"tr1"})");
  // The three NULL columns part ways here: session_id is required text and gives "", while
  // completed_at and total_ms are optional and give null.
  EXPECT_EQ(out[1].dump(),
            R"({"completed_at":null,"intent":"chat","model_id":"m","session_id":"",)"
            R"("started_at":"2026-01-01 11:00:00","status":"RUNNING","total_ms":null,"trace_id":"tr2"})");
  // The text "1200" is not converted to a number, so total_ms is null. The times "t" and "u" pass
  // through unchanged, since the mapper does not check their form.
  EXPECT_EQ(out[2].dump(), R"({"completed_at":"u","intent":"web","model_id":"m","session_id":"s3",)"
                           R"("started_at":"t","status":"FAILED","total_ms":null,"trace_id":"tr3"})");
  // The integer 4 and the real 2.5 are not turned into text, so both required members are "". The
  // integer 5 in completed_at and the absent total_ms give null.
  EXPECT_EQ(out[3].dump(), R"({"completed_at":null,"intent":"","model_id":"m","session_id":"",)"
                           R"("started_at":"t","status":"FAILED","total_ms":null,"trace_id":"tr4"})");
  EXPECT_TRUE(trace_summary_from_row({}).empty());

  // The export's trace adds the token counts, as leniently.
  const db::Row with_tokens(
      {{"trace_id", string("tr5")}, {"input_tokens", int64_t{12}}, {"output_tokens", string("x")}});
  // This row has just three columns. The missing required ones give "", the missing optional ones
  // null, and the text "x" is no integer, so output_tokens is null beside a good input_tokens of
  // 12.
  EXPECT_EQ(trace_export_from_row(with_tokens).dump(),
            R"({"completed_at":null,"input_tokens":12,"intent":"","model_id":"","output_tokens":null,)"
            R"("session_id":"","started_at":"","status":"","total_ms":null,"trace_id":"tr5"})");
}

TEST(TraceRows, HopsAndAuditFromTheTables) {
  testing::TestDb db;
  ASSERT_TRUE(db::run_schema_migrations(db.connection()).has_value());
  // The trace goes in before the hops and audit rows that carry its id.
  ASSERT_TRUE(db->execute("INSERT INTO traces (trace_id, session_id, intent, model_id) "
                          "VALUES ('tr', 's', 'vault', 'm')")
                  .has_value());
  // Inserted in the order 1, 2, -4, so the query's ORDER BY has to move the last row to the front.
  // The payloads are an object, text that is not JSON, and the empty text.
  ASSERT_TRUE(db->execute("INSERT INTO trace_hops (trace_id, hop_seq, hop_type, payload, elapsed_ms, "
                          "created_at) VALUES ('tr', 1, 'route', '{\"intent\":\"vault\"}', 12, "
                          "'2026-01-01 10:00:00'), ('tr', 2, 'answer', 'plain words', NULL, "
                          "'2026-01-01 10:00:01'), ('tr', -4, 'odd', '', -7, '2026-01-01 10:00:02')")
                  .has_value());
  ASSERT_TRUE(db->execute("INSERT INTO prompt_audit (trace_id, role, content_hash, token_count, "
                          "rag_chunk_ids, created_at) VALUES ('tr', 'system', 'ab12', 300, '[1,2]', "
                          "'2026-01-01 10:00:00'), ('tr', 'user', 'cd34', NULL, NULL, "
                          "'2026-01-01 10:00:01')")
                  .has_value());

  // The alias matters: the mapper looks the column up as created_at, and an unnamed datetime(...)
  // expression would leave that member "".
  auto hop_rows = db->query(
      "SELECT hop_seq, hop_type, payload, elapsed_ms, "
      "datetime(created_at) AS created_at FROM trace_hops "
      "WHERE trace_id = ?1 ORDER BY hop_seq ASC",
      "tr");
  // The message after << is evaluated only when the assertion fails, so error() is not called on a
  // good result.
  ASSERT_TRUE(hop_rows.has_value()) << hop_rows.error().message;
  json::Array hops;
  // The returned vector lives until the loop ends, so its elements can be moved out.
  for (auto& hop : trace_hop_from_row(*hop_rows)) hops.push_back(std::move(hop));
  // Negative numbers pass through as stored: -7 is not clamped to 0 and -4 sorts first.
  EXPECT_EQ(
      json::Value(hops).dump(),
      R"([{"created_at":"2026-01-01 10:00:02","elapsed_ms":-7,"hop_seq":-4,"hop_type":"odd","payload":null},)"
      R"({"created_at":"2026-01-01 10:00:00","elapsed_ms":12,"hop_seq":1,"hop_type":"route","payload":{"intent":"vault"}},)"
      R"({"created_at":"2026-01-01 10:00:01","elapsed_ms":null,"hop_seq":2,"hop_type":"answer","payload":null}])");

  auto audit_rows = db->query(
      "SELECT role, content_hash, token_count, rag_chunk_ids, "
      "datetime(created_at) AS created_at FROM prompt_audit "
      "WHERE trace_id = ?1 ORDER BY created_at ASC",
      "tr");
  ASSERT_TRUE(audit_rows.has_value());
  const auto audit = prompt_audit_from_row(*audit_rows);
  ASSERT_EQ(audit.size(), 2u);
  // The chunk ids stay the stored text, not an array.
  EXPECT_EQ(
      audit[0].dump(),
      R"({"content_hash":"ab12","created_at":"2026-01-01 10:00:00","rag_chunk_ids":"[1,2]","role":"system","token_count":300})");
  EXPECT_EQ(
      audit[1].dump(),
      R"({"content_hash":"cd34","created_at":"2026-01-01 10:00:01","rag_chunk_ids":null,"role":"user","token_count":null})");

  // A NULL hop_seq gives 0, a missing payload column null.
  const auto bare = trace_hop_from_row({{{"hop_seq", db::Null{}}, {"hop_type", string("x")}}});
  // Here created_at is absent and falls back to "", while elapsed_ms, also absent, falls back to
  // null.
  EXPECT_EQ(bare.front().dump(), R"({"created_at":"","elapsed_ms":null,"hop_seq":0,"hop_type":"x","payload":null})");
}

}  // namespace
}  // namespace kestro::observability
