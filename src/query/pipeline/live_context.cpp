/*
 * Two independent steps add outside facts to a question, and they share no state. The briefing
 * step looks for trigger words, then joins machine figures with conversations fetched over HTTP
 * into one block. The live-data step hands the question to a router that answers through a
 * callback, and waits for it under a limit. Both check whether they apply before doing any work
 * and return nothing if not; later failures become fixed sentences, default figures or an empty
 * result.
 */
#include "query/pipeline/live_context.h"

#include <fmt/format.h>
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "backend/local_secret.h"
#include "base/blake3.h"
#include "base/json/record.h"
#include "base/log.h"
#include "chat/chat_rows.h"
#include "net/http_client.h"
#include "query/pipeline/bounded_wait.h"
#include "query/pipeline/pipeline.h"
#include "text/prompt_lists.h"
#include "text/unicode.h"

namespace kestro::query {
namespace {

// Matched anywhere in the question, so the short forms reach wide: "what's in my calendar" counts
// as a reference to the user's documents too.
constexpr std::array<std::string_view, 8> kOwnDocumentPhrases = {"my knowledge base", "my vault",      "my files",
                                                                 "my documents",      "my notes",      "what's in my",
                                                                 "what is in my",     "what do i have"};

// Also plain substrings: "status of my order" is enough to ask for a briefing.
constexpr std::array<std::string_view, 3> kBriefingWords = {"briefing", "status", "recent activity"};

// Opens with a blank line to stand apart from the conversations. It is appended whatever they
// hold, even the "unreachable" sentence.
constexpr std::string_view kDraftInstruction =
    "\n\nInstruction: If there are unread messages, suggest a concise draft reply for the user to review.";

constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

// Both outcomes are built here so that they carry the same tool id as the emitted call. The size
// is narrowed to 32 bits, and no time is measured.
observability::ToolResultReceived live_result(bool success, std::size_t bytes) {
  return {.tool_id = std::string(kLiveDataToolId),
          .success = success,
          .output_bytes = static_cast<std::uint32_t>(bytes),
          .elapsed_ms = 0};
}

}  // namespace

bool mentions_own_documents(std::string_view lowered_query) {
  for (std::string_view phrase : kOwnDocumentPhrases) {
    if (lowered_query.find(phrase) != std::string_view::npos) return true;
  }
  return false;
}

bool asks_for_briefing(std::string_view lowered_query) {
  for (std::string_view word : kBriefingWords) {
    if (lowered_query.find(word) != std::string_view::npos) return true;
  }
  return false;
}

std::string recent_conversations_text(Runtime& runtime, const std::string& url, std::string_view local_secret) {
  net::HttpClient client({.scheduler = &runtime.scheduler()});
  net::HttpRequest request = net::get(url, kRecentConversationsLimit);
  request.headers.emplace_back(std::string(backend::kLocalHeader), std::string(local_secret));
  auto response = client.fetch(std::move(request));
  // Only a failed transfer ends here. An error status whose body is a JSON object goes on to the
  // parse and reads as no recent activity.
  if (!response) return std::string(kBackendUnreachable);
  auto body = json::parse(response->body);
  // Points into `body`, which must outlive the collecting below.
  const json::Array* entries = body ? body->if_array() : nullptr;
  if (entries == nullptr || entries->empty()) return std::string(kNoRecentActivity);
  return text::join_texts(chat::collect_recent_conversations(*entries), "\n\n");
}

std::string system_status_text(const platform::ProcReader& reader) {
  const platform::MemoryFigures memory = reader.memory().value_or(platform::MemoryFigures{});
  // With 15.9 GiB in all and 7.2 available, the figures become 15 and 7 and the text says 8GB /
  // 15GB used.
  const auto total = static_cast<std::int64_t>(memory.total_bytes / kGiB);
  // Signed, so that an available figure above the total would print as negative instead of
  // wrapping to a huge number.
  const auto available = static_cast<std::int64_t>(memory.available_bytes / kGiB);
  // One sample: the load since boot.
  const platform::CpuTimes cpu = reader.cpu_times().value_or(platform::CpuTimes{});
  // A total of 1000 with 900 idle gives 10.0%. The zero test keeps a missing sample from dividing
  // zero by zero.
  const double load =
      cpu.total == 0 ? 0.0 : 100.0 * static_cast<double>(cpu.total - cpu.idle) / static_cast<double>(cpu.total);
  return fmt::format("[SYSTEM STATUS]\nMemory: {}GB / {}GB used\nCPU Load: {:.1f}%\nSovereign Node: Operational",
                     total - available, total, load);
}

std::optional<ContextSegment> add_briefing_context(Runtime& runtime, std::string_view lowered_query,
                                                   const BriefingSources& sources) {
  // Comes first so that other questions neither ask for the secret nor wait on the network.
  if (!asks_for_briefing(lowered_query)) return std::nullopt;
  const std::optional<std::string> secret = sources.local_secret();
  // A missing secret and a failed request give the same sentence, so the block does not tell them
  // apart.
  std::string conversations = secret ? recent_conversations_text(runtime, sources.conversations_url, *secret)
                                     : std::string(kBackendUnreachable);
  return ContextSegment{.name = std::string(kSystemAndCommunicationContext),
                        .content = system_status_text(sources.proc) + "\n\n[COMMUNICATION CONTEXT (WhatsApp)]\n" +
                                   conversations + std::string(kDraftInstruction),
                        .priority = 1};
}

std::optional<std::string> try_live_data(Runtime& runtime, const LiveDataQuestion& question,
                                         const std::function<void(observability::ThoughtHop)>& record_hop,
                                         const LiveDataRouter& router) {
  // Has to stay ahead of the first hop: past this point both ways out record a result, which keeps
  // emitted calls and results in pairs.
  if (question.intent != QueryIntent::kSearch || question.vault_reference) return std::nullopt;
  // The hop holds a hash of the corrected query, not its text; the router below is asked the
  // effective query.
  record_hop(observability::ToolCallEmitted{.tool_id = std::string(kLiveDataToolId),
                                            .args_schema_hash = blake3_hex(question.corrected_query),
                                            .requires_confirmation = false});
  // A router still working at the limit is dropped, like one with nothing.
  auto asked = wait_within<std::optional<std::string>>(
      runtime, kLiveDataLimit, [&](std::function<void(std::optional<std::string>)> done) {
        router(runtime, question.effective_query, question.web_switch, std::move(done));
      });
  // Flattens two layers: the outer one is empty when the limit passed, the inner one when the
  // router had no answer. Both are recorded as a failure with 0 bytes.
  std::optional<std::string> answer = asked ? std::move(*asked) : std::nullopt;
  if (!answer) {
    record_hop(live_result(false, 0));
    return std::nullopt;
  }
  log::info(kPipelineLogTarget, "[data_router] hit — answering with live data directly");
  // The size counts bytes, not characters, and is taken before the answer is handed back.
  record_hop(live_result(true, answer->size()));
  return answer;
}

}  // namespace kestro::query
