/*
 * Assembles named text segments into one context string within a token budget. Segments are sorted
 * by priority; each gets an allowance from its priority's weight plus what the segment before it
 * left unused, and is shortened to that. A running total then decides whether the block goes in
 * whole, goes in shortened again, or is skipped, and the last two end the loop. Tokens are
 * estimated from byte counts, so the budget is approximate.
 */
#include "query/context_builder/context_builder.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/core.h>

#include "base/log.h"
#include "text/unicode.h"

namespace kestro::query {
namespace {

constexpr std::string_view kEllipsis = "…";
// Tokens reckoned for a block's heading and line breaks.
constexpr std::size_t kSegmentOverhead = 8;
// A block that does not fit whole is sent shortened only while this much
// of the budget remains.
constexpr std::size_t kMinimumRemainder = 20;

// Priorities 1 to 4 together weigh 0.85. Priority 0 falls to the default and counts in the sum,
// though its own allowance does not use a weight.
float priority_weight(std::uint8_t priority) {
  switch (priority) {
    case 1:
      return 0.4f;
    case 2:
    case 3:
      return 0.2f;
    default:
      return 0.05f;
  }
}

// (w × budget) × f truncated towards zero, 0 for a negative or NaN value.
std::size_t share_of(float weight, std::size_t budget, float scale) {
  const float share = (weight * static_cast<float>(budget)) * scale;
  // Written as a negation because NaN fails every comparison and so ends here too.
  if (!(share > 0.0f)) return 0;
  // As a float the maximum can round up to the next power of two, so equality is already out of
  // range, and converting such a value is undefined.
  if (share >= static_cast<float>(std::numeric_limits<std::size_t>::max())) {
    return std::numeric_limits<std::size_t>::max();
  }
  return static_cast<std::size_t>(share);
}

std::size_t saturating_add(std::size_t a, std::size_t b) {
  return a > std::numeric_limits<std::size_t>::max() - b ? std::numeric_limits<std::size_t>::max() : a + b;
}

// A block ends with a line break and the next begins with one, which leaves a blank line between
// them.
void append_piece(std::string& out, std::string_view name, std::string_view text) {
  out.append("\n### ").append(name).append("\n").append(text).append("\n");
}

}  // namespace

// Four bytes count as one token, rounded up: 9 bytes give 2 + 1 = 3.
std::size_t estimate_tokens(std::string_view text) { return text.size() / 4 + (text.size() % 4 != 0); }

// For "hello world" and 2 tokens the limit is 8 bytes; the last space within it is at 5, so the
// result is "hello…". The ellipsis comes on top of the limit, and with 0 tokens a text that is not
// empty becomes the ellipsis alone.
std::string truncate_to_tokens(std::string_view text, std::size_t tokens) {
  const std::size_t limit =
      tokens > std::numeric_limits<std::size_t>::max() / 4 ? std::numeric_limits<std::size_t>::max() : tokens * 4;
  if (text.size() <= limit) return std::string(text);
  // One walk from the start finds both the last character boundary within
  // the limit and the last white space that ends before it.
  std::size_t cut = 0;
  std::size_t white_space_at = std::string_view::npos;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const char32_t c = text::next_char(text, pos);
    // Checked before cut moves, so a character that straddles the limit is left out whole.
    if (pos > limit) break;
    if (text::is_white_space(c)) white_space_at = start;
    cut = pos;
  }
  std::string out(text.substr(0, white_space_at != std::string_view::npos ? white_space_at : cut));
  out.append(kEllipsis);
  return out;
}

std::string build_context(std::size_t budget, std::vector<ContextSegment> segments) {
  // Stable, so segments of equal priority keep the caller's order. The weight loop below also
  // needs equal priorities side by side.
  std::stable_sort(segments.begin(), segments.end(),
                   [](const ContextSegment& a, const ContextSegment& b) { return a.priority < b.priority; });
  // Each priority present counts once, summed in ascending order.
  float weight_sum = 0.0f;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i == 0 || segments[i].priority != segments[i - 1].priority) {
      weight_sum += priority_weight(segments[i].priority);
    }
  }
  // Missing priorities hand their share to those present. With only 1 and 2 the sum is 0.6 and the
  // scale about 1.417, so a budget of 1000 gives 566 and 283. The scale does not fall below 1, and
  // an empty list avoids dividing by zero.
  const float scale = segments.empty() ? 1.0f : std::max(0.85f / weight_sum, 1.0f);

  std::string out;
  std::size_t used = 0;
  std::size_t carry = 0;
  std::size_t pieces = 0;
  for (const ContextSegment& segment : segments) {
    // Segments that share a priority each get its full share; it is not split among them.
    std::size_t allowance = segment.priority == 0
                                ? budget
                                : saturating_add(share_of(priority_weight(segment.priority), budget, scale), carry);
    allowance = allowance > kSegmentOverhead ? allowance - kSegmentOverhead : 0;

    std::string text = truncate_to_tokens(segment.content, allowance);
    const std::size_t tokens = estimate_tokens(text);
    // If an allowance of 558 leaves 458 unused, a next share of 283 grows to 741, or 733 after the
    // overhead. The comparison is needed because the ellipsis can push a shortened text one token
    // past its allowance.
    if (segment.priority != 0) carry = allowance > tokens ? allowance - tokens : 0;
    if (text.size() < segment.content.size()) {
      log::info(kContextBuilderLogTarget, "[ContextBuilder] '{}' truncated {} → {} chars (budget ~{} tokens)",
                segment.name, segment.content.size(), text.size(), allowance);
    }

    // The overhead is added after this check, so used can end up to 8 above the budget; the
    // subtraction below is guarded for that reason.
    if (saturating_add(used, tokens) <= budget) {
      append_piece(out, segment.name, text);
      used = saturating_add(used, tokens + kSegmentOverhead);
      ++pieces;
      continue;
    }
    const std::size_t remaining = budget > used ? budget - used : 0;
    // With a budget of 100 and 70 used, a block of 40 tokens is cut to 30; with 85 used, the 15
    // left are too few and it is skipped.
    if (remaining >= kMinimumRemainder) {
      const std::string shortened = truncate_to_tokens(text, remaining);
      append_piece(out, segment.name, shortened);
      used = saturating_add(used, estimate_tokens(shortened) + kSegmentOverhead);
      ++pieces;
    } else {
      log::warn(kContextBuilderLogTarget,
                "[ContextBuilder] Skipping segment '{}' — context window full ({}/{} tokens used)", segment.name, used,
                budget);
    }
    break;  // the segments after this one are dropped
  }
  log::debug(kContextBuilderLogTarget, "[ContextBuilder] Assembled {} segment(s), ~{} tokens / {} budget", pieces, used,
             budget);
  return out;
}

}  // namespace kestro::query
