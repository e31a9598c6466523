/*
 * Turns a tool call into one text answer. The dispatcher matches the tool's id, trims the query
 * where the tool needs one and refuses an unusable call inline; otherwise the work carries the
 * callback `done` along until it has a result. The vault search takes two stages, first the
 * embedding of the query and then, on the blocking pool, the search for passages. The lambdas own
 * copies of the handles they use, since they may run after the dispatcher has returned.
 */
#include "query/tools/safe_tools.h"

#include <mutex>
#include <utility>
#include <vector>

#include "app_state/app_state.h"
#include "base/cancel.h"
#include "base/json/record.h"
#include "core/vault-engine/onnx_embed.h"
#include "query/orchestrator/cached_web_search.h"
#include "query/orchestrator/orchestrator.h"
#include "query/orchestrator/web_search_key.h"
#include "system/system_health.h"
#include "text/unicode.h"
#include "vault/folder_commands.h"
#include "vault/passage_search.h"
#include "vault/vault_stats.h"

namespace kestro::query {
namespace {

std::string join_passages(const std::vector<std::string>& texts) {
  std::string out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // The separator stands between passages, so a single passage comes back unchanged and an empty
    // list gives the empty text.
    if (i > 0) out += kPassageSeparator;
    out += texts[i];
  }
  return out;
}

// Runs `work` on the blocking pool and hands its outcome to `done`.
void run_blocking(const shell::AppHandle& app, std::function<Result<std::string>()> work, SafeToolDone done) {
  app.runtime().spawn_blocking(std::move(work), std::move(done));
}

// Nearest passages first; the keyword search when the vector search fails
// (its error is dropped, unless it met a damaged file) or keeps nothing.
Result<std::string> search_passages(const db::DbPool& pool, const std::vector<float>& query_vector,
                                    const std::string& query) {
  auto nearest = vault::nearest_passages(pool, query_vector);
  if (!nearest && db::is_damage(nearest.error())) return fail(std::move(nearest).error());
  if (nearest && !nearest->empty()) return join_passages(*nearest);
  auto keywords = vault::keyword_passages(pool, query);
  if (!keywords) return fail(db::prefixed_error("vault_search keyword fallback: ", keywords.error()));
  // No keyword match is still a success: the answer is then the empty text, not an error.
  return join_passages(*keywords);
}

void vault_search_tool(const shell::AppHandle& app, const db::DbPool& pool, std::string query, SafeToolDone done) {
  onnx_embed::model_of(app)->embed_text_onnx(
      query, [app, pool, query, done = std::move(done)](Result<onnx_embed::Embedding> embedding) mutable {
        // Keywords stand in for a vector search that failed or found nothing, not for a failed
        // embedding, which ends the call here.
        if (!embedding) {
          done(fail("vault_search embed failed: " + embedding.error().message));
          return;
        }
        // The vector moves into the task, and the query goes with it because the keyword search
        // may need the words again.
        run_blocking(
            app,
            [pool, vector = std::move(*embedding), query = std::move(query)] {
              return search_passages(pool, vector, query);
            },
            std::move(done));
      });
}

// The orchestrator's web-search client; null before the start-up has built it.
std::shared_ptr<web_search::SharedWebSearchClient> web_search_client(const shell::AppHandle& app) {
  const auto state = app.state().get<app_state::AppState>();
  // The qualified name is needed: unqualified, lookup would stop at this function and hide the one
  // that takes the app state.
  return state ? query::web_search_client(*state) : nullptr;
}

}  // namespace

std::string safe_tool_query(const json::Value& args) {
  const std::string* query = args["query"].if_string();
  // A value that is missing or not a text ends as the empty text, so the callers test one
  // condition for both cases.
  return query ? std::string(text::trim_white_space(*query)) : std::string();
}

void dispatch_safe_tool(const shell::AppHandle& app, const tools::ToolCall& call, const db::DbPool& pool,
                        SafeToolDone done, platform::ProcReader proc) {
  const std::string& tool = call.id;
  if (tool == "web_search") {
    const std::string query = safe_tool_query(call.args);
    if (query.empty()) return done(fail("web_search: empty query"));
    auto client = web_search_client(app);
    if (!client) return done(fail("web_search: the web-search client is not set up"));
    // The cached search takes the client's lock itself and sets no deadline of its own.
    return cached_web_search(app.runtime(), pool, std::move(client), query, CancelToken(), std::move(done));
  }
  if (tool == "vault_search") {
    std::string query = safe_tool_query(call.args);
    if (query.empty()) return done(fail("vault_search: empty query"));
    return vault_search_tool(app, pool, std::move(query), std::move(done));
  }
  if (tool == "vault_stats") {
    return run_blocking(
        app,
        [pool]() -> Result<std::string> {
          // A failed read leaves the lambda here with its error, and `done` then receives that
          // error instead of a text.
          KESTRO_TRY(const vault::VaultStats stats, vault::vault_get_stats(pool));
          return json::write(stats);
        },
        std::move(done));
  }
  if (tool == "system_health") {
    return run_blocking(
        app,
        [app, proc = std::move(proc)]() -> Result<std::string> {
          return json::write(system::sample_system_health(app.runtime(), proc));
        },
        std::move(done));
  }
  if (tool == "vault_list_folders") {
    return run_blocking(
        app,
        [pool]() -> Result<std::string> {
          KESTRO_TRY(const std::vector<std::string> folders, vault::vault_list_folders(pool));
          return json::write(folders);
        },
        std::move(done));
  }
  // Each branch above returns, so `done` has not been moved from when control gets here.
  done(fail("dispatch_safe_tool: unhandled safe tool '" + tool + "'"));
}

}  // namespace kestro::query
