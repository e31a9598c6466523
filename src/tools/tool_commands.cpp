/*
 * Registers two user-interface commands: one returns the tool list, the other passes its code
 * argument through a chain of checks that ends in a refusal on every path. Python code is
 * therefore never run, and callers learn from the message which check stopped them.
 */
#include "tools/tool_commands.h"

#include <string>
#include <utility>

#include "app_state/app_state.h"
#include "tools/tool_call.h"

namespace kestro::tools {

Status python_exec(const governor::Governor& governor, const DataDirResolver& data_dir, std::string_view code) {
  // Vault access is checked first, so a caller without it learns nothing about the data folder or
  // the length limit.
  KESTRO_TRY_STATUS(governor::check_vault_access(governor, "python_exec"));
  auto folder = data_dir();
  if (!folder) return fail("VAULT_ROOT_ERR: " + folder.error().message);
  // The folder scripts would run in; nothing runs in this build.
  const std::filesystem::path script_dir = *folder / "vault";
  (void)script_dir;
  // The limit counts bytes, and code of exactly that size still passes on to the final refusal.
  if (code.size() > kPythonCodeLimit) return fail(std::string(kPythonTooLong));
  return fail(std::string(kPythonUnavailable));
}

Status register_tool_commands(shell::CommandRegistry& registry, DataDirResolver data_dir) {
  KESTRO_TRY_STATUS(registry.add("list_tools", [](const shell::CommandCall&) -> shell::Reply {
    return json::Value(collect_tool_specs(tool_specs()));
  }));
  return registry.add(
      "python_exec",
      [data_dir = std::move(data_dir)](const shell::CommandCall& call) -> shell::Reply {
        const shell::AppHandle app = call.app();
        // The fallback is made per call because the application handle is only known then; it also
        // ensures python_exec gets a resolver it can call.
        const DataDirResolver resolve = data_dir ? data_dir : [app] { return app.app_data_dir(); };
        KESTRO_TRY_STATUS(python_exec(call.state<app_state::AppState>().governor, resolve, call.text("code")));
        return json::Value();
      },
      shell::HandlerOptions().state<app_state::AppState>("state"));
}

}  // namespace kestro::tools
