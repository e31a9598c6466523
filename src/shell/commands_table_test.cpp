/*
 * Pins the command table as the front end relies on it. One test walks all rows for unique names,
 * unique keys and a lookup that leads back to the same row; the others try near misses of a name
 * and spot-check argument declarations by position. The totals are literal numbers, so adding or
 * removing a command means changing them too.
 */
#include "shell/commands_table.h"

#include <set>
#include <string>

#include <gtest/gtest.h>

namespace kestro::shell {
namespace {

TEST(CommandTable, HoldsEveryCommandOnceWithItsThreadingAndKeys) {
  auto table = command_table();
  EXPECT_EQ(table.size(), 143u);
  std::set<std::string_view> names;
  std::size_t sync = 0;
  for (const auto& command : table) {
    EXPECT_TRUE(names.insert(command.name).second) << command.name;
    if (command.sync) ++sync;
    std::set<std::string_view> keys;
    for (const auto& arg : command.args) {
      // A repeated key within one command would be extracted twice, while a handler's read by key
      // finds only the first.
      EXPECT_TRUE(keys.insert(arg.key).second) << command.name << " " << arg.key;
    }
    // Compares addresses, not contents: the lookup must return this very row.
    EXPECT_EQ(find_command(command.name), &command) << command.name;
  }
  EXPECT_EQ(sync, 24u);
}

TEST(CommandTable, MatchesWholeNamesExactly) {
  // Each entry differs from a real name by a space, a letter's case or its length. The empty name
  // sorts before all rows, so the search lands on the first one and must still refuse it.
  for (std::string_view name :
       {"vault_search ", "Vault_search", "vault_searc", "", "vault", " vault_search", "VAULT_SEARCH"}) {
    EXPECT_EQ(find_command(name), nullptr) << "[" << name << "]";
  }
  // The explicit length 13 keeps the trailing NUL after the 12 letters; without it the string
  // would be the valid name.
  std::string with_nul("vault_search\0", 13);
  EXPECT_EQ(find_command(with_nul), nullptr);
  ASSERT_NE(find_command("vault_search"), nullptr);
}

// One expected declaration; the position counts from 0 in the command's list, so stream in
// submit_query is 3.
struct Expected {
  std::string_view command;
  std::string_view key;
  ArgKind kind;
  bool optional;
  std::size_t position;
};

TEST(CommandTable, ArgumentKindsAndOrder) {
  const Expected cases[] = {
      {"submit_query", "text", ArgKind::kText, false, 0},
      {"submit_query", "sessionId", ArgKind::kText, false, 1},
      {"submit_query", "stream", ArgKind::kBool, true, 3},
      {"submit_query", "imageData", ArgKind::kText, true, 4},
      {"pq_search", "query", ArgKind::kNumberList, false, 0},
      {"pq_search", "topK", ArgKind::kInteger, false, 1},
      {"open_vault_file", "page", ArgKind::kU32, true, 1},
      {"vault_get_history", "page", ArgKind::kU32, true, 0},
      {"connect_direct_ip", "port", ArgKind::kU16, false, 1},
      {"overlay_create", "id", ArgKind::kText, true, 0},
      {"overlay_create", "temperature", ArgKind::kNumber, true, 3},
      {"vault_sync_receive", "remoteDocs", ArgKind::kRecordList, false, 0},
      {"connector_create", "params", ArgKind::kObject, false, 0},
      {"decrypt_from_escrow", "payload", ArgKind::kAny, false, 0},
      {"perform_restore", "target", ArgKind::kBackupTarget, false, 0},
      {"cloud_request", "body", ArgKind::kAny, true, 2},
      {"store_session_token", "isRefresh", ArgKind::kBool, false, 1},
      {"task_create", "maxSteps", ArgKind::kInteger, true, 3},
      {"set_context_window", "value", ArgKind::kText, false, 0},
  };
  for (const auto& c : cases) {
    const CommandDecl* command = find_command(c.command);
    ASSERT_NE(command, nullptr) << c.command;
    // Stops before the index below could run past a shortened list.
    ASSERT_LT(c.position, command->args.size()) << c.command;
    const ArgDecl& arg = command->args[c.position];
    EXPECT_EQ(arg.key, c.key) << c.command;
    EXPECT_EQ(arg.kind, c.kind) << c.command << " " << c.key;
    EXPECT_EQ(arg.optional, c.optional) << c.command << " " << c.key;
  }
  EXPECT_TRUE(find_command("vault_embed_now")->sync);
  EXPECT_TRUE(find_command("greet")->sync);
  EXPECT_FALSE(find_command("vault_search")->sync);
  // Reading a file may take its whole budget: never on the delivering thread.
  EXPECT_FALSE(find_command("extract_file_text")->sync);
  EXPECT_TRUE(find_command("config_get_all")->args.empty());
}

}  // namespace
}  // namespace kestro::shell
