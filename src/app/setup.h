// The setup sequence: run once on the event-loop thread (the window's main
// thread, or serve's delivering thread) before the first command. In one
// fixed order it registers the managed states that commands and tasks
// receive, opens the database, and starts the backend boot and every
// background task; apart from the database open and the node-id lookup it
// waits for none of them.
//
// An in-process invoke runs the same sequence for its one command: it
// registers the states, opening the database only when the command needs it,
// and starts no companion and no task.
//
// Each step writes one debug line "[setup] state X" or "[setup] task X" to
// the target kestro_desktop::setup, so a run's start order can be read from
// the log; a step whose subsystem is not built yet says "(not built yet)".
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "shell/app_handle.h"

namespace kestro::query {
class QueryOrchestrator;
struct IntentPatterns;
}  // namespace kestro::query

namespace kestro::app {

inline constexpr std::string_view kDbInitErrorFileName = "kestro-dbinit-error.log";
inline constexpr std::string_view kBraveApiKeyVar = "BRAVE_API_KEY";

struct SetupHooks {
  // Gives the window "main" the keyboard focus when it exists (posting to
  // its thread as needed); unset where there is no window.
  std::function<void()> focus_main_window;
};

// `command` is the one command of an in-process invoke, empty for serve and
// the window. A failure stops the mode with its text (invoke only: a full
// start that cannot open the database stops the program).
Status run_setup(const shell::AppHandle& app, std::string_view command, const SetupHooks& hooks = {});

// Writes the database-open error file into `dir`: "db::init_db failed:",
// a line break, the message and a line break. Failures are ignored.
void write_db_init_error_file(const std::filesystem::path& dir, std::string_view message);

// Three focus attempts, 300, 1500 and 3500 ms apart on the runtime's
// scheduler, each measured from the one before.
void focus_main_window_later(const shell::AppHandle& app, std::function<void()> focus);

// Awaits one knowledge-patch sync with `sync` and logs its outcome: the
// count at information level, a failure only at debug level.
void sync_knowledge_patches_at_startup(const shell::AppHandle& app, std::function<Result<std::uint64_t>()> sync);

// The Brave Search key from the environment: absent, or not valid text,
// gives nothing.
std::optional<std::string> brave_api_key_from_env();

// The query orchestrator of the setup sequence: the meta-phrase matcher
// (the product's phrases from their settings, then the built-in ones; left
// out when it cannot be built), the intent patterns (one that does not
// compile stops the program: "IntentRouter regex compilation failed: …"),
// the note that web search is keyless when there is no Brave Search key,
// and the web-search client.
std::shared_ptr<query::QueryOrchestrator> build_query_orchestrator(const shell::AppHandle& app,
                                                                   std::optional<std::string> brave_api_key,
                                                                   const query::IntentPatterns& patterns);

}  // namespace kestro::app
