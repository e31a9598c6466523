/*
 * Builds prompt sections, folds search text, scores sentences, picks the most frequent entry and
 * sums message sizes, each in a single walk over its input. Both picks share one search and differ
 * in whether the winning key is copied or moved out. Both size sums measure JSON by writing it out
 * in compact form.
 */
#include "text/prompt_lists.h"

#include "text/unicode.h"

namespace kestro::text {
namespace {

// Keeps the entry that a later one with an equal or greater count replaces;
// nothing is copied during the walk.
CountMap::const_iterator pick_entry(const CountMap& counts) {
  auto best = counts.end();
  for (auto it = counts.begin(); it != counts.end(); ++it) {
    // end() stands for "nothing chosen yet" and is what an empty map returns. With >= a later
    // equal count wins: counts met as 4, 4, 1 select the second entry.
    if (best == counts.end() || it->second >= best->second) best = it;
  }
  return best;
}

std::size_t compact_json_length(const json::Value& value) { return value.dump().size(); }

}  // namespace

void fold_normalized_chars(std::string_view text, std::string& out) {
  // A character adds either its own bytes or one blank, so the output grows by at most text.size()
  // bytes.
  out.reserve(out.size() + text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    // next_char moves `pos` past the character, which leaves its bytes between `start` and `pos`.
    if (is_letter_or_digit(next_char(text, pos))) {
      out.append(text, start, pos - start);
    } else {
      out.push_back(' ');
    }
  }
}

std::vector<std::string> collect_category_sections(const CategoryLines& facts) {
  std::vector<std::string> sections;
  sections.reserve(facts.size());
  for (const auto& [category, lines] : facts) {
    std::string heading = to_upper(category);
    for (char& ch : heading) {
      // Replacing single bytes is fine in UTF-8, where "_" never occurs inside a longer character.
      if (ch == '_') ch = ' ';
    }
    // The line break belongs to the heading, so a category without lines still ends in one.
    std::string section = "[" + heading + "]\n";
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (i > 0) section.push_back('\n');
      section += lines[i];
    }
    sections.push_back(std::move(section));
  }
  return sections;
}

std::vector<ScoredSentence> score_keyword_sentences(std::span<const std::string> sentences,
                                                    std::span<const std::string> keywords) {
  std::vector<ScoredSentence> scored;
  for (std::size_t index = 0; index < sentences.size(); ++index) {
    // Lower-casing serves the search only; the result carries the sentence as given.
    const std::string lowered = to_lower(sentences[index]);
    std::size_t score = 0;
    for (const auto& keyword : keywords) {
      // A keyword adds one however often it occurs in the sentence.
      if (lowered.find(keyword) != std::string::npos) ++score;
    }
    if (score > 0) scored.push_back({score, index, sentences[index]});
  }
  return scored;
}

std::optional<CountEntry> pick_majority_intent(const CountMap& votes) {
  const auto best = pick_entry(votes);
  if (best == votes.end()) return std::nullopt;
  return CountEntry(best->first, best->second);
}

std::optional<CountEntry> pick_top_keyword(CountMap&& counts) {
  const auto best = pick_entry(counts);
  if (best == counts.end()) return std::nullopt;
  // Move the winning key out instead of copying it; the rest goes with the map.
  auto node = counts.extract(best);
  // Swapping with a temporary frees the remaining entries at once and leaves the caller's map
  // empty.
  CountMap().swap(counts);
  return CountEntry(std::move(node.key()), node.mapped());
}

std::size_t message_content_fold(std::span<const json::Value> messages, std::size_t start) {
  std::size_t total = start;
  for (const auto& message : messages) {
    const json::Value* content = message.is_object() ? message.find("content") : nullptr;
    if (content == nullptr) {
      total += compact_json_length(json::Value());
    } else if (const std::string* text = content->if_string()) {
      // Counts the raw bytes without quotes or escapes: "hello" adds 5, where its JSON would add
      // 7.
      total += text->size();
    } else {
      total += compact_json_length(*content);
    }
  }
  return total;
}

std::size_t total_message_json_length(std::span<const json::Value> values, std::size_t start) {
  std::size_t total = start;
  for (const auto& value : values) total += compact_json_length(value);
  return total;
}

std::string join_texts(std::span<const std::string> parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

}  // namespace kestro::text
