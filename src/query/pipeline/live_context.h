// Two context steps of a question that is not a ground-truth one.
//
// The briefing: a question that asks for a briefing, a status or recent
// activity gets the recent messaging conversations (from the backend
// companion, with the per-run local secret) and the machine's memory and
// processor load as one context block.
//
// Live data: a Search question that does not refer to the user's own
// documents goes to the live-data router first (date and time, weather,
// rates, quotes...); its answer replaces the model's, labelled "live-data".
//
// Both block the calling thread (run them off the runtime's task threads);
// their waits run on the runtime's scheduler, so tests drive them with a
// manual clock. Neither fails: every failure ends in less context.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/runtime.h"
#include "data_router/live_router.h"
#include "observability/thought_hop.h"
#include "platform/proc_stats.h"
#include "query/context_builder/context_builder.h"
#include "query/orchestrator/intent_router.h"

namespace kestro::query {

inline constexpr std::string_view kLiveDataLabel = "live-data";
inline constexpr std::string_view kLiveDataToolId = "live_data";
inline constexpr std::string_view kRecentConversationsPath = "/api/whatsapp/recent";
inline constexpr std::string_view kBackendUnreachable = "WhatsApp service unreachable.";
inline constexpr std::string_view kNoRecentActivity = "No recent WhatsApp activity.";
inline constexpr auto kRecentConversationsLimit = std::chrono::seconds(3);
inline constexpr auto kLiveDataLimit = std::chrono::seconds(11);

// The setting of the user's web-search switch.
inline constexpr std::string_view kWebSearchKey = "web_search";

// Whether the lowered question refers to the user's own documents ("my
// vault", "my files", "what do i have"...): such a question gets no live data
// and no web search.
bool mentions_own_documents(std::string_view lowered_query);

// Whether the lowered question asks for a briefing ("briefing", "status",
// "recent activity").
bool asks_for_briefing(std::string_view lowered_query);

// The recent conversations from `url`, sent with the local-secret header: one
// entry per conversation, "WhatsApp service unreachable." when the request
// fails at transport level or takes over 3 s, "No recent WhatsApp activity."
// for a body that is not a JSON array or an empty one (the status plays no
// part).
std::string recent_conversations_text(Runtime& runtime, const std::string& url, std::string_view local_secret);

// "[SYSTEM STATUS]" with memory in use and in all (whole GiB, each rounded
// down before the subtraction) and the processor load of one sample.
std::string system_status_text(const platform::ProcReader& reader);

struct BriefingSources {
  std::string conversations_url;
  // The local secret, asked for just before the request; nothing when the
  // listener at the backend's address is not the companion's (then no
  // request is sent and the conversations read as unreachable).
  std::function<std::optional<std::string>()> local_secret;
  platform::ProcReader proc;
};

// The block "SYSTEM_AND_COMMUNICATION_CONTEXT" (priority 1) when the
// question (`lowered_query`, the corrected query lower-cased) asks for a
// briefing; nothing otherwise.
std::optional<ContextSegment> add_briefing_context(Runtime& runtime, std::string_view lowered_query,
                                                   const BriefingSources& sources);

// The router's signature (data_router::route_live_data), replaceable in tests.
using LiveDataRouter =
    std::function<void(Runtime&, std::string_view question, bool web_enabled, data_router::LiveAnswerDone)>;

struct LiveDataQuestion {
  QueryIntent intent = QueryIntent::kSearch;
  bool vault_reference = false;
  std::string_view effective_query;
  bool web_switch = true;
  std::string_view corrected_query;
};

// The live-data answer of a Search question without a vault reference, asked
// of `router` under 11 s (its work is dropped at the limit). Writes the hops
// TOOL_CALL_EMITTED and TOOL_RESULT_RECEIVED through `record_hop`; other
// questions write none and get nothing.
std::optional<std::string> try_live_data(Runtime& runtime, const LiveDataQuestion& question,
                                         const std::function<void(observability::ThoughtHop)>& record_hop,
                                         const LiveDataRouter& router = data_router::route_live_data);

}  // namespace kestro::query
