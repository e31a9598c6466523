/*
 * Asks the model a question and allows it one round of tool calls. ask_model_with_tools makes the
 * first call; first_answer either delivers the reply or parses calls out of it; next_call refuses
 * or runs them in order; second_call sends the results back, and that reply goes to the caller
 * without a search for further calls. The steps are callbacks on different threads that share one
 * ToolPass, which each of them keeps alive. It has no lock, so a step must finish with it before
 * it starts the next.
 */
#include "query/pipeline/tool_pass.h"

#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/blake3.h"
#include "llm/inference/chat_inference.h"
#include "overlays/overlay_commands.h"
#include "query/pipeline/pipeline.h"
#include "query/tools/safe_tools.h"
#include "web_search_policy/web_search_policy.h"

namespace kestro::query {
namespace {

constexpr std::string_view kStoppingText = "the program is stopping";
constexpr std::string_view kWebSearchTool = "web_search";

// One tool pass: the first answer's calls, worked through one at a time.
struct ToolPass {
  shell::AppHandle app;
  std::shared_ptr<const db::DbPool> pool;
  governor::Governor governor;
  ModelRequest request;
  HopRecorder record_hop;
  // Moved away by second_call, so nothing may call it after that.
  AnswerDone done;
  // Filled once by first_answer and not changed afterwards, because later steps refer to its
  // entries by index and by reference.
  std::vector<tools::ToolCall> calls{};
  std::vector<tools::ToolResult> results{};
};
using Pass = std::shared_ptr<ToolPass>;

void call_model(const Pass& pass, std::uint32_t max_tokens, AnswerDone done) {
  const ModelRequest& request = pass->request;
  llm::run_chat_inference(pass->app, pass->pool, request.session_id, request.model, request.system_prompt,
                          request.messages, request.temperature, max_tokens, std::move(done));
}

// The persona's tool list, read anew for every call that gets this far.
std::optional<std::string> refuse_by_persona(const db::DbPool& pool, const std::string& id) {
  const std::optional<std::vector<std::string>> allowed = overlays::active_allowed_tools(pool);
  // No list means no restriction, whereas an empty list refuses every tool.
  if (!allowed) return std::nullopt;
  for (const std::string& tool : *allowed) {
    if (tool == id) return std::nullopt;
  }
  return fmt::format("TOOL_OVERLAY_BLOCKED: Active overlay does not permit '{}'.", id);
}

// The checks before a tool may run; the first refusal is the call's result.
std::optional<tools::ToolResult> refuse_call(const ToolPass& pass, const tools::ToolCall& call) {
  auto validated = tools::validate_tool_call(call);
  if (!validated) return tools::new_tool_result(call.id, validated.error().message);
  // The order matters: a call refused here or by the persona never reaches the web search check or
  // the confirmation event.
  if (Status allowed = governor::check_vault_access(pass.governor, call.id); !allowed) {
    return tools::new_tool_result(call.id, allowed.error().message);
  }
  if (auto refusal = refuse_by_persona(*pass.pool, call.id)) return tools::new_tool_result(call.id, *refusal);
  ModelWebSearch web = judge_model_web_search(call, pass.request);
  if (web.verdict == ModelWebSearch::Verdict::kRefuse) return tools::new_tool_result(call.id, std::move(web.refusal));
  // Nothing waits for the user. The event goes out, and the call still ends as refused, with a
  // text that tells the model why it did not run.
  if (validated->sensitive || web.verdict == ModelWebSearch::Verdict::kAskConsent) {
    json::Value payload;
    payload.member("args") = call.args;
    payload.member("description") = validated->description;
    payload.member("sessionId") = pass.request.session_id;
    payload.member("toolId") = call.id;
    payload.member("traceId") = pass.request.trace_id;
    pass.app.emit(kToolConfirmEvent, payload);
    return tools::new_tool_result(call.id, fmt::format("TOOL_BLOCKED: '{}' requires user confirmation.", call.id));
  }
  return std::nullopt;
}

void second_call(const Pass& pass);

// Works through the calls from `index` on. Runs on the blocking pool.
void next_call(const Pass& pass, std::size_t index) {
  // Past the last call, every call has its result, so the model can be asked again. An index equal
  // to the size ends the chain.
  if (index == pass->calls.size()) return second_call(pass);
  const tools::ToolCall& call = pass->calls[index];
  if (auto refused = refuse_call(*pass, call)) {
    pass->results.push_back(std::move(*refused));
    // A refused call goes on directly on the same thread and records no hop; only dispatched tools
    // do.
    return next_call(pass, index + 1);
  }
  dispatch_safe_tool(pass->app, call, *pass->pool, [pass, index](Result<std::string> outcome) {
    const std::string& id = pass->calls[index].id;
    // A failing tool does not end the pass: its error message becomes the result the model reads.
    tools::ToolResult result = outcome ? tools::ToolResult{id, std::move(*outcome), true}
                                       : tools::new_tool_result(id, outcome.error().message);
    // Recorded before the result is moved into the list, since its size is read here.
    pass->record_hop(observability::ToolResultReceived{.tool_id = id,
                                                       .success = result.ok,
                                                       .output_bytes = static_cast<std::uint32_t>(result.output.size()),
                                                       .elapsed_ms = 0});
    pass->results.push_back(std::move(result));
    // The next call reads the persona's list: back to the blocking pool.
    if (!pass->app.runtime().post_blocking([pass, index] { next_call(pass, index + 1); })) {
      // The runtime takes no more work, so the chain ends here and the caller gets an error in
      // place of an answer.
      pass->done(fail(std::string(kStoppingText)));
    }
  });
}

void second_call(const Pass& pass) {
  // The results follow the assistant message that asked for them, in the order of the calls.
  for (const tools::ToolResult& result : pass->results) {
    pass->request.messages.push_back(tools::tool_result_message(result));
  }
  call_model(pass, kToolFollowUpMaxTokens, std::move(pass->done));
}

void first_answer(const Pass& pass, Result<std::string> answer) {
  if (!answer) return pass->done(std::move(answer));
  pass->calls = tools::parse_tool_calls(*answer);
  // A reply without calls is already the final answer and passes on unchanged.
  if (pass->calls.empty()) return pass->done(std::move(answer));
  json::Value message;
  message.member("role") = "assistant";
  message.member("content") = std::move(*answer);
  pass->request.messages.push_back(std::move(message));
  // The checks in next_call read the database, so they are moved off the thread that delivered the
  // answer.
  if (!pass->app.runtime().post_blocking([pass] { next_call(pass, 0); })) {
    pass->done(fail(std::string(kStoppingText)));
  }
}

}  // namespace

std::uint32_t first_call_max_tokens(QueryIntent intent) {
  // Ground-truth questions share the Search limit; only Chat has its own.
  return intent == QueryIntent::kChat ? kChatMaxTokens : kSearchMaxTokens;
}

ModelWebSearch judge_model_web_search(const tools::ToolCall& call, const ModelRequest& request) {
  if (call.id != kWebSearchTool) return {};
  using web_search_policy::WebSearchDecision;
  // The query the model wrote is judged beside the user's corrected question, the web switch and
  // whether the vault had passages.
  const WebSearchDecision decision = web_search_policy::needs_web_search(
      safe_tool_query(call.args), request.corrected_query, request.web_switch, request.vault_had_passages);
  if (decision != WebSearchDecision::kAllowed) {
    return {
        .verdict = ModelWebSearch::Verdict::kRefuse,
        .refusal = fmt::format("TOOL_BLOCKED: 'web_search' not sent — {}", web_search_policy::decision_text(decision))};
  }
  // Even an allowed search needs consent when the prompt held vault passages, as the model wrote
  // its query with them in view.
  if (request.prompt_has_vault_passages) return {.verdict = ModelWebSearch::Verdict::kAskConsent};
  return {};
}

void ask_model_with_tools(const shell::AppHandle& app, std::shared_ptr<const db::DbPool> pool,
                          governor::Governor governor, ModelRequest request, HopRecorder record_hop, AnswerDone done) {
  auto pass = std::make_shared<ToolPass>(ToolPass{.app = app,
                                                  .pool = std::move(pool),
                                                  .governor = std::move(governor),
                                                  .request = std::move(request),
                                                  .record_hop = std::move(record_hop),
                                                  .done = std::move(done)});
  // Recorded before the request starts, so the hop exists even if the model call fails. The hash
  // field holds a hash of the model's name.
  pass->record_hop(observability::ToolCallEmitted{.tool_id = std::string(kModelCallToolId),
                                                  .args_schema_hash = blake3_hex(pass->request.model),
                                                  .requires_confirmation = false});
  call_model(pass, first_call_max_tokens(pass->request.intent),
             [pass](Result<std::string> answer) { first_answer(pass, std::move(answer)); });
}

}  // namespace kestro::query
