/*
 * Pins the pure conflict functions to literal expected values, so that a change of a rule's
 * threshold, precedence or wording fails a case. Tables of cases feed the resolver and the time
 * reader; the log-row, time-writer and snapshot tests compare whole results. The rule texts count
 * as much as the outcomes, since the exchange passes them on unchanged to the conflict log and the
 * UI event. The tests share constants and one builder, but no state.
 */
#include "sync/conflict.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestro::sync {
namespace {

constexpr auto kLocal = ConflictOutcome::kKeepLocal;
constexpr auto kRemote = ConflictOutcome::kKeepRemote;
constexpr auto kVault = SyncDataType::kKnowledgeVault;
constexpr auto kSettings = SyncDataType::kSettings;
constexpr auto kChat = SyncDataType::kChatHistory;

// With the defaults, two versions differ in nothing but the time given: same node, size 10, no
// hash, and an entity id outside the escalated prefixes. A case then sets the arguments that
// should decide it.
SyncVersion version(std::uint64_t ms, std::optional<std::uint64_t> size = 10,
                    std::optional<std::string> hash = std::nullopt, std::string node = "node-a",
                    std::string entity = "connector:c:doc") {
  return {.size_bytes = size,
          .node_id = std::move(node),
          .entity_id = std::move(entity),
          .hash_blake3 = std::move(hash),
          .payload = std::nullopt,
          .updated_at_ms = ms};
}

TEST(ResolveSyncConflict, EveryRuleInItsOrderWithItsText) {
  // Sixteen characters each, of which a rule text shows the first eight; the tails must not turn
  // up in the expected texts.
  const std::string a8 = "aaaaaaaa11111111";
  const std::string b8 = "bbbbbbbb00000000";
  struct Case {
    const char* name;
    SyncVersion local;
    SyncVersion remote;
    SyncDataType type;
    ConflictResolution want;
  };
  // 1101 - 1000 = 101 is above kLwwWindowMs, so time decides at stage 1; 1100 - 1000 = 100 is not,
  // so the larger size wins at stage 2. Hashes are compared only at equal size. For settings the
  // node id takes the place of size and hash, and equal ids keep the local side. An escalated
  // prefix needs its colon, which is why the bare "org_settings" falls through to the size rule.
  const std::vector<Case> cases = {
      {"remote 101 ms newer",
       version(1000),
       version(1101),
       kVault,
       {kRemote, 1, "LWW: remote 101ms newer (local=1000, remote=1101)"}},
      {"local 101 ms newer",
       version(1101),
       version(1000),
       kVault,
       {kLocal, 1, "LWW: local 101ms newer (local=1101, remote=1000)"}},
      {"the window's edge goes to the hash stage",
       version(1000, 10),
       version(1100, 12),
       kVault,
       {kRemote, 2, "Content-Hash Dominance: remote larger (12 > 10 bytes)"}},
      {"remote larger",
       version(5, 10),
       version(5, 12),
       kVault,
       {kRemote, 2, "Content-Hash Dominance: remote larger (12 > 10 bytes)"}},
      {"local larger",
       version(5, 12),
       version(5, 10),
       kVault,
       {kLocal, 2, "Content-Hash Dominance: local larger (12 > 10 bytes)"}},
      {"a missing size counts 0",
       version(5, std::nullopt),
       version(5, 5),
       kVault,
       {kRemote, 2, "Content-Hash Dominance: remote larger (5 > 0 bytes)"}},
      {"remote hash later",
       version(5, 10, a8),
       version(5, 10, b8),
       kVault,
       {kRemote, 2, "Content-Hash Dominance: remote hash sorts later (bbbbbbbb > aaaaaaaa)"}},
      {"local hash later",
       version(5, 10, b8),
       version(5, 10, a8),
       kVault,
       {kLocal, 2, "Content-Hash Dominance: local hash sorts later (bbbbbbbb > aaaaaaaa)"}},
      {"a short hash is shown whole",
       version(5, 10, "abcde"),
       version(5, 10, b8),
       kVault,
       {kRemote, 2, "Content-Hash Dominance: remote hash sorts later (bbbbbbbb > abcde)"}},
      {"a proper prefix sorts first",
       version(5, 10, "abc"),
       version(5, 10, "abcd"),
       kVault,
       {kRemote, 2, "Content-Hash Dominance: remote hash sorts later (abcd > abc)"}},
      {"bytes compare unsigned",
       version(5, 10, "\xc3\xa9"),
       version(5, 10, "z"),
       kVault,
       {kLocal, 2, "Content-Hash Dominance: local hash sorts later (\xc3\xa9 > z)"}},
      {"equal hashes", version(5, 10, a8), version(5, 10, a8), kVault, {kLocal, 2, std::string(kDuplicateRule)}},
      {"a hash missing", version(5, 10), version(5, 10, a8), kVault, {kLocal, 2, std::string(kDuplicateRule)}},
      {"settings: remote node later",
       version(5, 10, a8, "a"),
       version(5, 10, b8, "b"),
       kSettings,
       {kRemote, 1, "Settings LWW tie: remote node_id 'b' sorts after local 'a'"}},
      {"settings: local node later",
       version(5, 10, a8, "b"),
       version(5, 10, b8, "a"),
       kSettings,
       {kLocal, 1, "Settings LWW tie: local node_id 'b' sorts after remote 'a'"}},
      {"settings: equal nodes",
       version(5, 10, a8, "a"),
       version(5, 10, b8, "a"),
       kSettings,
       {kLocal, 1, "Settings LWW tie: local node_id 'a' sorts after remote 'a'"}},
      {"settings: time still first",
       version(5),
       version(500),
       kSettings,
       {kRemote, 1, "LWW: remote 495ms newer (local=5, remote=500)"}},
      {"chat history never clashes", version(5), version(5000), kChat, {ConflictOutcome::kNoConflict, {}, {}}},
      {"connector_config escalates before time",
       version(5, 10, a8, "a", "connector_config:x"),
       version(5000),
       kVault,
       {ConflictOutcome::kEscalate, {}, "Entity type 'connector_config' always requires admin resolution."}},
      {"org_settings escalates even for chat",
       version(5, 10, a8, "a", "org_settings:y"),
       version(5),
       kChat,
       {ConflictOutcome::kEscalate, {}, "Entity type 'org_settings' always requires admin resolution."}},
      {"the bare org_settings does not",
       version(5, 10, a8, "a", "org_settings"),
       version(5, 12),
       kVault,
       {kRemote, 2, "Content-Hash Dominance: remote larger (12 > 10 bytes)"}},
      {"only the local entity id is asked",
       version(5, 10),
       version(5, 12, std::nullopt, "b", "connector_config:x"),
       kVault,
       {kRemote, 2, "Content-Hash Dominance: remote larger (12 > 10 bytes)"}},
  };
  // One == covers outcome, stage and rule text together; the streamed name tells which row of the
  // table failed.
  for (const Case& c : cases) {
    EXPECT_EQ(resolve_sync_conflict(c.local, c.remote, c.type), c.want) << c.name;
  }
  // The rule text carries an em dash, U+2014.
  EXPECT_NE(kDuplicateRule.find("\xe2\x80\x94"), std::string_view::npos);
  // Times far apart do not wrap.
  EXPECT_EQ(resolve_sync_conflict(version(0), version(UINT64_MAX), kVault).rule,
            "LWW: remote 18446744073709551615ms newer (local=0, remote=18446744073709551615)");
}

// The two entity ids differ, so the expected "s:e" shows that the row takes the local side's id;
// each payload names its side, so the discarded one can be recognized.
TEST(BuildConflictLogEntry, TheKeptSideAndTheDiscardedSnapshot) {
  SyncVersion local = version(1000, 10, "aa", "local-node", "s:e");
  local.payload = "local snapshot";
  SyncVersion remote = version(1200, 12, "bb", "remote-node", "s:e-remote");
  remote.payload = "remote snapshot";

  const auto remote_wins = resolve_sync_conflict(local, remote, kVault);
  EXPECT_EQ(build_conflict_log_entry(local, remote, kVault, remote_wins),
            (ConflictLogEntry{kVault, "s:e", "remote-node", "local-node", 1200, 1000, 1,
                              "LWW: remote 200ms newer (local=1000, remote=1200)", "local snapshot"}));
  // A hand-made resolution that the times would contradict: the row still keeps the local side
  // with stage 2 and "rule", so the builder follows the resolution it is given and decides nothing
  // again.
  const ConflictResolution local_wins{kLocal, 2, "rule"};
  EXPECT_EQ(
      build_conflict_log_entry(local, remote, kSettings, local_wins),
      (ConflictLogEntry{kSettings, "s:e", "local-node", "remote-node", 1000, 1200, 2, "rule", "remote snapshot"}));
  // Neither outcome discards a version, so there is no row, even when a rule text is present.
  EXPECT_EQ(build_conflict_log_entry(local, remote, kChat, {ConflictOutcome::kNoConflict, {}, {}}), std::nullopt);
  EXPECT_EQ(build_conflict_log_entry(local, remote, kVault, {ConflictOutcome::kEscalate, {}, "x"}), std::nullopt);
  EXPECT_EQ(sync_data_type_name(kChat), "chat_history");
  EXPECT_EQ(sync_data_type_name(kSettings), "settings");
  EXPECT_EQ(sync_data_type_name(kVault), "knowledge_vault");
}

TEST(StoredTime, ReadsTheStoredFormsAndGivesZeroForTheRest) {
  constexpr std::uint64_t kMay1 = 1714557600000;  // 2024-05-01 10:00:00 UTC
  struct Case {
    const char* text;
    std::uint64_t ms;
  };
  // Offsets are taken off to reach UTC: 12:00 at +02:00 and 08:30 at -01:30 both mean 10:00.
  // Fractions are cut, not rounded, so .123987 gives 123. 00:30 at +01:00 on the first day of 1970
  // falls back into 1969 and gives 0, which is also the value of the epoch itself and of
  // unreadable text; a caller cannot tell these apart.
  const std::vector<Case> cases = {
      {"2024-05-01 10:00:00", kMay1},
      {"2024-05-01T10:00:00", kMay1},
      {"2024-05-01t10:00:00", kMay1},
      {"2024-05-01 10:00:00.5", kMay1 + 500},
      {"2024-05-01 10:00:00.123987", kMay1 + 123},
      {"2024-05-01 10:00:00Z", kMay1},
      {"2024-05-01T12:00:00+02:00", kMay1},
      {"2024-05-01T08:30:00.250-01:30", kMay1 + 250},
      {"1970-01-01 00:00:00", 0},
      {"2024-02-29 00:00:00", 1709164800000},
      {"", 0},
      {"2024-05-01", 0},
      {"2024-05-01 10:00", 0},
      {"2024-05-01_10:00:00", 0},
      {"2023-02-29 00:00:00", 0},
      {"2024-13-01 00:00:00", 0},
      {"2024-05-01 24:00:00", 0},
      {"2024-05-01 10:00:00.", 0},
      {"2024-05-01 10:00:00z", 0},
      {"2024-05-01 10:00:00+0200", 0},
      {"2024-05-01 10:00:00 ", 0},
      {"1969-12-31 23:59:59", 0},
      {"1970-01-01 00:30:00+01:00", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(stored_time_ms(c.text), c.ms) << '"' << c.text << '"';
}

TEST(StoredTime, TheWrittenTextReadsBackToTheSameMillisecond) {
  EXPECT_EQ(stored_time_text(0), "1970-01-01 00:00:00.000");
  EXPECT_EQ(stored_time_text(1714557600123), "2024-05-01 10:00:00.123");
  EXPECT_EQ(stored_time_text(951782400001), "2000-02-29 00:00:00.001");
  // Both ends of the range and of a day: 86399999 is the last millisecond of 1 January 1970,
  // 253402300799999 the last one of the year 9999, one below the first clamped value.
  for (std::uint64_t ms : {0ull, 1ull, 86399999ull, 1714557600123ull, 253402300799999ull}) {
    EXPECT_EQ(stored_time_ms(stored_time_text(ms)), ms) << ms;
  }
  // Past what four year digits hold: the last storable millisecond.
  EXPECT_EQ(stored_time_text(253402300800000), "9999-12-31 23:59:59.999");
  EXPECT_EQ(stored_time_text(UINT64_MAX), "9999-12-31 23:59:59.999");
}

TEST(ConflictSnapshot, KeepsTitleAndAtMost512BytesOfWholeCharacters) {
  EXPECT_EQ(conflict_snapshot("T \"q\"", "short\n"), R"({"content":"short\n","title":"T \"q\""})");
  const std::string exact(512, 'x');
  EXPECT_EQ(conflict_snapshot("t", exact + "tail"), R"({"content":")" + exact + R"(","title":"t"})");
  // A three-byte character starting at byte 511 is left out whole.
  const std::string head(511, 'y');
  // 511 + 3 = 514 bytes would pass the limit, and a cut inside the character would leave broken
  // UTF-8 in the JSON, so the content stops at 511.
  EXPECT_EQ(conflict_snapshot("t", head + "\xe2\x82\xac" + "more"), R"({"content":")" + head + R"(","title":"t"})");
  // One ending exactly at the limit stays.
  const std::string head2(509, 'y');
  // 509 + 3 = 512 fits exactly, so only "more" is dropped.
  EXPECT_EQ(conflict_snapshot("t", head2 + "\xe2\x82\xac" + "more"),
            R"({"content":")" + head2 + "\xe2\x82\xac" + R"(","title":"t"})");
}

}  // namespace
}  // namespace kestro::sync
