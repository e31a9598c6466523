/*
 * Builds the tool table from an array of literal rows and indexes it by id. A new tool is one more
 * row here, and both the call check and the expected ids in the tests depend on these values.
 */
#include "tools/tool_table.h"

#include <utility>

namespace kestro::tools {

ToolSpecTable tool_specs() {
  const ToolSpec rows[] = {
      {"web_search", "Search the web for current information.", {"query"}, 500, false},
      {"vault_search", "Search indexed documents in the local knowledge vault.", {"query"}, 500, false},
      {"system_health", "Retrieve real-time system health telemetry (CPU, RAM, Status).", {}, 0, false},
      {"vault_stats", "Retrieve document indexing statistics and storage totals from the vault.", {}, 0, false},
      {"vault_list_folders", "Retrieve the list of folder paths currently indexed in the vault.", {}, 0, false},
      {"fs_read", "Read a file from the vault-sandboxed filesystem.", {"path"}, 1024, true},
      {"fs_write", "Write content to a file (vault-sandboxed).", {"path", "content"}, 65536, true},
      {"vault_lock", "Lock the knowledge vault.", {}, 0, true},
  };
  ToolSpecTable table;
  // The key is taken from the row itself, so key and id cannot differ. emplace keeps the first
  // entry, so a second row with the same id would be dropped silently.
  for (const auto& row : rows) table.emplace(row.id, row);
  return table;
}

}  // namespace kestro::tools
