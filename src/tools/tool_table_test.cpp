/*
 * Pins the tool table's size, its sensitive flags and selected rows, so that a changed limit or
 * consent flag shows up as a failing test.
 */
#include "tools/tool_table.h"

#include <gtest/gtest.h>

namespace kestro::tools {
namespace {

TEST(ToolTable, TheEightTools) {
  const ToolSpecTable table = tool_specs();
  ASSERT_EQ(table.size(), 8u);
  // A lookup by key must lead to a row of the same id, since callers take the id from either.
  for (const auto& [id, tool] : table) EXPECT_EQ(id, tool.id);

  EXPECT_EQ(table.at("web_search"),
            (ToolSpec{"web_search", "Search the web for current information.", {"query"}, 500, false}));
  EXPECT_EQ(table.at("fs_write"),
            (ToolSpec{"fs_write", "Write content to a file (vault-sandboxed).", {"path", "content"}, 65536, true}));
  // This list and the next together name all eight tools, so the consent flag of each one is
  // pinned.
  for (const char* sensitive : {"fs_read", "fs_write", "vault_lock"}) {
    EXPECT_TRUE(table.at(sensitive).sensitive) << sensitive;
  }
  for (const char* safe : {"web_search", "vault_search", "system_health", "vault_stats", "vault_list_folders"}) {
    EXPECT_FALSE(table.at(safe).sensitive) << safe;
  }
  EXPECT_EQ(table.at("system_health").description, "Retrieve real-time system health telemetry (CPU, RAM, Status).");
  EXPECT_EQ(table.at("fs_read").max_arg_len, 1024u);
}

}  // namespace
}  // namespace kestro::tools
