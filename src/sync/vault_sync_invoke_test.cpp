// The vault-document exchange through the built program: `serve` from a
// private home (the vault session lives in it), each call a `kestro_desktop
// invoke`, rows seeded and failures injected (triggers that raise on a chosen
// insert) through a pool of the test's own on the same encrypted database.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/blake3.h"
#include "base/json/record.h"
#include "peer_sync/sync_records.h"
#include "tests/support/served_program.h"

namespace kestro::sync {
namespace {

using peer_sync::RemoteDocument;
using testing::InvokeAnswer;
using testing::ServedProgram;

constexpr std::uint64_t kMay1 = 1714557600000;  // 2024-05-01 10:00:00 UTC
constexpr const char* kConflictEvent = R"("event":"sync-conflict")";

// One vault_documents row to insert. A size or hash without a value goes in as NULL, and
// updated_at is free text, which lets a test store any form of time, unreadable ones included.
struct Seed {
  std::string source;
  std::string external_id;
  std::string content;
  std::optional<std::int64_t> size;
  std::optional<std::string> hash;
  std::string updated_at;
  std::string title = "T";
};

// An ASSERT in a helper leaves only the helper: the calling test goes on and may fail again later
// at the missing row. The insert names no indexed_by_node_id, so a sender's id found in that
// column was put there by a receive.
void seed(const db::DbPool& pool, const Seed& s) {
  auto c = pool.acquire();
  ASSERT_TRUE(c) << c.error().message;
  auto done = (*c)->execute(
      "INSERT INTO vault_documents (source, external_id, title, content, size_bytes, hash_blake3, updated_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
      s.source, s.external_id, s.title, s.content, s.size, s.hash, s.updated_at);
  ASSERT_TRUE(done) << done.error().message;
}

void run_sql(const db::DbPool& pool, const std::string& sql) {
  auto done = pool.execute_batch(sql);
  ASSERT_TRUE(done) << done.error().message;
}

// One column of one row, "NULL" for NULL, "none" without a row.
std::string column(const db::DbPool& pool, const std::string& sql, const std::string& name) {
  // Failures come back as text starting with "ERR " instead of ending the test, so the database's
  // message shows up inside the failed comparison.
  auto c = pool.acquire();
  if (!c) return "ERR " + c.error().message;
  auto row = (*c)->query_one(sql);
  if (!row) return "ERR " + row.error().message;
  if (!*row) return "none";
  auto value = (**row).value(name);
  if (!value) return "ERR " + value.error().message;
  // Text is tried first, and a NULL that reads as text without a value gives "NULL". Only a column
  // that cannot be read as text falls through to the integer, with -1 if that read fails too.
  if (auto text = (**row).optional_text(name); text) return text->value_or("NULL");
  return std::to_string((**row).integer(name).value_or(-1));
}

// The id goes into the statement unescaped, so it must hold no quote. An absent document gives
// "none", which the tests use to prove that nothing was stored.
std::string content_of(const db::DbPool& pool, const std::string& external_id) {
  return column(pool, "SELECT content FROM vault_documents WHERE external_id = '" + external_id + "'", "content");
}

std::int64_t count(const db::DbPool& pool, const std::string& table) {
  // A failed query gives a text starting with "ERR", on which std::stoll throws, so it cannot pass
  // for a count.
  return std::stoll(column(pool, "SELECT COUNT(*) AS n FROM " + table, "n"));
}

// Every conflict-log row as "data_type|entity_id|kept|discarded|kept ms|
// discarded ms|stage|rule|payload", oldest first.
std::vector<std::string> log_rows(const db::DbPool& pool) {
  // Fields that cannot be read turn into "?" or -1, and a failed query into an empty list besides
  // the EXPECT, so the caller's comparison still runs and shows what was there.
  std::vector<std::string> out;
  auto c = pool.acquire();
  EXPECT_TRUE(c);
  if (!c) return out;
  auto rows = (*c)->query("SELECT * FROM sync_conflict_log ORDER BY id");
  EXPECT_TRUE(rows);
  if (!rows) return out;
  for (const db::Row& r : *rows) {
    std::string line;
    for (const char* name : {"data_type", "entity_id", "kept_node_id", "discarded_node_id"}) {
      line += r.text(name).value_or("?") + "|";
    }
    for (const char* name : {"kept_updated_at_ms", "disc_updated_at_ms", "resolution_stage"}) {
      line += std::to_string(r.integer(name).value_or(-1)) + "|";
    }
    line += r.text("resolution_rule").value_or("?") + "|";
    // The first value_or turns a failed read into no value, the second turns no value into "NULL";
    // a payload that cannot be read therefore looks like a NULL one.
    line += r.optional_text("discarded_payload").value_or(std::nullopt).value_or("NULL");
    out.push_back(line);
  }
  return out;
}

RemoteDocument remote(std::string source, std::string external_id, std::uint64_t ms, std::string content,
                      std::optional<std::uint64_t> size, std::optional<std::string> hash,
                      std::string node = "node-remote") {
  RemoteDocument d;
  d.node_id = std::move(node);
  // Built before source and external_id are moved away below, in the same "source:external_id"
  // form the export gives.
  d.entity_id = source + ":" + external_id;
  d.updated_at_ms = ms;
  d.size_bytes = size;
  d.hash_blake3 = std::move(hash);
  d.source = std::move(source);
  d.external_id = std::move(external_id);
  d.title = "Remote title";
  d.content = std::move(content);
  return d;
}

std::string remote_docs(const std::vector<RemoteDocument>& documents) {
  return json::Value(json::Object{{"remoteDocs", json::to_value(documents)}}).dump();
}

InvokeAnswer receive(const ServedProgram& program, const std::vector<RemoteDocument>& documents) {
  return program.invoke("vault_sync_receive", remote_docs(documents));
}

std::string report(std::uint64_t received, std::uint64_t applied, std::uint64_t kept_local, std::uint64_t conflicts,
                   std::uint64_t escalated) {
  // Checks the caller's numbers against the report's own sum, so a wrong expectation fails here
  // and is not blamed on the program. The text built next is compared exactly, field order
  // included.
  EXPECT_EQ(received, applied + kept_local + escalated);
  return "{\"received\":" + std::to_string(received) + ",\"applied\":" + std::to_string(applied) +
         ",\"kept_local\":" + std::to_string(kept_local) + ",\"conflicts\":" + std::to_string(conflicts) +
         ",\"escalated\":" + std::to_string(escalated) + "}";
}

// Goes through the program and back through read_remote_document_list, so the result can be handed
// straight to another program's receive. Output that does not parse gives an empty list, which the
// callers' expected counts then catch.
std::vector<RemoteDocument> exported(const ServedProgram& program) {
  const InvokeAnswer answer = program.invoke("vault_sync_export", "{}");
  EXPECT_EQ(answer.exit_code, 0) << answer.out;
  auto parsed = json::parse(answer.out);
  if (!parsed) return {};
  auto documents = peer_sync::read_remote_document_list(*parsed);
  EXPECT_TRUE(documents) << answer.out;
  return documents ? *documents : std::vector<RemoteDocument>{};
}

// Gives "none" while the database holds no id, so the tests read it after a receive or an export
// has asked for one.
std::string node_id_of(const db::DbPool& pool) {
  return column(pool, "SELECT value FROM config WHERE key = 'node_id'", "value");
}

// Serves and opens the vault session (the first PIN opens it).
void open_session(const ServedProgram& program) {
  ASSERT_EQ(program.invoke("identity_set_pin", R"({"pin":"2468"})").exit_code, 0);
}

TEST(VaultSyncInvoke, ReceiveMergesEachDocumentUnderTheConflictRules) {
  ServedProgram program;
  ASSERT_TRUE(program.serving());
  auto pool = program.pool();
  ASSERT_TRUE(pool) << pool.error().message;
  open_session(program);
  // Made-up hashes will do, since a hash that is present is compared as it stands; "same" relies
  // on this, with equal hashes over different texts.
  const std::string a64(64, 'a'), b64(64, 'b'), c64(64, 'c');

  EXPECT_EQ(receive(program, {}).out, report(0, 0, 0, 0, 0));

  seed(*pool, {"s", "same", "local same", 10, a64, "2020-01-01 00:00:00"});
  seed(*pool, {"s", "lww", "local lww", 10, a64, "2024-05-01 10:00:00"});
  seed(*pool, {"s", "bigger", "local bigger", 20, a64, "2024-05-01 10:00:00"});
  seed(*pool, {"connector_config", "x", "local config", 10, a64, "2024-05-01 10:00:00"});
  seed(*pool, {"s", "far", "local far", 10, a64, "2024-05-01 10:00:00"});
  // 511 bytes, then a three-byte character that would end past byte 512.
  const std::string head(511, 'y');
  const std::string long_content = head + "\xe2\x82\xac" + "tail";
  const InvokeAnswer merged =
      receive(program, {
                           // Equal hashes, whatever the times: kept, silently.
                           remote("s", "same", kMay1, "other text", 99, a64),
                           // 101 ms newer with another hash: the received version wins by time.
                           remote("s", "lww", kMay1 + 101, "remote lww", 12, b64),
                           // Within the window, smaller: the local version wins by size.
                           remote("s", "bigger", kMay1 + 50, long_content, 10, c64),
                           // An administrator's entity: announced only.
                           remote("connector_config", "x", kMay1 + 5000, "remote config", 10, b64),
                           // No local row: applied, the escalation prefix included.
                           remote("s", "new", 5, "brand new", std::nullopt, std::nullopt),
                           remote("connector_config", "fresh", 7, "fresh config", 12, b64),
                           // A time past what the database holds is stored at its limits.
                           remote("s", "far", UINT64_MAX, "remote far", 10, b64),
                       });
  ASSERT_EQ(merged.exit_code, 0) << merged.out;
  // Seven received: lww, new, fresh and far are applied, same and bigger kept, x escalated. The
  // conflicts are lww, bigger and far, since new documents, equal hashes and escalations write no
  // log row.
  EXPECT_EQ(merged.out, report(7, 4, 2, 3, 1));

  EXPECT_EQ(content_of(*pool, "same"), "local same");
  EXPECT_EQ(content_of(*pool, "lww"), "remote lww");
  // The overwritten row takes over the sender's node id and, below, the sender's time: 101 ms
  // after 10:00:00, not the moment of the merge.
  EXPECT_EQ(column(*pool, "SELECT * FROM vault_documents WHERE external_id = 'lww'", "indexed_by_node_id"),
            "node-remote");
  EXPECT_EQ(column(*pool, "SELECT * FROM vault_documents WHERE external_id = 'lww'", "updated_at"),
            "2024-05-01 10:00:00.101");
  EXPECT_EQ(content_of(*pool, "bigger"), "local bigger");
  EXPECT_EQ(content_of(*pool, "x"), "local config");
  EXPECT_EQ(content_of(*pool, "new"), "brand new");
  EXPECT_EQ(content_of(*pool, "fresh"), "fresh config");
  EXPECT_EQ(column(*pool, "SELECT * FROM vault_documents WHERE external_id = 'far'", "updated_at"),
            "9999-12-31 23:59:59.999");

  const std::string self = node_id_of(*pool);
  // Three rows in the order the clashes were met. The two remote wins log NULL, as the local side
  // has no snapshot; bigger logs the received document, its content ended at 511 bytes because the
  // next character would reach byte 514. For far the time column is capped at 9223372036854775807,
  // while the rule text keeps the full unsigned values: 18446744073709551615 - 1714557600000 =
  // 18446742359151951615.
  EXPECT_EQ(log_rows(*pool), (std::vector<std::string>{
                                 "knowledge_vault|s:lww|node-remote|" + self +
                                     "|1714557600101|1714557600000|1|"
                                     "LWW: remote 101ms newer (local=1714557600000, remote=1714557600101)|NULL",
                                 "knowledge_vault|s:bigger|" + self +
                                     "|node-remote|1714557600000|1714557600050|2|"
                                     "Content-Hash Dominance: local larger (20 > 10 bytes)|"
                                     R"({"content":")" +
                                     head + R"(","title":"Remote title"})",
                                 "knowledge_vault|s:far|node-remote|" + self +
                                     "|9223372036854775807|1714557600000|1|"
                                     "LWW: remote 18446742359151951615ms newer (local=1714557600000, "
                                     "remote=18446744073709551615)|NULL",
                             }));

  // Four events for three log rows, because the escalation of x is announced as well. The wait
  // comes first since the error output is read apart from the command's answer; the exact count
  // after it catches a surplus event that has arrived by then.
  ASSERT_TRUE(program.wait_for_err(kConflictEvent, 4)) << program.err();
  const std::string events = program.err();
  EXPECT_EQ(testing::occurrences(events, kConflictEvent), 4u) << events;
  // The first two are prefixes that stop inside the rule text; the escalation is matched as a
  // whole object, its em dash written out as UTF-8 bytes.
  for (const std::string& payload :
       {std::string(R"({"data_type":"knowledge_vault","entity_id":"s:lww","resolution":"LWW: remote 101ms newer )"),
        std::string(R"({"data_type":"knowledge_vault","entity_id":"s:bigger","resolution":"Content-Hash )"),
        std::string(R"({"data_type":"knowledge_vault","entity_id":"connector_config:x",)"
                    "\"resolution\":\"escalated \xe2\x80\x94 admin review required\"}")}) {
    EXPECT_NE(events.find(payload), std::string::npos) << payload << "\n" << events;
  }
}

// Refusals and failures: the vault check before anything, a store failure
// midway, a conflict log that cannot be written, an unreadable argument.
TEST(VaultSyncInvoke, RefusalsAndFailuresLeaveWhatWasMergedBefore) {
  ServedProgram program;
  ASSERT_TRUE(program.serving());
  auto pool = program.pool();
  ASSERT_TRUE(pool) << pool.error().message;
  // Seeded while no session is open: the test's own pool does not pass through the vault check of
  // the two commands.
  seed(*pool, {"s", "kept", "local", 1, std::nullopt, "2024-05-01 10:00:00"});
  // Both would change the database if a refusal came too late: the first is 1000 ms newer and
  // would replace "local", the second would add a row.
  const std::vector<RemoteDocument> one = {remote("s", "kept", kMay1 + 1000, "remote", 6, std::nullopt),
                                           remote("s", "other", 1, "other", 5, std::nullopt)};
  // Runs both commands and expects exit code 1 with the refusal as the whole output; the content
  // and the two row counts then prove that neither call left a trace.
  const auto refused_untouched = [&](std::string_view refusal, const char* when) {
    for (const InvokeAnswer& answer : {receive(program, one), program.invoke("vault_sync_export", "{}")}) {
      EXPECT_EQ(answer.exit_code, 1) << when;
      EXPECT_EQ(answer.out, refusal) << when;
    }
    EXPECT_EQ(content_of(*pool, "kept"), "local") << when;
    EXPECT_EQ(count(*pool, "vault_documents"), 1) << when;
    EXPECT_EQ(count(*pool, "sync_conflict_log"), 0) << when;
  };
  refused_untouched("AUTH_REQUIRED: No active session. Unlock the vault to enable advanced intelligence.",
                    "before the vault is opened");
  // A session that was opened and then locked is refused with another text than one that was never
  // opened, so both states are tried before the unlock lets the rest of the test through.
  open_session(program);
  ASSERT_EQ(program.invoke("identity_lock", "{}").exit_code, 0);
  refused_untouched("VAULT_LOCKED: The vault is locked. Call identity_unlock first.", "locked");
  ASSERT_EQ(program.invoke("identity_unlock", R"({"pin":"2468"})").exit_code, 0);

  // An unreadable document is refused by the dispatcher before the command runs.
  const InvokeAnswer untitled = program.invoke(
      "vault_sync_receive",
      R"({"remoteDocs":[{"node_id":"n","entity_id":"s:x","updated_at_ms":1,"source":"s","external_id":"x","content":"c"}]})");
  EXPECT_EQ(untitled.exit_code, 1);
  EXPECT_EQ(untitled.out, "invalid args `remoteDocs` for command `vault_sync_receive`: missing field `title`");

  // The store fails at the third of five new documents.
  run_sql(*pool,
          "CREATE TRIGGER fail_third BEFORE INSERT ON vault_documents WHEN NEW.external_id = 'doc-3' "
          "BEGIN SELECT RAISE(ABORT, 'injected store failure'); END");
  // All five are new, so each takes the plain store path, and no clash rule, log row or event
  // comes into play.
  std::vector<RemoteDocument> five;
  for (int i = 1; i <= 5; ++i) five.push_back(remote("s", "doc-" + std::to_string(i), 1, "body", 4, std::nullopt));
  const InvokeAnswer failed = receive(program, five);
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_NE(failed.out.find("injected store failure"), std::string::npos) << failed.out;
  // The error replaces the report as a whole; the counts of the two documents merged so far are
  // not returned.
  EXPECT_EQ(failed.out.find("received"), std::string::npos) << failed.out;
  // No transaction spans the list, so doc-1 and doc-2 stay stored, while doc-4 and doc-5 are not
  // tried after the failure at doc-3.
  for (const char* id : {"doc-1", "doc-2"}) EXPECT_EQ(content_of(*pool, id), "body") << id;
  for (const char* id : {"doc-3", "doc-4", "doc-5"}) EXPECT_EQ(content_of(*pool, id), "none") << id;

  // A conflict log that refuses its insert: a warning, and the document
  // still counts as merged and as a conflict.
  run_sql(*pool,
          "CREATE TRIGGER fail_log BEFORE INSERT ON sync_conflict_log "
          "BEGIN SELECT RAISE(ABORT, 'injected log failure'); END");
  // The first trigger is still in place but fires on doc-3 only. This document is 1000 ms newer
  // than the seeded row, so it is stored first and then has its log row refused.
  const InvokeAnswer logged = receive(program, {one.front()});
  EXPECT_EQ(logged.exit_code, 0) << logged.out;
  EXPECT_EQ(logged.out, report(1, 1, 0, 1, 0));
  EXPECT_EQ(content_of(*pool, "kept"), "remote");
  EXPECT_EQ(count(*pool, "sync_conflict_log"), 0);
  EXPECT_TRUE(program.wait_for_log("[vault_sync] Failed to write conflict log for s:kept: injected log failure"))
      << program.log_text();
  // The event goes out before the insert is tried, and no earlier call in this test caused one, so
  // this match belongs to the last receive.
  EXPECT_TRUE(program.wait_for_err(kConflictEvent)) << program.err();
}

// A merged version keeps the time its origin gave it, so an edit made at the
// origin afterwards still wins when the merged copy comes back; a clash
// without hashes is decided on the content's own hashes.
TEST(VaultSyncInvoke, AMergedOldVersionNeverBeatsALaterEditAtItsOrigin) {
  // Two programs, each with its own database and node id, play the origin and the receiver. The
  // test is the carrier: it passes the export of one to the receive of the other.
  ServedProgram a;
  ServedProgram b;
  ASSERT_TRUE(a.serving());
  ASSERT_TRUE(b.serving());
  auto pool_a = a.pool();
  auto pool_b = b.pool();
  ASSERT_TRUE(pool_a) << pool_a.error().message;
  ASSERT_TRUE(pool_b) << pool_b.error().message;
  open_session(a);
  open_session(b);

  seed(*pool_a, {"connector:c", "doc", "first draft", 11, std::nullopt, "2024-05-01 10:00:00"});
  EXPECT_EQ(b.invoke("vault_sync_receive", remote_docs(exported(a))).out, report(1, 1, 0, 0, 0));
  // The time is A's own, rewritten with milliseconds. Had B stored the moment of its merge, its
  // copy would be the later one in the next step and would overwrite A's edit.
  EXPECT_EQ(column(*pool_b, "SELECT * FROM vault_documents", "updated_at"), "2024-05-01 10:00:00.000");

  // A edits the document after B merged it.
  run_sql(*pool_a,
          "UPDATE vault_documents SET content = 'second draft', size_bytes = 12, "
          "updated_at = '2024-05-01 10:05:00'");
  // B's copy says 10:00:00 and A's edit 10:05:00, which is 300000 ms, so A keeps its own text and
  // counts one conflict.
  EXPECT_EQ(a.invoke("vault_sync_receive", remote_docs(exported(b))).out, report(1, 0, 1, 1, 0));
  EXPECT_EQ(content_of(*pool_a, "doc"), "second draft");
  const std::string node_a = node_id_of(*pool_a);
  const std::string node_b = node_id_of(*pool_b);
  // The discarded node is B although the text began at A, because an export puts the sender's own
  // id on each document. The payload preserves the beaten text, "first draft".
  EXPECT_EQ(log_rows(*pool_a),
            (std::vector<std::string>{"knowledge_vault|connector:c:doc|" + node_a + "|" + node_b +
                                      "|1714557900000|1714557600000|1|"
                                      "LWW: local 300000ms newer (local=1714557900000, remote=1714557600000)|"
                                      R"({"content":"first draft","title":"T"})"}));

  // Same size, no hashes anywhere: only the content decides.
  seed(*pool_b, {"n", "same-size", "abc", 3, std::nullopt, "2024-05-01 10:00:00"});
  seed(*pool_b, {"n", "same-text", "abc", 3, std::nullopt, "2024-05-01 10:00:00"});
  // Both documents arrive 50 ms later, inside the window, and with the equal size 3. That leaves
  // the hashes of "abc" and "abd" to decide same-size, while same-text has equal hashes and never
  // gets to the rules.
  const std::string local_hash = blake3_hex("abc");
  const std::string remote_hash = blake3_hex("abd");
  // Which hash sorts later is a property of the hash function, so the expected report and rule are
  // derived for either result instead of being fixed.
  const bool remote_later = remote_hash > local_hash;
  // If the remote hash sorts later, same-size is applied and same-text kept: 1 and 1. Otherwise
  // both are kept: 0 and 2. There is one conflict either way, since same-text ends at its equal
  // hashes.
  EXPECT_EQ(b.invoke("vault_sync_receive",
                     remote_docs({remote("n", "same-size", kMay1 + 50, "abd", 3, std::nullopt, node_a),
                                  remote("n", "same-text", kMay1 + 50, "abc", 3, std::nullopt, node_a)}))
                .out,
            report(2, remote_later ? 1 : 0, remote_later ? 1 : 2, 1, 0));
  const auto rows = log_rows(*pool_b);
  // The single row is that of same-size: same-text logs nothing, and neither did B's first merge,
  // which met no local row.
  ASSERT_EQ(rows.size(), 1u);
  const std::string rule = remote_later ? "Content-Hash Dominance: remote hash sorts later (" +
                                              remote_hash.substr(0, 8) + " > " + local_hash.substr(0, 8) + ")"
                                        : "Content-Hash Dominance: local hash sorts later (" + local_hash.substr(0, 8) +
                                              " > " + remote_hash.substr(0, 8) + ")";
  EXPECT_NE(rows.front().find("|n:same-size|"), std::string::npos) << rows.front();
  EXPECT_NE(rows.front().find("|2|" + rule + "|"), std::string::npos) << rows.front();
}

TEST(VaultSyncInvoke, ExportListsEveryDocumentUnderThisNodeNewestFirst) {
  ServedProgram program;
  ASSERT_TRUE(program.serving());
  auto pool = program.pool();
  ASSERT_TRUE(pool) << pool.error().message;
  open_session(program);
  EXPECT_EQ(program.invoke("vault_sync_export", "{}").out, "[]");

  // The rows go in out of time order, so the newest-first result below cannot come from the order
  // of insertion.
  seed(*pool, {"s", "old", "old text", 8, std::string("ab12"), "2024-01-01 00:00:00", "Old"});
  // Size and hash are NULL here and must leave as null: the export computes no hash of its own.
  seed(*pool, {"connector:c", "mid", "mid text", std::nullopt, std::nullopt, "2024-03-01 00:00:00", "Mid"});
  // The time cannot be read, so this document is exported with 0 and stands last.
  seed(*pool, {"s", "unreadable", "?", 1, std::nullopt, "", "U"});
  // Arrives from "node-remote" yet is exported under this workstation's id; its 250 ms must
  // survive the way through the stored text.
  ASSERT_EQ(receive(program, {remote("s", "new", kMay1 + 250, "new text", 8, std::string("cd34"))}).exit_code, 0);

  const std::string self = node_id_of(*pool);
  const std::string self_json = json::Value(self).dump();
  const InvokeAnswer answer = program.invoke("vault_sync_export", "{}");
  EXPECT_EQ(answer.out,
            "[{\"node_id\":" + self_json +
                R"(,"entity_id":"s:new","updated_at_ms":1714557600250,"size_bytes":8,"hash_blake3":"cd34",)"
                R"("source":"s","external_id":"new","title":"Remote title","content":"new text"},)"
                "{\"node_id\":" +
                self_json +
                R"(,"entity_id":"connector:c:mid","updated_at_ms":1709251200000,"size_bytes":null,)"
                R"("hash_blake3":null,"source":"connector:c","external_id":"mid","title":"Mid","content":"mid text"},)"
                "{\"node_id\":" +
                self_json +
                R"(,"entity_id":"s:old","updated_at_ms":1704067200000,"size_bytes":8,"hash_blake3":"ab12",)"
                R"("source":"s","external_id":"old","title":"Old","content":"old text"},)"
                "{\"node_id\":" +
                self_json +
                R"(,"entity_id":"s:unreadable","updated_at_ms":0,"size_bytes":1,"hash_blake3":null,)"
                R"("source":"s","external_id":"unreadable","title":"U","content":"?"}])");
}

// Every stored form of a time gives the same milliseconds to the export and
// to the receive's clash rules.
TEST(VaultSyncInvoke, StoredTimeFormsReadAlikeInBothCommands) {
  ServedProgram program;
  ASSERT_TRUE(program.serving());
  auto pool = program.pool();
  ASSERT_TRUE(pool) << pool.error().message;
  open_session(program);
  struct Case {
    std::string text;
    std::uint64_t ms;
  };
  const std::vector<Case> cases = {
      {"2024-05-01 10:00:00", kMay1},
      {"2024-05-01T10:00:00", kMay1},
      {"2024-05-01t10:00:00", kMay1},
      {"2024-05-01 10:00:00.5", kMay1 + 500},
      {"2024-05-01 10:00:00Z", kMay1},
      {"2024-05-01T12:00:00+02:00", kMay1},
      {"", 0},
  };
  std::vector<RemoteDocument> newer;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string id = "t" + std::to_string(i);
    seed(*pool, {"s", id, "local", 5, std::string(64, 'a'), cases[i].text});
    // Each received version lies 1000 ms after the time the stored text should mean, so time
    // decides and the rule text names both values. A form read wrongly by the receive would change
    // that text.
    newer.push_back(remote("s", id, cases[i].ms + 1000, "later", 5, std::string(64, 'b')));
  }
  const auto documents = exported(program);
  EXPECT_EQ(documents.size(), cases.size());
  for (const RemoteDocument& d : documents) {
    // The export lists the newest first, not in the order of cases, so the number in the id leads
    // back to the case.
    const std::size_t i = std::stoul(d.external_id.substr(1));
    EXPECT_EQ(d.updated_at_ms, cases[i].ms) << '"' << cases[i].text << '"';
  }
  // 1000 ms is outside the window in all cases, so each document is applied and also counted as a
  // conflict.
  EXPECT_EQ(receive(program, newer).out, report(cases.size(), cases.size(), 0, cases.size(), 0));
  const auto rows = log_rows(*pool);
  ASSERT_EQ(rows.size(), cases.size());
  // The log is read in order of insertion and the documents were received in the order of cases,
  // so row i belongs to case i. For the last case, whose stored time is empty, the rule must say
  // local=0, remote=1000.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string rule = "LWW: remote 1000ms newer (local=" + std::to_string(cases[i].ms) +
                             ", remote=" + std::to_string(cases[i].ms + 1000) + ")";
    EXPECT_NE(rows[i].find(rule), std::string::npos) << '"' << cases[i].text << "\" " << rows[i];
  }
}

}  // namespace
}  // namespace kestro::sync
