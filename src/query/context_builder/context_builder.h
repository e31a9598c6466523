// Fits the blocks of context gathered for one question (vault passages,
// briefing, web results, past sessions) into the model's token budget: shares
// by priority, what a block leaves of its share passes to the next one,
// blocks are shortened at word boundaries and what no longer fits is dropped.
// Token counts are estimated as bytes / 4, rounded up. Stateless; any thread;
// nothing fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestro::query {

inline constexpr std::string_view kContextBuilderLogTarget = "kestro_desktop::context_builder";

// The names of the blocks the pipeline adds.
inline constexpr std::string_view kVaultContext = "VAULT_CONTEXT";
inline constexpr std::string_view kSystemAndCommunicationContext = "SYSTEM_AND_COMMUNICATION_CONTEXT";
inline constexpr std::string_view kWebResults = "WEB_RESULTS";
inline constexpr std::string_view kWebSearchStatus = "WEB_SEARCH_STATUS";
inline constexpr std::string_view kPastSessions = "PAST_SESSIONS";

// The context budget, in tokens, with and without a graphics tier.
inline constexpr std::size_t kGpuContextBudget = 6692;
inline constexpr std::size_t kCpuContextBudget = 2596;

struct ContextSegment {
  std::string name;  // the block's heading
  std::string content;
  // Lower is more important: 1 gets the largest share, 2 and 3 smaller ones,
  // any other non-zero value a minimal one, and 0 the whole budget.
  std::uint8_t priority = 0;
};

// The estimated token count of a text: its bytes / 4, rounded up.
std::size_t estimate_tokens(std::string_view text);

// The blocks that fit, each as "\n### {name}\n{text}\n", in priority order
// (stable); empty when there is nothing to assemble. Logs a shortened block
// (INFO), a skipped one (WARN) and the totals (DEBUG), with sizes and names
// only, never the content.
std::string build_context(std::size_t budget, std::vector<ContextSegment> segments);

// The text when it has at most tokens × 4 bytes; otherwise the text before
// the last white space within that length (or the whole length, when there is
// no white space), never splitting a character, followed by "…".
std::string truncate_to_tokens(std::string_view text, std::size_t tokens);

}  // namespace kestro::query
