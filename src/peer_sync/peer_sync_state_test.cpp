/*
 * Tests the stored node id and the peer-sync commands against a harness that supplies a database
 * pool, a command registry and the app's managed state. The node id cases start from no value, an
 * empty one, a filled one and a dropped table. The command case registers first, manages the state
 * afterwards, then changes the shared locks directly and reads the changes back as the JSON text a
 * caller gets.
 */
#include "peer_sync/peer_sync_state.h"

#include <regex>

#include <gtest/gtest.h>

#include "base/log.h"
#include "config/config_table.h"
#include "peer_sync/node_id.h"
#include "tests/support/command_harness.h"

namespace kestro::peer_sync {
namespace {

bool is_uuid_v4(const std::string& text) {
  // The [89ab] digit follows from the variant bits: new_uuid_v4 turns byte 8 into (b & 0x3f) |
  // 0x80, which is 0x80 to 0xbf. Likewise byte 6 becomes 0x40 to 0x4f, hence the fixed 4.
  static const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  return std::regex_match(text, form);
}

std::optional<std::string> stored_node_id(const db::DbPool& pool) {
  auto row = config::read_config_row(pool, kNodeIdKey);
  // A failed read and a missing row both come out as nullopt, so neither can equal an expected id.
  return row ? *row : std::nullopt;
}

TEST(NodeId, IsMadeOnceAndKeptAcrossStarts) {
  testing::CommandHarness h;
  log::CaptureScope capture(log::Level::kInfo);
  const std::string first = ensure_stable_node_id(h.pool());
  const std::string second = ensure_stable_node_id(h.pool());
  EXPECT_TRUE(is_uuid_v4(first)) << first;
  EXPECT_EQ(second, first);
  EXPECT_EQ(stored_node_id(h.pool()), first);
  // The captured text is exactly one line, so the second call found the id and logged nothing.
  EXPECT_EQ(capture.sink().text(), "[peer_sync] Generated new stable node_id: " + first + "\n");
  EXPECT_NE(new_uuid_v4(), new_uuid_v4());
}

TEST(NodeId, AnEmptyValueIsReplacedOnceAndAnyOtherValueIsKept) {
  testing::CommandHarness h;
  ASSERT_TRUE(config::write_config_row(h.pool(), kNodeIdKey, ""));
  const std::string made = ensure_stable_node_id(h.pool());
  EXPECT_TRUE(is_uuid_v4(made));
  EXPECT_EQ(stored_node_id(h.pool()), made);
  EXPECT_EQ(ensure_stable_node_id(h.pool()), made);

  // Whatever form a stored value has, it is the identity.
  ASSERT_TRUE(config::write_config_row(h.pool(), kNodeIdKey, "not-a-uuid"));
  EXPECT_EQ(ensure_stable_node_id(h.pool()), "not-a-uuid");
  EXPECT_EQ(stored_node_id(h.pool()), "not-a-uuid");
  // The writer used by every caller never overwrites a non-empty value.
  ASSERT_TRUE(config::write_config_row_unless_set(h.pool(), kNodeIdKey, "other"));
  // The write above reports success although it changed nothing, so a caller has to read the row
  // back to learn which id holds.
  EXPECT_EQ(stored_node_id(h.pool()), "not-a-uuid");
}

TEST(NodeId, AnUnreadableDatabaseStillGivesAnId) {
  testing::CommandHarness h;
  {
    auto connection = h.pool().acquire();
    ASSERT_TRUE(connection);
    // With the table gone the first read fails, and ensure_stable_node_id falls back to a new id
    // that is not stored.
    ASSERT_TRUE((*connection)->execute("DROP TABLE config"));
  }
  EXPECT_TRUE(is_uuid_v4(ensure_stable_node_id(h.pool())));
}

TEST(PeerSyncCommands, AnswerTheStartValueAndLaterChanges) {
  testing::CommandHarness h;
  ASSERT_TRUE(register_peer_sync_commands(h.commands()));
  // Registration succeeds without the state; it is the call that is refused.
  EXPECT_EQ(h.answer("get_node_id", "{}"),
            "ERR: state not managed for field `state` on command `get_node_id`. You must call `.manage()` before using "
            "this command");
  auto state = std::make_shared<PeerSyncState>(init_peer_sync_state("node-a"));
  // The test keeps its own pointer to the managed object, so the sets below reach the handlers.
  ASSERT_TRUE(h.app().state().manage(state));

  EXPECT_EQ(h.answer("get_node_id", "{}"), "\"node-a\"");
  EXPECT_EQ(h.answer("get_sync_status", "{}"), R"({"status":"disabled"})");
  EXPECT_EQ(h.answer("get_sync_peers", "{}"), "[]");

  state->peers->set({{"node-b", PeerRecord{"node-b", "org", std::nullopt, "10.0.0.2", 47321, 1700000000, false}}});
  state->status->set(SyncSynced{"node-a", 1, std::nullopt});
  EXPECT_EQ(h.answer("get_sync_status", "{}"),
            R"({"status":"synced","node_id":"node-a","peer_count":1,"last_sync_at":null})");
  // A push recorded after the status was set shows at once.
  state->last_sync_at->set(1700000123);
  EXPECT_EQ(h.answer("get_sync_status", "{}"),
            R"({"status":"synced","node_id":"node-a","peer_count":1,"last_sync_at":1700000123})");
  EXPECT_EQ(
      h.answer("get_sync_peers", "{}"),
      R"([{"node_id":"node-b","org_id":"org","display_name":null,"host_addr":"10.0.0.2","port":47321,"last_seen_at":1700000000,"is_self":false}])");

  state->peers->set({});
  state->status->set(SyncAlone{"node-a"});
  // The push time set above is still in its lock, but get_sync_status puts it into a synced status
  // alone.
  EXPECT_EQ(h.answer("get_sync_status", "{}"), R"({"status":"alone","node_id":"node-a"})");
  state->status->set(SyncError{"node-a", "mDNS init failed: x"});
  EXPECT_EQ(h.answer("get_sync_status", "{}"),
            R"({"status":"error","node_id":"node-a","reason":"mDNS init failed: x"})");
  state->status->set(SyncInitialising{});
  EXPECT_EQ(h.answer("get_sync_status", "{}"), R"({"status":"initialising"})");
}

}  // namespace
}  // namespace kestro::peer_sync
