// The dispatcher of the tool calls a chat model may make without asking the
// user: a web search, a search of the vault's passages, the vault's counts,
// the machine's load and the indexed folders. Each call answers with one
// text, a success text or a failure text; nothing is written to the vault
// (the web search's cache row aside) and no call is refused further up.
#pragma once

#include <functional>
#include <string>

#include "base/result.h"
#include "db/pool.h"
#include "platform/proc_stats.h"
#include "shell/app_handle.h"
#include "tools/tool_call.h"

namespace kestro::query {

// The success text, or the failure text as the error's message.
using SafeToolDone = std::function<void(Result<std::string>)>;

// Passages of the vault search are joined with this.
inline constexpr std::string_view kPassageSeparator = "\n\n---\n\n";

// The call's "query" argument trimmed of white space; anything but a text
// (or arguments that are not an object) gives the empty text.
std::string safe_tool_query(const json::Value& args);

// Runs `call` when its tool is one of the five, matched exactly; any other
// name fails with "dispatch_safe_tool: unhandled safe tool '<name>'". The
// web search is the cached web search on the orchestrator's client (the
// app state's), which takes the client's lock itself; the vault search
// embeds in process (the embedding model of `app`); blocking
// work runs on the runtime's blocking pool. `done` runs once, on a task
// thread or inline for a refusal made before any work. `proc` reads the
// machine's figures (tests give a fake root).
void dispatch_safe_tool(const shell::AppHandle& app, const tools::ToolCall& call, const db::DbPool& pool,
                        SafeToolDone done, platform::ProcReader proc = platform::ProcReader());

}  // namespace kestro::query
